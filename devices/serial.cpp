/*
 * Builds the exception for a serial device that failed, turning the problem into a plain text and
 * keeping the details as fields.
 */
#include "devices/serial.h"

#include <utility>

#include "base/posix.h"
#include "protocol/text.h"

namespace dralvo {

namespace {

std::string Fallback(const std::string& path, const SerialProblem& problem) {
  switch (problem.kind) {
    case SerialProblem::Kind::kSystem: return Printable(path) + ": " + ErrnoText(problem.err);
    case SerialProblem::Kind::kNoPort: return "no serial port at that I/O base";
    case SerialProblem::Kind::kOwnTerminal: return Printable(path) + ": the program's own terminal";
    case SerialProblem::Kind::kMultiplexer: return Printable(path) + ": a pseudo-terminal master";
    case SerialProblem::Kind::kLocked: return Printable(path) + ": locked";
    case SerialProblem::Kind::kExclusive: return Printable(path) + ": marked for exclusive use";
  }
  // Reached only for a value outside the enumeration; without a default label the compiler can
  // warn about a new kind that has no case.
  return Printable(path);
}

}  // namespace

// The base class is initialised before the members, so Fallback reads the path and the problem
// before they are moved from.
SerialOpenError::SerialOpenError(int on_port, std::uint16_t at_base, std::string device_path,
                                 SerialStep at_step, SerialProblem why)
    : std::runtime_error(Fallback(device_path, why)),
      port(on_port),
      base(at_base),
      path(std::move(device_path)),
      step(at_step),
      problem(std::move(why)) {}

}  // namespace dralvo
