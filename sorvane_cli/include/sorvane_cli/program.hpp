#pragma once
// The program's entry: the command line, the choice of mode (REST server, IPC channel or console)
// and the standard streams each mode needs. main() only adds what must happen around it.
namespace sorvane_cli {

// Parses the command line, runs the chosen mode and returns the exit status: 0 after help or
// version, 2 for a usage error, 1 when a mode ends. The console without "stop" never returns.
int run_program(int argc, char** argv);

}  // namespace sorvane_cli
