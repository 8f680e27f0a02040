#include "core/monitor.h"

#include "core/frame_display.h"
#include "devices/ports.h"
#include "protocol/text.h"
#include "screens/clock_display.h"
#include "screens/help_screen.h"
#include "screens/hints.h"
#include "screens/layout.h"
#include "screens/log_window.h"
#include "screens/main_screen.h"
#include "screens/palette.h"

namespace dralvo {

std::optional<std::uint16_t> ComBaseFromArguments(int argc, const char* const* argv) {
  if (argc < 2) return 0x3F8;
  const std::string_view first = argv[1];
  if (first == "1") return 0x3F8;
  if (first == "2") return 0x2F8;
  if (first == "3") return 0x2E8;
  if (first == "4") return 0x3E8;
  return std::nullopt;
}

void StartMonitor(Monitor& m) {
  m.dev.serial.SerialOpen(m.ComBase, kLineControl8N1);
  m.dev.serial.SerialSetDivisor(kDivisor9600);
  if (m.recorder) {
    const int port = PortForBase(m.ComBase);
    m.recorder->Note("started on COM" + std::to_string(port) + " (" + Printable(PortPath(port)) +
                     ")");
  }
  m.dev.console.SetCursorVisible(false);
  DrawScreen(m.dev.console, 1);
  m.dev.mouse.MouseShow(true);
  m.NextLogRow = 1;
}

namespace {

// The news of a pass: the source's own (line lost and back, no frame for long) to the log
// and into the recording, then the recording's own (stopped, again) to the log.
void ShowNews(Monitor& m) {
  for (std::string note; !(note = m.dev.frames.TakeEvent()).empty();) {
    AddLogLine(m.dev.console, m.NextLogRow, note);
    if (m.recorder) m.recorder->Note(note);
  }
  if (m.recorder) {
    for (std::string event; !(event = m.recorder->TakeEvent()).empty();)
      AddLogLine(m.dev.console, m.NextLogRow, event);
  }
}

// The watch's news of a pass: staleness checked (the clock ticks every second, so a quiet
// line costs no extra wake-up), its notes to the log and into the recording, a bell for new
// alarms, and the looks of the slots that changed.
void ShowWatch(Monitor& m) {
  m.watch.Check(m.dev.frames.CanDeliver());
  for (std::string note; !(note = m.watch.TakeNote()).empty();) {
    AddLogLine(m.dev.console, m.NextLogRow, note);
    if (m.recorder) m.recorder->Note(note);
  }
  if (m.watch.TakeNewAlarms() > 0 && m.watch.settings().bell) m.dev.console.WriteChar('\a');
  m.watch.TakeAlarmEvents();  // the broker's business; the screen shows the alarms themselves
  ShowValueLooks(m.dev.console, m.watch, m.watch.TakeChangedSlots());
}

// The hint over a value tells when its frame came; elsewhere it is the label's.
void ShowHintAt(Monitor& m, int column, int row) {
  const std::optional<ValueUnder> value = ValueAt(column, row);
  if (value && m.watch.Heard(value->slot)) {
    ShowHintText(m.dev.console, TimedHint(value->description, m.watch.WhenCame(value->slot)));
  } else {
    ShowHint(m.dev.console, column, row);
  }
}

}  // namespace

void HandleFrame(Monitor& m, const Frame& frame, std::optional<std::int64_t> late_ms) {
  // Kept before it is drawn, so a frame that upsets the screen is on record.
  if (m.recorder) m.recorder->Record(frame);
  ShowFrame(m.dev.console, m.NextLogRow, frame);
  m.watch.OnFrame(frame, late_ms);
}

void TakeKeyCode(Monitor& m) {
  Devices& d = m.dev;
  m.KeyCode = kNoKey;
  if (d.keyboard.KeyWaiting()) {
    m.KeyCode = d.keyboard.ReadKeyByte();
    if (m.KeyCode == 0) m.KeyCode = d.keyboard.ReadKeyByte();
  }
  const layout::Rect& help = layout::kHelpField;
  const layout::Rect& exit = layout::kExitField;
  if (MouseClickIn(d.mouse, 1, help.x1, help.y1, help.x2, help.y2)) m.KeyCode = kKeyHelp;
  if (MouseClickIn(d.mouse, 1, exit.x1, exit.y1, exit.x2, exit.y2)) m.KeyCode = kKeyExit;
}

bool RunPass(Monitor& m) {
  Devices& d = m.dev;
  TakeKeyCode(m);
  if (m.KeyCode == kKeyHelp) {
    ShowHelp(d, m.LastShownTime, m.SavedScreen);
    // The main screen came back as it was when the help opened, its clock included.
    m.LastShownTime.reset();
  }

  // What the source completed meanwhile (while a click was held, the help was open, or the
  // loop waited), each frame through its own handler, oldest first; then the news.
  bool framed = false;
  while (std::optional<ReceivedFrame> frame = d.frames.TakeFrame()) {
    HandleFrame(m, DecodeFrame(std::move(frame->bytes), frame->arrival_ms), frame->late_ms);
    framed = true;
  }
  // A pass without a frame still gives a stopped recording its chance to try again.
  if (!framed && m.recorder) m.recorder->Retry();
  ShowNews(m);
  ShowWatch(m);
  // Every pass follows an input, a frame end or a new second: the clock and the hint are
  // current after each.
  UpdateClock(d.console, d.clock, m.LastShownTime);
  const int column = d.mouse.MouseColumn();
  const int row = d.mouse.MouseRow();
  ShowHintAt(m, column, row);

  if (m.KeyCode == kKeyExit) return false;
  d.clock.WaitForInput(WakeOn::AnyInput);
  return true;
}

void ShutDownMonitor(Monitor& m) {
  TextConsole& con = m.dev.console;
  con.SetForeground(palette::kEndForeground);
  con.SetBackground(palette::kEndBackground);
  con.SetWindow(1, 1, kColumns, kRows);
  con.ClearWindow();
  con.SetCursorVisible(true);
  m.dev.mouse.MouseShow(false);
}

int RunMonitor(Monitor& m) {
  StartMonitor(m);
  while (RunPass(m)) {
  }
  ShutDownMonitor(m);
  return 0;
}

}  // namespace dralvo
