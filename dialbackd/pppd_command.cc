#include "dialbackd/pppd_command.h"

#include <cstring>
#include <string_view>

#include "common/fixed_text.h"
#include "common/numbers.h"
#include "common/process.h"
#include "dialbackd/daemon_log.h"
#include "dialbackd/intake.h"
#include "dialbackd/signals.h"
#include "dialbackd/teardown.h"

namespace dialbackd {

namespace {

struct refusals {
  const char* authentication;
  const char* options[4];  // null-terminated
};

constexpr refusals refuse_table[] = {
    {"pap", {"refuse-chap", "refuse-mschap", "refuse-mschap-v2", nullptr}},
    {"chap", {"refuse-pap", "refuse-mschap", "refuse-mschap-v2", nullptr}},
    {"chap-pap", {"refuse-mschap", "refuse-mschap-v2", nullptr, nullptr}},
    {"mschap", {"refuse-chap", "refuse-pap", "refuse-mschap-v2", nullptr}},
    {"mschap-v2", {"refuse-chap", "refuse-pap", "refuse-mschap", nullptr}},
};

std::string_view text_of(const char (&field)[field_size]) { return common::field_text(field); }

// The timeout enters the connect text only as all digits and not "0".
bool timeout_given(std::string_view timeout) {
  return timeout != "0" && common::all_digits(timeout);
}

void compose_connect_text(char (&text)[connect_text_size], std::string_view timeout) {
  if (timeout_given(timeout))
    common::field_format(text, "%s -t %.*s -v -f %s", chat_bin, static_cast<int>(timeout.size()),
                         timeout.data(), dial_up_modem_path);
  else
    common::field_format(text, "%s -v -f %s", chat_bin, dial_up_modem_path);
}

}  // namespace

void build_pppd_command(pppd_command& command, int type, const aux_dial_params& params) {
  command.count = 0;
  auto add = [&command](const char* arg) { command.argv[command.count++] = arg; };

  add(pppd_bin);
  for (const char* fixed : {"lock", "updetach", "crtscts", "noipdefault"}) add(fixed);
  for (const char* option : pppd_link_options) add(option);
  add("unit");
  add(pppd_unit);
  if (type == 0) add("demand");
  add(serial_device);
  // pppd takes any bare word as an option (plugin, call, file...), so only
  // a number may stand there as the line speed.
  if (common::all_digits(text_of(params.port_speed))) add(params.port_speed);
  if (!text_of(params.name).empty()) {
    add("user");
    add(params.name);
  }
  if (text_of(params.idle) != "0") {
    add("idle");
    add(params.idle);
  }
  for (const refusals& entry : refuse_table) {
    if (text_of(params.authentication) != entry.authentication) continue;
    for (const char* const* option = entry.options; *option != nullptr; ++option) add(*option);
    break;
  }
  add("usepeerdns");
  add("connect");
  compose_connect_text(command.connect_text, text_of(params.timeout));
  add(command.connect_text);
  command.argv[command.count] = nullptr;
}

int chat_timeout_seconds(const aux_dial_params& params) {
  std::string_view timeout = text_of(params.timeout);
  if (!timeout_given(timeout)) return chat_default_timeout_s;
  // Leading zeros first: a long run of them still means a small number.
  while (timeout.size() > 1 && timeout.front() == '0') timeout.remove_prefix(1);
  if (timeout.size() > 9) return chat_timeout_cap_s;
  int seconds = common::atoi_rule(timeout);
  if (seconds == 0) return chat_default_timeout_s;
  return seconds < chat_timeout_cap_s ? seconds : chat_timeout_cap_s;
}

bool describe_pppd_command(const pppd_command& command, std::span<char> text) {
  std::size_t used = 0;
  auto append = [&](std::string_view part) {
    if (used + part.size() >= text.size()) return false;
    std::memcpy(text.data() + used, part.data(), part.size());
    used += part.size();
    return true;
  };
  bool fits = true;
  for (std::size_t i = 0; i < command.count && fits; ++i) {
    bool quoted = command.argv[i] == command.connect_text;
    fits = (!quoted || append("\"")) && append(command.argv[i]) && (!quoted || append("\"")) &&
           append(" ");
  }
  fits = fits && append("&");
  if (!fits) used = 0;
  if (!text.empty()) text[used] = '\0';
  return fits;
}

int dial_aux(int type, int& pppd) {
  pppd = 0;
  debug_record("enter dial_aux: type:%d\n", type);
  disconnect_aux(1);
  // Stopped during that tear-down: no pppd is started to be left behind.
  if (stop_requested()) return link_dial_stopped;
  pppd_command command;
  build_pppd_command(command, type, *data);
  char described[1024];
  describe_pppd_command(command, described);
  debug_record("start run : %s\n", described);
  common::run_options options;
  options.discard_output = logging_to_syslog();  // pppd logs to the system log itself
  common::run_detached(command.argv.data(), options, &pppd);
  debug_record("run pppd\n");
  return 0;
}

}  // namespace dialbackd
