// Every way out of a program that runs on the terminal: whatever ends it, the terminal is
// given back first, then the one line that says why, then the exit code.
#pragma once

#include <functional>
#include <string_view>

#include "terminal/terminal_devices.h"

namespace dralvo {

// Runs `body` and returns its exit code, or, when it throws: 255 after Ctrl-C (the
// terminal given back with "^C"), the status of TerminalGone, or 2 after any other error
// (its message on standard error, "dralvo: " first; a serial device that cannot be
// opened in the monitor's words, SerialOpenErrorLine).
int RunOnTerminal(TerminalDevices& terminal, const std::function<int()>& body);

// One line on standard error, "dralvo: " first unless `what` begins with it.
void WriteErrorLine(std::string_view what);

}  // namespace dralvo
