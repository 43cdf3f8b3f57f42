/*
 * Program entry: passes the arguments to run_main and exits with its result.
 */
#include "main/startup.hpp"

int main(int argc, char** argv) { return ostrel::run_main(argc, argv); }
