#include "dialbackd/serial_line.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "dialbackd/daemon_log.h"

namespace dialbackd {

void hang_up_line(const char* device) {
  // Without blocking for a carrier, and never as a controlling terminal.
  common::unique_fd line(open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!line) return;
  struct stat info;
  if (fstat(line.get(), &info) != 0 || !S_ISCHR(info.st_mode) || !isatty(line.get())) return;
  if (ioctl(line.get(), TIOCVHANGUP) == 0) return;
  // A chat left dialling would hold the line: say so.  (ENOSYS comes from
  // user-mode emulators alone, which cannot hang anything up.)
  int reason = errno;
  if (reason == ENOSYS) return;
  say_warning("hang-up of %s failed: %s%s\n", device, std::strerror(reason),
              reason == EPERM ? " (it needs CAP_SYS_ADMIN)" : "");
}

}  // namespace dialbackd
