#include "dialbackd/startup.h"

int main(int argc, char** argv) { return dialbackd::dialbackd_main(argc, argv); }
