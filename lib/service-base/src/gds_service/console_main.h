#pragma once
// The process entry of a service program: collects the settings, sets up
// logging and the settings file, takes the single-instance lock, runs the
// service instance until the user or a signal ends it and stops it again.
// Main thread only; call before any other thread of the process starts.
#include <string>
#include <vector>

namespace gds_service {

// The arguments without the program name. Returns the exit status: 0 after
// a normal stop, the command-line library's code for help (0) and bad
// arguments, -1 when another instance runs or the start fails, 1 when the
// service ran but its settings file could not be written at stop.
int console_main(std::vector<std::string> args);

} // namespace gds_service
