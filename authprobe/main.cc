#include "authprobe/command_line.h"

int main(int argc, char** argv) { return authprobe::run(argc, argv); }
