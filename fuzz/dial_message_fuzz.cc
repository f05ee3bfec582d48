// A command message as the queue delivers it: taken in by the daemon's
// intake, then turned into pppd's argument vector and connect text.  Every
// field may only ever become the value of the option it belongs to.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "dialbackd/intake.h"
#include "dialbackd/pppd_command.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace dialbackd;

bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
}

// Walks the vector in the one order the rules allow and fails on anything
// else; a field is accepted only as the very buffer of the message.
void check_vector(const pppd_command& command, int type, const aux_dial_params& params) {
  FUZZ_CHECK(command.count < pppd_max_args);
  FUZZ_CHECK(command.argv[command.count] == nullptr);
  std::size_t at = 0;
  auto next = [&]() -> const char* {
    FUZZ_CHECK(at < command.count);
    return command.argv[at++];
  };
  auto expect = [&](std::string_view word) { FUZZ_CHECK(next() == word); };
  for (const char* word : {"/usr/sbin/pppd", "lock", "updetach", "crtscts", "noipdefault", "noauth",
                           "noipv6", "defaultroute", "defaultroute-metric", "255", "unit", "12"})
    expect(word);
  if (type == 0) expect("demand");
  expect("/dev/ttyS1");
  if (digits(params.port_speed)) FUZZ_CHECK(next() == params.port_speed);
  if (params.name[0] != '\0') {
    expect("user");
    FUZZ_CHECK(next() == params.name);
  }
  if (std::strcmp(params.idle, "0") != 0) {
    expect("idle");
    FUZZ_CHECK(next() == params.idle);
  }
  static const std::set<std::string> refusals = {"refuse-pap", "refuse-chap", "refuse-mschap",
                                                 "refuse-mschap-v2"};
  std::size_t refused = 0;
  while (at < command.count && refusals.count(command.argv[at]) != 0) {
    ++at;
    ++refused;
  }
  static const std::set<std::string> known = {"pap", "chap", "chap-pap", "mschap", "mschap-v2"};
  FUZZ_CHECK((refused > 0) == (known.count(params.authentication) != 0));
  expect("usepeerdns");
  expect("connect");
  FUZZ_CHECK(next() == command.connect_text);
  FUZZ_CHECK(at == command.count);

  std::string chat = "/usr/sbin/chat -v -f /tmp/chat_script";
  if (digits(params.timeout) && std::strcmp(params.timeout, "0") != 0)
    chat = std::string("/usr/sbin/chat -t ") + params.timeout + " -v -f /tmp/chat_script";
  FUZZ_CHECK(command.connect_text == chat);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the type, the rest is the payload as msgrcv
  // leaves it: cleared, then at most the record's size of the message.
  if (size == 0) return 0;
  aux_msg msg;
  std::memset(&msg, 0, sizeof msg);
  msg.mtype = data[0] & 1 ? AUX_CONNECT_NOW : AUX_CONNECT_ON_DEMAND;
  std::memcpy(&msg.params, data + 1, std::min(size - 1, aux_msg_size));

  FUZZ_CHECK(dialbackd_data(&msg) == 0);
  FUZZ_CHECK(dialbackd::data == &msg.params);
  for (const char* field : {msg.params.name, msg.params.port_speed, msg.params.authentication,
                            msg.params.idle, msg.params.timeout})
    FUZZ_CHECK(strnlen(field, field_size) < field_size);
  FUZZ_CHECK(msg.params.idle[0] != '\0' && msg.params.timeout[0] != '\0');

  int type = msg.mtype == AUX_CONNECT_NOW ? 1 : 0;
  pppd_command command;
  build_pppd_command(command, type, msg.params);
  check_vector(command, type, msg.params);

  // The wait for the link is bounded, whatever the timeout says.
  int chat_seconds = chat_timeout_seconds(msg.params);
  FUZZ_CHECK(chat_seconds >= 1 && chat_seconds <= chat_timeout_cap_s);

  char described[1024];  // the size the daemon gives it
  FUZZ_CHECK(describe_pppd_command(command, described));
  return 0;
}
