// The program's start-up: command line, configuration, log output, server.
#pragma once

namespace ostrel {

// Runs the program and returns its exit status: 0 after --help/--version,
// 1 when start-up fails (the error is printed on standard error), 2 for a bad
// command line. Does not return while the server serves.
int run_main(int argc, char** argv);

}  // namespace ostrel
