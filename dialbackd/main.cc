#include "dialbackd/queue.h"

int main(int argc, char** argv) { return dialbackd::dialbackd_main(argc, argv); }
