#include "dialbackd/bringup.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "common/process.h"
#include "common/unique_fd.h"
#include "dialbackd/aux.h"
#include "dialbackd/intake.h"
#include "dialbackd/pppd_command.h"
#include "dialbackd/run_files.h"

namespace dialbackd {

namespace {

constexpr std::size_t line_size = 512;
constexpr std::size_t name_size = 64;

// White space as the "C" locale has it.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one line, at most line_size - 1 characters of it; the rest of a
// longer line is skipped so that it is never taken for a line of its own.
bool read_line(std::FILE* file, char (&line)[line_size]) {
  if (std::fgets(line, sizeof line, file) == nullptr) return false;
  if (std::strchr(line, '\n') == nullptr) {
    int c;
    while ((c = std::getc(file)) != EOF && c != '\n') {
    }
  }
  return true;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): see bringup.h
const char* __get_interfacename(char* name, const char* line) {
  std::size_t length = 0;
  auto keep = [&](char c) {
    if (length < name_size - 1) name[length++] = c;
  };
  const char* at = line;
  while (is_space(*at)) ++at;
  while (*at != '\0' && !is_space(*at) && *at != ':') keep(*at++);
  if (*at == ':') {
    const char* behind_digits = at + 1;
    while (is_digit(*behind_digits)) ++behind_digits;
    if (*behind_digits == ':') {  // an alias: the colon and its digits are part of the name
      for (const char* c = at; c < behind_digits; ++c) keep(*c);
      at = behind_digits + 1;
    } else {  // the digits, if any, are the first counter
      at = at + 1;
    }
  }
  name[length] = '\0';
  return at;
}

int interface_listed(const char* list_path, const char* name) {
  common::unique_file list(std::fopen(list_path, "re"));
  if (!list) return 0;
  char line[line_size];
  for (int header = 0; header < 2; ++header)
    if (!read_line(list.get(), line)) return 0;
  while (read_line(list.get(), line)) {
    char found[name_size];
    __get_interfacename(found, line);
    if (std::strcmp(found, name) == 0) return 1;
  }
  return 0;
}

int real_exist_interface(const char* name) { return interface_listed(interface_list, name); }

int connect_aux(int type) {
  debug_record("enter connect_aux\n");
  dial_aux(type);
  for (int test = 0; test < poll_tries; ++test) {
    usleep(poll_interval_us);
    if (real_exist_interface(link_interface) != 1) continue;
    const char* const route[] = {ip_bin,         "route",  "append",     "default", "dev",
                                 link_interface, "metric", route_metric, nullptr};
    common::run_wait(route, quick_limit());
    const char* const notify[] = {management_shell, "-p", "200", "-e", "aux notify add", nullptr};
    common::run_wait(notify, helper_limit());
    debug_record("find aux(%s) and add route send add notify\n", link_interface);
    return 0;
  }
  std::printf("ppp create fail!!\n");
  std::fflush(stdout);
  return link_did_not_come_up;
}

}  // namespace dialbackd
