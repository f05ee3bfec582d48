#include "mediapull/command_line.h"

int main(int argc, char** argv) { return mediapull::mediapull_main(argc, argv); }
