/*
 * Exits with whatever status the budget command returns.
 */
#include "budget/commands.h"

int main(int argc, char** argv) { return budget::budget(argc, argv); }
