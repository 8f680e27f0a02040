#include "terminal/run_on_terminal.h"

#include <unistd.h>

#include <exception>
#include <string>
#include <string_view>

#include "base/posix.h"
#include "core/line_notes.h"
#include "devices/serial.h"

namespace dralvo {

void WriteErrorLine(std::string_view what) {
  constexpr std::string_view kName = "dralvo: ";
  std::string line = what.starts_with(kName) ? std::string() : std::string(kName);
  line.append(what);
  line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

int RunOnTerminal(TerminalDevices& terminal, const std::function<int()>& body) {
  try {
    const int status = body();
    // The screen is left cleared in the terminal's own colours, not in the console's.
    terminal.Restore();
    return status;
  } catch (const CtrlBreak&) {
    terminal.RestoreAfterBreak();
    return 255;
  } catch (const TerminalGone& gone) {
    terminal.Restore();
    return gone.exit_status;
  } catch (const SerialOpenError& e) {
    terminal.Restore();
    WriteErrorLine(SerialOpenErrorLine(e));
    return 2;
  } catch (const std::exception& e) {
    // A terminal that cannot be set up, or worse.
    terminal.Restore();
    WriteErrorLine(e.what());
    return 2;
  } catch (...) {
    terminal.Restore();
    WriteErrorLine("unexpected error");
    return 2;
  }
}

}  // namespace dralvo
