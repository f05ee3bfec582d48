#include "dialbackd/link_record.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fixed_text.h"
#include "common/unique_fd.h"
#include "dialbackd/daemon_log.h"
#include "dialbackd/run_files.h"

namespace dialbackd {

namespace {

bool kept = false;
bool said_failure = false;

}  // namespace

void keep_link_record() { kept = true; }

// Written aside, then renamed over the record, so that a daemon killed
// meanwhile leaves the old record or the new one.
void link_record_told(bool up) {
  if (!kept) return;
  const char* text = up ? "up\n" : "down\n";
  char aside[128];
  bool ok = common::field_format(aside, "%s.new", link_record_path);
  if (ok) {
    common::unique_fd fd(open(aside, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    std::size_t length = std::strlen(text);
    ok = fd && write(fd.get(), text, length) == static_cast<ssize_t>(length);
    fd.reset();
    ok = ok && rename(aside, link_record_path) == 0;
    if (!ok) unlink(aside);
  }
  if (!ok && !said_failure) {
    said_failure = true;  // once, as for the status file
    say_errno(link_record_path);
  }
}

link_told link_record_read() {
  common::unique_fd fd(open(link_record_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (!fd || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid())
    return link_told::nothing;
  char text[8] = {};
  ssize_t got = read(fd.get(), text, sizeof text - 1);
  if (got <= 0) return link_told::nothing;
  if (std::strcmp(text, "up\n") == 0) return link_told::up;
  if (std::strcmp(text, "down\n") == 0) return link_told::down;
  return link_told::nothing;
}

}  // namespace dialbackd
