#pragma once
// Starting the program again in place: its helper processes are ended and reaped first, so that
// none is left behind as a zombie, and no descriptor survives into the new image.

#include <string>
#include <vector>

namespace quibex::desktop::host {

// Replaces the process with a new run of the same program and `arguments` (argv[0] first).
// Returns only when that fails, with the system's reason.
std::string restart_program(const std::vector<std::string>& arguments);

}  // namespace quibex::desktop::host
