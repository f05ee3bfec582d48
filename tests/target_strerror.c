/* Prints the C library's text for each errno name given (ENOENT, ...), as
   the programs under test would say it: built for their processor and C
   library, whose texts and numbers (MIPS has its own) the host's Python
   does not know.  Exits 2 on a name it does not know. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#define NAMED(name) {#name, name}
static const struct {
  const char* name;
  int value;
} known[] = {
    NAMED(EACCES),    NAMED(EBADF),   NAMED(ECONNABORTED),   NAMED(EEXIST),       NAMED(EINVAL),   NAMED(EIO),   NAMED(EISDIR),
    NAMED(ELOOP),     NAMED(ENAMETOOLONG), NAMED(ENOENT),  NAMED(ENOSPC),   NAMED(ENOTCONN),
    NAMED(ENOTDIR),   NAMED(EPERM),   NAMED(EROFS),        NAMED(EXDEV),
};

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    size_t k = 0;
    while (k < sizeof known / sizeof known[0] && strcmp(known[k].name, argv[i]) != 0) ++k;
    if (k == sizeof known / sizeof known[0]) {
      fprintf(stderr, "target-strerror: unknown name %s\n", argv[i]);
      return 2;
    }
    puts(strerror(known[k].value));
  }
  return 0;
}
