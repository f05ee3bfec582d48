#include "mediapull/device_claim.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <sys/socket.h>
#include <sys/un.h>

namespace mediapull {

int claim_device(const char* uuid, common::unique_fd& claim) {
  claim.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!claim) return errno;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path[0] stays zero: a name in the abstract namespace.
  int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                             "mediapull-%s", uuid);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof address.sun_path - 1) {
    claim.reset();
    return ENAMETOOLONG;
  }
  socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                          static_cast<std::size_t>(length));
  if (bind(claim.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    int error = errno;
    claim.reset();
    return error;
  }
  return 0;
}

}  // namespace mediapull
