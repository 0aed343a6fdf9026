// A clock of the steps a turn goes through, for finding where its time
// goes. Off unless the program switches it on at start-up; each step then
// writes one line: "vt-trace <microseconds since the epoch> <thread> <step>".
// Off, a step costs one test of a flag set before any thread runs.
#pragma once

#include <string_view>

namespace platform::trace {

// Where the lines go: a file descriptor, or -1 for off (the default). Called
// once at start-up, before any thread is started.
void Enable(int fd);
bool Enabled();

// One line for the step, written whole (lines of several threads never mix).
void Step(std::string_view what);

}  // namespace platform::trace
