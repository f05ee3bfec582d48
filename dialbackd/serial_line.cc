#include "dialbackd/serial_line.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "dialbackd/daemon_log.h"

namespace dialbackd {

namespace {

// The kernel hangs a terminal up for every holder when the leader of the
// session it controls exits, as TIOCVHANGUP does, but it asks for no
// capability.  A child leads a session of its own, takes the line as its
// controlling terminal (it is nobody's: every holder opens it with
// O_NOCTTY) and exits.  A pty is never hung up this way.
void end_a_session_on(int line) {
  pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    if (setsid() < 0 || ioctl(line, TIOCSCTTY, 0) != 0) _exit(1);
    _exit(0);
  }
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// A hung-up terminal refuses every request with EIO, this descriptor's too.
bool hung_up(int line) {
  termios settings;
  return tcgetattr(line, &settings) != 0 && errno == EIO;
}

}  // namespace

void hang_up_line(const char* device) {
  // Without blocking for a carrier, and never as a controlling terminal.
  common::unique_fd line(open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!line) return;
  struct stat info;
  if (fstat(line.get(), &info) != 0 || !S_ISCHR(info.st_mode) || !isatty(line.get())) return;
  // The modem ends the call when DTR drops.  Neither hang-up below drops it
  // while pppd's dial has HUPCL cleared, and pppd's own drop never came (it
  // was killed); DTR stays low until the line is next opened.  A line with
  // no modem signals (a pty) refuses, which costs nothing.
  int dtr = TIOCM_DTR;
  ioctl(line.get(), TIOCMBIC, &dtr);
  if (ioctl(line.get(), TIOCVHANGUP) == 0) return;
  // A chat left dialling would hold the line: say so.  (ENOSYS comes from
  // user-mode emulators alone, which cannot hang anything up.)
  int reason = errno;
  if (reason == ENOSYS) return;
  if (reason == EPERM) {
    end_a_session_on(line.get());
    if (hung_up(line.get())) return;
  }
  say_warning("hang-up of %s failed: %s%s\n", device, std::strerror(reason),
              reason == EPERM ? " (it needs CAP_SYS_ADMIN)" : "");
}

}  // namespace dialbackd
