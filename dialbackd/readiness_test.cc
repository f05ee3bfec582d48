#include "dialbackd/readiness.h"

#include <cstddef>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace dialbackd {
namespace {

std::string path_bytes(const sockaddr_un& address, socklen_t length) {
  return std::string(address.sun_path, length - offsetof(sockaddr_un, sun_path));
}

TEST(NotifyAddress, PathsAndAbstractNames) {
  const std::string longest_path = "/" + std::string(106, 'p');  // 107 and its zero: 108
  const std::string longest_name = "@" + std::string(107, 'n');
  const struct {
    std::string value;
    bool usable;
    std::string bytes;  // of sun_path, as far as the length reaches
  } rows[] = {
      {"/run/systemd/notify", true, std::string("/run/systemd/notify\0", 20)},
      {"@/org/freedesktop/systemd1/notify/1", true,
       std::string("\0/org/freedesktop/systemd1/notify/1", 35)},
      {longest_path, true, longest_path + std::string(1, '\0')},
      {longest_name, true, std::string(1, '\0') + longest_name.substr(1)},
      {longest_path + "p", false, ""},
      {longest_name + "n", false, ""},
      {"", false, ""},
      {"@", false, ""},
      {"run/notify", false, ""},
      {std::string("/run/a\0b", 8), false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    sockaddr_un address;
    socklen_t length = 0;
    ASSERT_EQ(notify_address(row.value, address, length), row.usable);
    if (!row.usable) continue;
    EXPECT_EQ(address.sun_family, AF_UNIX);
    EXPECT_EQ(path_bytes(address, length), row.bytes);
  }
}

// A supervisor's socket, bound under an abstract name; the datagram it gets.
TEST(NotifyReady, SendsOneReadyDatagramAndUnsetsTheVariable) {
  int supervisor = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(supervisor, 0);
  std::string name = "@dialbackd-readiness-test-" + std::to_string(getpid());
  sockaddr_un address;
  socklen_t length = 0;
  ASSERT_TRUE(notify_address(name, address, length));
  ASSERT_EQ(bind(supervisor, reinterpret_cast<sockaddr*>(&address), length), 0);

  ASSERT_EQ(setenv("NOTIFY_SOCKET", name.c_str(), 1), 0);
  EXPECT_TRUE(notify_ready());
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  char got[64];
  ssize_t size = recv(supervisor, got, sizeof got, MSG_DONTWAIT);
  EXPECT_EQ(std::string(got, size > 0 ? size : 0), "READY=1");
  // Unset now: a second call sends nothing and is no failure.
  EXPECT_TRUE(notify_ready());
  EXPECT_LT(recv(supervisor, got, sizeof got, MSG_DONTWAIT), 0);
  close(supervisor);
}

TEST(NotifyReady, AnUnusableOrMissingSocketIsAFailure) {
  for (const char* value : {"relative/notify", "@dialbackd-readiness-test-nobody-listens"}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(setenv("NOTIFY_SOCKET", value, 1), 0);
    EXPECT_FALSE(notify_ready());
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  }
}

}  // namespace
}  // namespace dialbackd
