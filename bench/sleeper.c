/* A process of the benchmark's process table: it only waits to be killed.
   Its command line is whatever argument vector it was started with. */
#include <unistd.h>

int main(void) {
  for (;;) pause();
}
