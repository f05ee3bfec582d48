#include "dialbackd/intake.h"

#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fixed_text.h"
#include "common/unique_fd.h"

namespace dialbackd {

int AUX_DEBUG = 0;
aux_dial_params* data = nullptr;

namespace {

// A sender may leave a field without its zero; nothing may read past it.
void end_field(char (&field)[field_size]) { field[field_size - 1] = '\0'; }

}  // namespace

int dialbackd_data(aux_msg* msg) {
  data = &msg->params;
  for (char(*field)[field_size] :
       {&data->name, &data->port_speed, &data->authentication, &data->idle, &data->timeout})
    end_field(*field);
  if (data->idle[0] == '\0') common::field_copy(data->idle, "0");
  if (data->timeout[0] == '\0') common::field_copy(data->timeout, "0");
  debug_record(
      "enter dialbackd_data:\nname:%s port_speed:%s idle:%s timeout:%s authentication:%s\n",
      data->name, data->port_speed, data->idle, data->timeout, data->authentication);
  return 0;
}

void DPRINT(const char* text) {
  if (AUX_DEBUG != 1) return;
  char path[64];
  if (!common::field_format(path, "%s%d", debug_record_prefix, static_cast<int>(getpid()))) return;
  // Never through a symbolic link planted at the file's own name, never
  // blocked by a FIFO there, and never into a file linked from elsewhere.
  common::unique_fd fd(
      open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return;
  struct stat info;
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return;
  common::unique_file file(fdopen(fd.get(), "a"));
  if (!file) return;
  fd.release();  // the stream owns it now
  std::fprintf(file.get(), "pid:%d, ppid:%d\n", static_cast<int>(getpid()),
               static_cast<int>(getppid()));
  std::fprintf(file.get(), "%s:%s:%d:", "dialbackd", "DPRINT", 152);
  std::fputs(text, file.get());
}

void debug_record(const char* format, ...) {
  if (AUX_DEBUG != 1) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  DPRINT(text);
}

}  // namespace dialbackd
