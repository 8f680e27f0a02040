/*
 * Builds the sentences for serial line events and open errors out of small parts: where the device
 * is, what could not be done, and why. The parts return outside text unescaped, and the functions
 * that finish a sentence for output pass it through Printable once. Log notes must also fit a row,
 * so they are made in a long and a brief form and the first that fits is used. Nothing here keeps
 * state.
 */
#include "core/line_notes.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "base/posix.h"
#include "protocol/text.h"
#include "screens/layout.h"

namespace dralvo {

namespace {

using Kind = SerialProblem::Kind;

// Port 0 or below means the device has no COM number, so its path has to name it.
std::string PortName(int port, const std::string& path) {
  return port > 0 ? "COM" + std::to_string(port) : path;
}

// `full` when it fits a log row, else `brief`, cut to fit as a last resort; escaped first,
// so that what is measured is what shows.
std::string Fit(std::string_view full, std::string_view brief) {
  // The width is compared with the escaped length in bytes. The brief form is not looked at when
  // the full one fits, and the final cut may end it mid-word.
  const auto width = static_cast<std::size_t>(layout::kLogTextWidth);
  std::string note = Printable(full);
  if (note.size() <= width) return note;
  note = Printable(brief);
  if (note.size() > width) note.resize(width);
  return note;
}

}  // namespace

std::string SerialWhere(int port, const std::string& path) {
  return port > 0 ? PortName(port, path) + " (" + path + ")" : path;
}

// Two stages: kinds the program found out itself are answered first, and only kSystem goes on to
// the errno, which means something for that kind alone here. An errno without its own sentence
// gets the system's text.
std::string SerialReason(const SerialProblem& problem) {
  switch (problem.kind) {
    case Kind::kNoPort: return "no serial port at that I/O base";
    case Kind::kOwnTerminal: return "it is this program's own terminal";
    case Kind::kMultiplexer: return "it is a pseudo-terminal master, not a serial device";
    case Kind::kLocked:
    case Kind::kExclusive: return "busy: " + SerialBusyReason(problem);
    case Kind::kSystem: break;
  }
  switch (problem.err) {
    case EACCES:
    case EPERM: return "permission denied; add your user to the dialout group";
    case ENOENT: return "no such device";
    case EIO:
    case ENXIO:
    case ENODEV: return "no serial port hardware answers there";
    case ENOTTY: return "not a serial device";
    default: return ErrnoText(problem.err);
  }
}

// Same two stages as SerialReason, and a new kind or errno needs a case in both. The busy text is
// the same in both, so it can still be long; Fit deals with that for log rows.
std::string SerialBriefReason(const SerialProblem& problem) {
  switch (problem.kind) {
    case Kind::kNoPort: return "no serial port";
    case Kind::kOwnTerminal: return "it is this program's own terminal";
    case Kind::kMultiplexer: return "not a serial device";
    case Kind::kLocked:
    case Kind::kExclusive: return "busy: " + SerialBusyReason(problem);
    case Kind::kSystem: break;
  }
  switch (problem.err) {
    case ENOENT: return "no such device";
    case EACCES:
    case EPERM: return "permission denied";
    case EIO:
    case ENXIO:
    case ENODEV: return "no answer";
    case ENOTTY: return "not a serial device";
    default: return ErrnoText(problem.err);
  }
}

bool SerialBusy(const SerialProblem& problem) {
  return problem.kind == Kind::kLocked || problem.kind == Kind::kExclusive;
}

std::string SerialBusyReason(const SerialProblem& problem) {
  if (problem.kind == Kind::kExclusive) return "marked for exclusive use";
  // A holder that is not known comes as a pid of 0 or less; the command is added only when there
  // is one.
  if (problem.holder_pid <= 0) return "locked by another program";
  std::string text = "locked by process " + std::to_string(problem.holder_pid);
  if (!problem.holder_command.empty()) text += " (" + problem.holder_command + ")";
  return text;
}

// ENOENT counts only under kSystem. A permission or hardware error does not: there the path did
// lead to something.
bool SerialPathIsWrong(const SerialProblem& problem) {
  return problem.kind == Kind::kOwnTerminal || problem.kind == Kind::kMultiplexer ||
         (problem.kind == Kind::kSystem && problem.err == ENOENT);
}

std::string SerialCannot(SerialStep step) {
  switch (step) {
    case SerialStep::kOpen: return "cannot open";
    case SerialStep::kUse: return "cannot use";
    case SerialStep::kSetUp: return "cannot set up";
  }
  // Reached only by a value outside the enumerators; the result still reads as a sentence.
  return "cannot open";
}

std::string SerialLossReason(const SerialLineEvent& event) {
  return event.retrying ? "device gone; retrying" : "pseudo-terminal gone; not reopened";
}

std::string SerialEventText(const SerialLineEvent& event) {
  const std::string port = PortName(event.port, event.path);
  switch (event.kind) {
    case SerialLineEvent::Kind::kLost:
      return SerialWhere(event.port, event.path) + " lost: " + SerialLossReason(event);
    case SerialLineEvent::Kind::kStillLost:
      return port + " still lost: " + SerialBriefReason(event.problem);
    case SerialLineEvent::Kind::kBack: return port + " back";
  }
  return {};
}

// The brief form leaves out the path for a loss and the reason for a line still lost. The event
// text is passed on unescaped because Fit escapes it.
std::string SerialLogNote(const SerialLineEvent& event) {
  const std::string port = PortName(event.port, event.path);
  std::string brief = port + " back";
  if (event.kind == SerialLineEvent::Kind::kLost)
    brief = port + " lost: " + SerialLossReason(event);
  if (event.kind == SerialLineEvent::Kind::kStillLost) brief = port + " still lost";
  return Fit(SerialEventText(event), brief);
}

std::string SerialOpenErrorText(const SerialOpenError& error) {
  const SerialProblem& problem = error.problem;
  // Answered first, since this sentence names the I/O base and needs neither port nor path. A base
  // of 0x3F8 ends it with "0x3F8".
  if (problem.kind == Kind::kNoPort) {
    char text[64];
    std::snprintf(text, sizeof text, "no serial port at I/O base 0x%X", unsigned{error.base});
    return text;
  }
  const std::string where = SerialWhere(error.port, error.path);
  if (SerialBusy(problem)) return Printable(where + " is busy: " + SerialBusyReason(problem));
  std::string line = SerialCannot(error.step) + " " + where + ": " + SerialReason(problem);
  // The variable's name is built from the port number, so a device given by path alone (port 0)
  // gets no such advice. Port 2 with ENOENT names DRALVO_COM2.
  if (SerialPathIsWrong(problem) && error.port > 0) {
    line += "; set DRALVO_COM" + std::to_string(error.port) + " to the path of the serial device";
  }
  return Printable(line);
}

std::string SerialOpenErrorLine(const SerialOpenError& error) {
  return "dralvo: " + SerialOpenErrorText(error);
}

}  // namespace dralvo
