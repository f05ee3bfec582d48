/* The floor of a /proc scan: open, read and close every /proc/<pid>/cmdline,
   nothing else.  Returns the number of command lines read. */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int proc_floor_scan(void) {
  DIR* proc = opendir("/proc");
  if (proc == NULL) return -1;
  int count = 0;
  struct dirent* entry;
  char path[64];
  char text[1000];
  while ((entry = readdir(proc)) != NULL) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    snprintf(path, sizeof path, "/proc/%s/cmdline", entry->d_name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (read(fd, text, sizeof text) >= 0) ++count;
    close(fd);
  }
  closedir(proc);
  return count;
}
