#include "authprobe/command_line.h"

#include <cstdlib>
#include <cstring>

#include "authprobe/pam_sequence.h"

namespace authprobe {

namespace {

constexpr int required_operands = 3;

const char* operand_or(int argc, char** argv, int position, const char* fallback) {
  return argc > position ? argv[position] : fallback;
}

}  // namespace

bool read_command_line(int argc, char** argv, probe_params& params) {
  if (argc <= required_operands) return false;
  params.service = argv[1];
  params.username = argv[2];
  params.password = argv[3];
  params.client_addr = operand_or(argc, argv, 4, default_client_addr);
  params.unique = operand_or(argc, argv, 5, default_unique);
  params.reauth_time = operand_or(argc, argv, 6, default_reauth_time);
  params.lease_time = operand_or(argc, argv, 7, default_lease_time);
  return true;
}

void write_usage(std::FILE* out, const char* program) {
  // An empty argument vector has no name to show; the command's own name
  // stands in rather than a null pointer reaching printf.
  std::fprintf(out,
               "usage: %s service username password [client_addr] [unique] [reauth_time] "
               "[lease_time]\n",
               program != nullptr ? program : "authprobe");
}

void write_parameter_line(std::FILE* out, const probe_params& params) {
  std::fprintf(out,
               "authprobe: service: %s user: %s client: %s unique: %s reauth_time: %s "
               "lease_time: %s\n",
               params.service, params.username, params.client_addr, params.unique,
               params.reauth_time, params.lease_time);
}

void wiping_delete::operator()(char* text) const {
  explicit_bzero(text, std::strlen(text));
  std::free(text);
}

wiped_text take_argument(char* argument) {
  wiped_text copy(strdup(argument));  // released by wiping_delete, with free()
  explicit_bzero(argument, std::strlen(argument));
  return copy;
}

int run(int argc, char** argv) {
  probe_params params{};
  if (!read_command_line(argc, argv, params)) {
    write_usage(stderr, argc > 0 ? argv[0] : nullptr);
    return 0;
  }
  // First of all: while the password sits in the argument area, any local
  // user can read it in the process listing.
  wiped_text password = take_argument(argv[3]);
  if (debug) write_parameter_line(stderr, params);
  if (!password) {
    if (debug) std::fputs("authprobe: no memory for the password\nauthprobe: pam login failed!\n",
                          stderr);
    return 0;
  }
  params.password = password.get();
  int result = perform_pam_authenticate(params.service, params.username, params.password,
                                        params.client_addr, params.unique, params.reauth_time,
                                        params.lease_time);
  if (debug)
    std::fputs(result < 0 ? "authprobe: pam login failed!\n"
                          : "authprobe: pam login successfully!\n",
               stderr);
  return 0;
}

}  // namespace authprobe
