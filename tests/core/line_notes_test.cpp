// The monitor's words for its serial line: outside text (a path from the environment, a
// lock holder's name) quoted escaped, every note within a log row, and the bridge's parts.
#include "core/line_notes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace dralvo {
namespace {

SerialProblem Problem(SerialProblem::Kind kind, int err = 0, int pid = 0,
                      std::string command = {}) {
  SerialProblem problem;
  problem.kind = kind;
  problem.err = err;
  problem.holder_pid = pid;
  problem.holder_command = std::move(command);
  return problem;
}

SerialLineEvent Event(SerialLineEvent::Kind kind, std::string path, bool retrying = true,
                      SerialProblem problem = {}) {
  SerialLineEvent event;
  event.kind = kind;
  event.port = 1;
  event.path = std::move(path);
  event.retrying = retrying;
  event.problem = std::move(problem);
  return event;
}

TEST(LineNotes, LogNotesQuoteOutsideTextEscapedAndFitTheRow) {
  using Kind = SerialLineEvent::Kind;
  const std::string title = "/tmp/\x1b]0;PWNED\x07";  // sets a terminal's title
  const struct {
    SerialLineEvent event;
    std::string note;
  } cases[] = {
      {Event(Kind::kLost, title), "COM1 (/tmp/\\x1b]0;PWNED\\x07) lost: device gone; retrying"},
      {Event(Kind::kLost, "/dev/pts/3", false),
       "COM1 (/dev/pts/3) lost: pseudo-terminal gone; not reopened"},
      // Escaped, the path no longer fits: the port alone.
      {Event(Kind::kLost, "/dev/" + std::string(16, '\x01')), "COM1 lost: device gone; retrying"},
      {Event(Kind::kStillLost, title, true,
             Problem(SerialProblem::Kind::kLocked, 0, 42, "x\x1b[2J")),
       "COM1 still lost: busy: locked by process 42 (x\\x1b[2J)"},
      {Event(Kind::kStillLost, title, true, Problem(SerialProblem::Kind::kLocked)),
       "COM1 still lost: busy: locked by another program"},
      {Event(Kind::kStillLost, title, true, Problem(SerialProblem::Kind::kExclusive)),
       "COM1 still lost: busy: marked for exclusive use"},
      {Event(Kind::kStillLost, title, true, Problem(SerialProblem::Kind::kSystem, EACCES)),
       "COM1 still lost: permission denied"},
      {Event(Kind::kBack, title), "COM1 back"},
  };
  for (const auto& c : cases) {
    const std::string note = SerialLogNote(c.event);
    EXPECT_EQ(note, c.note);
    EXPECT_LE(note.size(), 75u) << note;
  }
}

TEST(LineNotes, TheStartUpLineQuotesThePathEscaped) {
  const SerialOpenError missing(2, 0x2F8, "/dev/\x1b[31mred", SerialStep::kOpen,
                                Problem(SerialProblem::Kind::kSystem, ENOENT));
  EXPECT_EQ(SerialOpenErrorLine(missing),
            "dralvo: cannot open COM2 (/dev/\\x1b[31mred): no such device; set DRALVO_COM2 to "
            "the path of the serial device");
  const SerialOpenError locked(1, 0x3F8, "/dev/ttyUSB0", SerialStep::kOpen,
                               Problem(SerialProblem::Kind::kLocked, 0, 4242, "dralvo"));
  EXPECT_EQ(SerialOpenErrorLine(locked),
            "dralvo: COM1 (/dev/ttyUSB0) is busy: locked by process 4242 (dralvo)");
  // A device of no port (opened by its path) gets no hint about a variable.
  const SerialOpenError by_path(0, 0, "/dev/ttyUSB9", SerialStep::kOpen,
                                Problem(SerialProblem::Kind::kSystem, ENOENT));
  EXPECT_EQ(SerialOpenErrorLine(by_path), "dralvo: cannot open /dev/ttyUSB9: no such device");
}

}  // namespace
}  // namespace dralvo
