// The ways a device can end the program, thrown out of the calls that say so. Each catcher
// in app/ gives the terminal back first.
#pragma once

namespace dralvo {

// Ctrl-C typed on the terminal, or SIGINT: the PC's Ctrl-Break. The catcher writes "^C" and
// ends with 255, without the usual shutdown.
struct CtrlBreak {};

// The program must end because of its terminal or a signal: 128 + the signal's number
// (SIGTERM, SIGHUP, ...), or 129 when the terminal's input has ended.
struct TerminalGone {
  int exit_status;
};

}  // namespace dralvo
