#include "dialbackd/sender_tag.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>

#include "dialbackd/intake.h"

namespace dialbackd {
namespace {

aux_msg connect_with(const char* name, const char* idle = "", const char* timeout = "") {
  aux_msg msg{};
  msg.mtype = AUX_CONNECT_NOW;
  std::strncpy(msg.params.name, name, field_size - 1);
  std::strncpy(msg.params.idle, idle, field_size - 1);
  std::strncpy(msg.params.timeout, timeout, field_size - 1);
  return msg;
}

TEST(SenderTag, NamesItsSenderAndLeavesEveryTextAsItWas) {
  const std::string long_text(longest_text_beside_tag, 't');
  const std::string full_text(field_size - 1, 'f');
  struct {
    const char* timeout;
    const char* idle;
  } cases[] = {
      {"", ""},                                  // the last field
      {long_text.c_str(), ""},                   // the last field, its text as long as it may be
      {full_text.c_str(), "300"},                // the field before it
      {full_text.c_str(), full_text.c_str()},    // further back
  };
  for (const auto& c : cases) {
    aux_msg msg = connect_with("isp", c.idle, c.timeout);
    const aux_msg before = msg;
    ASSERT_TRUE(put_sender_tag(msg, 4242)) << c.timeout;
    EXPECT_EQ(tagged_sender(msg), 4242) << c.timeout;
    // Read up to their zeros, the fields are what they were.
    const char* fields[][2] = {{msg.params.name, before.params.name},
                               {msg.params.port_speed, before.params.port_speed},
                               {msg.params.authentication, before.params.authentication},
                               {msg.params.idle, before.params.idle},
                               {msg.params.timeout, before.params.timeout}};
    for (const auto& field : fields) EXPECT_STREQ(field[0], field[1]);
  }
}

TEST(SenderTag, NoRoomOrNoProcessIdLeavesTheMessageUntagged) {
  const std::string full_text(longest_text_beside_tag + 1, 'f');
  aux_msg full{};
  full.mtype = AUX_CONNECT_ON_DEMAND;
  for (char* field : {full.params.name, full.params.port_speed, full.params.authentication,
                      full.params.idle, full.params.timeout})
    std::strncpy(field, full_text.c_str(), field_size - 1);
  const aux_msg before = full;
  EXPECT_FALSE(put_sender_tag(full, 4242));
  EXPECT_EQ(std::memcmp(&full, &before, sizeof full), 0);
  aux_msg msg = connect_with("");
  EXPECT_FALSE(put_sender_tag(msg, 0));
  EXPECT_FALSE(put_sender_tag(msg, -1));
  EXPECT_EQ(tagged_sender(msg), 0);
}

TEST(SenderTag, AnyChangeOfTheRecordOrItsTypeBreaksTheCheck) {
  aux_msg tagged = connect_with("isp", "300");
  ASSERT_TRUE(put_sender_tag(tagged, 4242));
  // Every single byte of the record, the tag's own included.
  for (std::size_t at = 0; at < aux_msg_size; ++at) {
    aux_msg msg = tagged;
    reinterpret_cast<unsigned char*>(&msg.params)[at] ^= 0x01;
    EXPECT_EQ(tagged_sender(msg), 0) << "byte " << at;
  }
  aux_msg retyped = tagged;
  retyped.mtype = AUX_CONNECT_ON_DEMAND;
  EXPECT_EQ(tagged_sender(retyped), 0);
  // A text that runs into the tag's bytes leaves no tag to read there.
  aux_msg overrun = tagged;
  std::memset(overrun.params.timeout, 'x', longest_text_beside_tag + 1);
  EXPECT_EQ(tagged_sender(overrun), 0);
  // The intake fills an empty idle time in: the tag is read before that.
  aux_msg taken_in = connect_with("isp");
  ASSERT_TRUE(put_sender_tag(taken_in, 4242));
  dialbackd_data(&taken_in);
  EXPECT_EQ(tagged_sender(taken_in), 0);
}

TEST(SenderTag, LeftoverBytesDoNotPassForATag) {
  std::mt19937_64 random(24);
  int passed = 0;
  for (int round = 0; round < 100000; ++round) {
    aux_msg msg{};
    msg.mtype = AUX_DISCONNECT;
    auto* bytes = reinterpret_cast<unsigned char*>(&msg.params);
    for (std::size_t at = 0; at < aux_msg_size; ++at)
      bytes[at] = static_cast<unsigned char>(random());
    for (std::size_t field = 0; field < 5; ++field) {
      bytes[field * field_size + 3] = 0;  // short texts: room everywhere
      if (round % 2 == 0)  // the marker itself left behind, with no check to fit it
        std::memcpy(bytes + (field + 1) * field_size - tag_size, "dbS\x01", 4);
    }
    passed += tagged_sender(msg) != 0;
  }
  EXPECT_EQ(passed, 0);
}

}  // namespace
}  // namespace dialbackd
