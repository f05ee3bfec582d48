// authprobe's command line: the operands, their defaults, the usage and
// parameter lines, and the run of one login from them.
#pragma once

#include <cstdio>
#include <memory>

namespace authprobe {

// The operands in command-line order; each points at argument text (or at a
// default), nothing is copied.
struct probe_params {
  const char* service;
  const char* username;
  const char* password;
  const char* client_addr;
  const char* unique;
  const char* reauth_time;
  const char* lease_time;
};

inline constexpr const char* default_client_addr = "1.2.3.4";
inline constexpr const char* default_unique = "unique";
inline constexpr const char* default_reauth_time = "20160";
inline constexpr const char* default_lease_time = "20160";

// Fills params from the argument vector; false when it holds fewer than the
// three required operands.  Operands after the seventh are ignored.
bool read_command_line(int argc, char** argv, probe_params& params);

// The usage line, under the name the command was started with.
void write_usage(std::FILE* out, const char* program);

// The parameter line: every operand but the password.
void write_parameter_line(std::FILE* out, const probe_params& params);

// A malloc'd text that is overwritten with zero bytes before it is
// released, for secrets.
struct wiping_delete {
  void operator()(char* text) const;
};
using wiped_text = std::unique_ptr<char, wiping_delete>;

// Moves a secret out of the process's argument area, which any local user
// can read through /proc/<pid>/cmdline: returns a copy and overwrites the
// argument with zero bytes.  The copy is null when there was no memory for
// it; the argument is overwritten either way.
wiped_text take_argument(char* argument);

// One run of the command: usage line, or parameter line, login and verdict.
// The exit status is always 0.
int run(int argc, char** argv);

}  // namespace authprobe
