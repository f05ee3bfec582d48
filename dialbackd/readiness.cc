#include "dialbackd/readiness.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "common/unique_fd.h"

namespace dialbackd {

bool notify_address(std::string_view value, sockaddr_un& address, socklen_t& length) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::size_t room = sizeof address.sun_path;
  std::size_t used;
  if (value.size() >= 2 && value[0] == '@') {
    // Abstract: a zero byte, then the name; the length says where it ends.
    if (value.size() > room) return false;
    std::memcpy(address.sun_path + 1, value.data() + 1, value.size() - 1);
    used = value.size();
  } else if (!value.empty() && value[0] == '/' && value.find('\0') == std::string_view::npos) {
    if (value.size() >= room) return false;
    std::memcpy(address.sun_path, value.data(), value.size());
    used = value.size() + 1;
  } else {
    return false;
  }
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + used);
  return true;
}

bool notify_ready() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (value == nullptr) return true;
  sockaddr_un address;
  socklen_t length = 0;
  bool usable = notify_address(value, address, length);
  unsetenv("NOTIFY_SOCKET");
  if (!usable) {
    errno = EINVAL;
    return false;
  }
  common::unique_fd socket_fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return false;
  static constexpr char ready[] = "READY=1";
  ssize_t sent;
  while ((sent = sendto(socket_fd.get(), ready, sizeof ready - 1, MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address), length)) < 0 &&
         errno == EINTR) {
  }
  return sent == static_cast<ssize_t>(sizeof ready - 1);
}

}  // namespace dialbackd
