// The serial line's events and errors in words: the monitor's sentences for its log window
// and its start-up error, and the parts the bridge words its own sentences with.
//
// The parts quote outside text (a path, a command name) as it came; a whole sentence is
// escaped once (Printable) by whoever writes it out, as the monitor's sentences here are.
#pragma once

#include <string>

#include "devices/serial.h"

namespace dralvo {

// The reason in full, for an error line: "permission denied; add your user to the dialout
// group", "no such device", "it is this program's own terminal", ...
std::string SerialReason(const SerialProblem& problem);
// The reason in a few words, for a log row: "permission denied", "no such device", ...
std::string SerialBriefReason(const SerialProblem& problem);
// Locked or marked exclusive: the sentence is "WHERE is busy: " + SerialBusyReason.
bool SerialBusy(const SerialProblem& problem);
std::string SerialBusyReason(const SerialProblem& problem);  // "locked by process 4242 (dralvo)"
// The path leads to no device of the controller's at all: worth naming how to give another.
bool SerialPathIsWrong(const SerialProblem& problem);
// "COM1 (/dev/ttyS0)"; a device of no port (0) by its path alone.
std::string SerialWhere(int port, const std::string& path);
// "cannot open", "cannot use", "cannot set up".
std::string SerialCannot(SerialStep step);
// How the device went: "device gone; retrying", "pseudo-terminal gone; not reopened".
std::string SerialLossReason(const SerialLineEvent& event);

// The whole sentence for a line event, not yet escaped: "COM1 (/dev/ttyUSB0) lost: device
// gone; retrying", "COM1 still lost: permission denied", "COM1 back".
std::string SerialEventText(const SerialLineEvent& event);
// The monitor's note for its log window, within a log row (layout::kLogTextWidth): "COM1
// (/dev/ttyUSB0) lost: device gone; retrying", the port alone when the path does not fit;
// "COM1 still lost: permission denied"; "COM1 back".
std::string SerialLogNote(const SerialLineEvent& event);
// The monitor's line for a device it cannot start on: "dralvo: cannot open COM1
// (/dev/ttyS0): no such device; set DRALVO_COM1 to the path of the serial device",
// "dralvo: COM1 (/dev/ttyS0) is busy: locked by process 4242 (dralvo)".
std::string SerialOpenErrorLine(const SerialOpenError& error);
// The same without "dralvo: ", escaped: for a program that names itself.
std::string SerialOpenErrorText(const SerialOpenError& error);

}  // namespace dralvo
