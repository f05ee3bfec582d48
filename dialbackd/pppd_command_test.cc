#include "dialbackd/pppd_command.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace dialbackd {
namespace {

struct dial {
  const char* name = "";
  const char* port_speed = "";
  const char* authentication = "";
  const char* idle = "0";
  const char* timeout = "0";
};

aux_dial_params params_of(const dial& d) {
  aux_dial_params params;
  std::memset(&params, 0, sizeof params);
  std::strcpy(params.name, d.name);
  std::strcpy(params.port_speed, d.port_speed);
  std::strcpy(params.authentication, d.authentication);
  std::strcpy(params.idle, d.idle);
  std::strcpy(params.timeout, d.timeout);
  return params;
}

std::vector<std::string> vector_of(int type, const aux_dial_params& params) {
  pppd_command command;
  build_pppd_command(command, type, params);
  std::vector<std::string> args;
  for (std::size_t i = 0; i < command.count; ++i) args.emplace_back(command.argv[i]);
  EXPECT_EQ(command.argv[command.count], nullptr);
  return args;
}

using words = std::vector<std::string>;

// The fixed options: those of the link, then those that make it work with
// a stock pppd (no authentication asked of the ISP, no IPv6CP, pppd's own
// default route of the link's metric), then the unit.
const words head = {"/usr/sbin/pppd", "lock",   "updetach",     "crtscts",
                    "noipdefault",    "noauth", "noipv6",       "defaultroute",
                    "defaultroute-metric", "255", "unit", "12"};
const std::string plain_chat = "/usr/sbin/chat -v -f /tmp/chat_script";

words join(std::initializer_list<words> parts) {
  words all;
  for (const words& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(PppdCommand, TheExampleDialOnDemand) {
  aux_dial_params params = params_of({"isp", "", "pap", "300", "60"});
  EXPECT_EQ(vector_of(0, params),
            join({head,
                  {"demand", "/dev/ttyS1", "user", "isp", "idle", "300", "refuse-chap",
                   "refuse-mschap", "refuse-mschap-v2", "usepeerdns", "connect",
                   "/usr/sbin/chat -t 60 -v -f /tmp/chat_script"}}));
}

TEST(PppdCommand, OptionsThatTheParametersSelect) {
  struct row {
    int type;
    dial d;
    words middle;  // between "unit 12" and "usepeerdns"
    std::string connect;
  };
  const row rows[] = {
      {1, {}, {"/dev/ttyS1"}, plain_chat},
      {0, {}, {"demand", "/dev/ttyS1"}, plain_chat},
      {1,
       {"a b", "115200", "chap", "00", "45"},
       {"/dev/ttyS1", "115200", "user", "a b", "idle", "00", "refuse-pap", "refuse-mschap",
        "refuse-mschap-v2"},
       "/usr/sbin/chat -t 45 -v -f /tmp/chat_script"},
      {1, {"", "", "chap-pap"}, {"/dev/ttyS1", "refuse-mschap", "refuse-mschap-v2"}, plain_chat},
      {1,
       {"", "", "mschap"},
       {"/dev/ttyS1", "refuse-chap", "refuse-pap", "refuse-mschap-v2"},
       plain_chat},
      {1,
       {"", "", "mschap-v2"},
       {"/dev/ttyS1", "refuse-chap", "refuse-pap", "refuse-mschap"},
       plain_chat},
      {1, {"", "", "PAP"}, {"/dev/ttyS1"}, plain_chat},
      {1, {"", "", "none"}, {"/dev/ttyS1"}, plain_chat},
      {1, {"", "", "pap "}, {"/dev/ttyS1"}, plain_chat},
      // Only a number may stand bare as the speed: any word would be an option.
      {1, {"", "plugin"}, {"/dev/ttyS1"}, plain_chat},
      {1, {"", "9600 "}, {"/dev/ttyS1"}, plain_chat},
      {1, {"", "-9600"}, {"/dev/ttyS1"}, plain_chat},
      {1, {"", "nodetach"}, {"/dev/ttyS1"}, plain_chat},
      {1, {"", "0"}, {"/dev/ttyS1", "0"}, plain_chat},
      // A field is only ever the value of its option.
      {1, {"call", "", "", "file"}, {"/dev/ttyS1", "user", "call", "idle", "file"}, plain_chat},
      {1, {"", "", "", "0", "1 2"}, {"/dev/ttyS1"}, plain_chat},
      {1, {"", "", "", "0", "-5"}, {"/dev/ttyS1"}, plain_chat},
      {1, {"", "", "", "0", "3;reboot"}, {"/dev/ttyS1"}, plain_chat},
      {1, {"", "", "", "0", "00"}, {"/dev/ttyS1"}, "/usr/sbin/chat -t 00 -v -f /tmp/chat_script"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("name=") + r.d.name + " speed=" + r.d.port_speed +
                 " auth=" + r.d.authentication + " idle=" + r.d.idle + " timeout=" + r.d.timeout);
    aux_dial_params params = params_of(r.d);
    EXPECT_EQ(vector_of(r.type, params),
              join({head, r.middle, {"usepeerdns", "connect", r.connect}}));
  }
}

TEST(PppdCommand, TheLongestFieldsFit) {
  std::string digits(63, '7');
  aux_dial_params params = params_of({"", "", "", "0", digits.c_str()});
  pppd_command command;
  build_pppd_command(command, 0, params);
  EXPECT_EQ(std::string(command.argv[command.count - 1]),
            "/usr/sbin/chat -t " + digits + " -v -f /tmp/chat_script");
}

TEST(PppdCommand, TheLongestVectorFits) {
  aux_dial_params params = params_of({"isp", "115200", "mschap", "300", "60"});
  pppd_command command;
  build_pppd_command(command, 0, params);
  EXPECT_EQ(command.count, pppd_max_args - 1);
}

TEST(ChatTimeout, TheTimeoutChatIsGivenOrItsDefault) {
  const std::pair<const char*, int> rows[] = {
      {"0", 45},    {"", 45},     {"60", 60},        {"5", 5},
      {"0045", 45}, {"00", 45},   {"1 2", 45},       {"-5", 45},
      {"3;x", 45},  {"3600", 3600}, {"3601", 3600},  {"99999999999999999999", 3600},
      {"000000000000000000000000000007", 7},
  };
  for (const auto& [timeout, seconds] : rows) {
    SCOPED_TRACE(timeout);
    EXPECT_EQ(chat_timeout_seconds(params_of({"", "", "", "0", timeout})), seconds);
  }
}

TEST(PppdCommand, TheDebugTextQuotesTheConnectTextAndEndsInTheBackgroundMark) {
  aux_dial_params params = params_of({"isp", "", "pap", "300", "60"});
  pppd_command command;
  build_pppd_command(command, 0, params);
  char text[1024];
  ASSERT_TRUE(describe_pppd_command(command, text));
  EXPECT_STREQ(text,
               "/usr/sbin/pppd lock updetach crtscts noipdefault noauth noipv6 defaultroute "
               "defaultroute-metric 255 unit 12 demand /dev/ttyS1 "
               "user isp idle 300 refuse-chap refuse-mschap refuse-mschap-v2 usepeerdns "
               "connect \"/usr/sbin/chat -t 60 -v -f /tmp/chat_script\" &");
  char small[40];
  EXPECT_FALSE(describe_pppd_command(command, small));
  EXPECT_STREQ(small, "");
}

}  // namespace
}  // namespace dialbackd
