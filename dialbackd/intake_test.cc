#include "dialbackd/intake.h"

#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>

#include "dialbackd/queue.h"

namespace dialbackd {
namespace {

aux_msg message_of(long type) {
  aux_msg msg;
  std::memset(&msg, 0, sizeof msg);
  msg.mtype = type;
  return msg;
}

TEST(DialbackdData, EmptyIdleAndTimeoutBecomeZeroTheRestStaysAsSent) {
  aux_msg msg = message_of(1);
  EXPECT_EQ(dialbackd_data(&msg), 0);
  EXPECT_EQ(data, &msg.params);
  EXPECT_STREQ(data->name, "");
  EXPECT_STREQ(data->port_speed, "");
  EXPECT_STREQ(data->authentication, "");
  EXPECT_STREQ(data->idle, "0");
  EXPECT_STREQ(data->timeout, "0");

  std::strcpy(msg.params.name, "isp user");
  std::strcpy(msg.params.port_speed, "115200");
  std::strcpy(msg.params.authentication, "PAP");
  std::strcpy(msg.params.idle, "300");
  std::strcpy(msg.params.timeout, "x");
  dialbackd_data(&msg);
  EXPECT_STREQ(data->name, "isp user");
  EXPECT_STREQ(data->port_speed, "115200");
  EXPECT_STREQ(data->authentication, "PAP");
  EXPECT_STREQ(data->idle, "300");
  EXPECT_STREQ(data->timeout, "x");
}

TEST(DialbackdData, FieldsWithoutTheirZeroAreCutAt63Characters) {
  aux_msg msg = message_of(2);
  std::memset(&msg.params, 'A', sizeof msg.params);
  dialbackd_data(&msg);
  const std::string cut(63, 'A');
  for (const char* field :
       {data->name, data->port_speed, data->authentication, data->idle, data->timeout})
    EXPECT_EQ(std::string(field), cut);
}

TEST(DoCommand, AnUnknownTypeIsRefusedWithItsNumber) {
  for (long type : {0L, 5L, -1L, std::numeric_limits<long>::max()}) {
    aux_msg msg = message_of(type);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(do_command(&msg), 3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "unknown command(" + std::to_string(type) + ") received\n");
  }
}

}  // namespace
}  // namespace dialbackd
