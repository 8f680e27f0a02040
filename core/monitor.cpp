#include "core/monitor.h"

#include <algorithm>

#include "base/posix.h"
#include "core/frame_display.h"
#include "devices/ports.h"
#include "protocol/catalogue.h"
#include "protocol/text.h"
#include "screens/clock_display.h"
#include "screens/help_screen.h"
#include "screens/hints.h"
#include "screens/layout.h"
#include "screens/log_window.h"
#include "screens/main_screen.h"
#include "screens/palette.h"
#include "screens/trend_screen.h"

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

// Where the main screen is drawn: the terminal's console, or its own while the trend
// screen covers that.
TextConsole& MainScreen(Monitor& m) { return m.trend_slot ? m.main_screen : m.dev.console; }

std::int64_t WallMs(Monitor& m) { return m.source_clock.WallNs() / 1'000'000; }

// The recording's own news of a pass (stopped, again) to the log, and the history's.
void ShowNews(Monitor& m) {
  if (m.recorder) {
    for (std::string event; !(event = m.recorder->TakeEvent()).empty();)
      AddLogLine(MainScreen(m), m.NextLogRow, event);
  }
  if (m.history) {
    for (std::string note; !(note = m.history->TakeNote()).empty();) {
      AddLogLine(MainScreen(m), m.NextLogRow, note);
      if (m.recorder) m.recorder->Note(note);
    }
  }
}

// The farm state's events so far to the log and into the recording, in the log's words,
// each where it happened among the frames' own lines; true when one rings the bell.
bool TellEvents(Monitor& m) {
  bool bell = false;
  for (const FarmEvent& event : m.state.TakeEvents()) {
    bell = bell || event.bell;
    if (m.history) m.history->OnEvent(event);
    const std::string note = LogWords(event, m.source_clock);
    if (note.empty()) continue;
    AddLogLine(MainScreen(m), m.NextLogRow, note);
    if (m.recorder) m.recorder->Note(note);
  }
  return bell;
}

// True when an alarm still calls (unacknowledged, not shelved) bell_repeat_s after the
// bell last rang; the repeat counts from when one began to call.
bool BellAgain(Monitor& m) {
  if (!m.state.Calling()) {
    m.last_bell_ns.reset();
    return false;
  }
  const std::uint64_t now = m.source_clock.MonotonicNs();
  if (!m.last_bell_ns) m.last_bell_ns = now;
  const int repeat_s = m.state.settings().bell_repeat_s;
  return repeat_s > 0 &&
         now - *m.last_bell_ns >= static_cast<std::uint64_t>(repeat_s) * 1000000000ull;
}

// The far end's acknowledgements and shelvings (a bridge's) into the farm state.
void TakeAlarmNews(Monitor& m) {
  while (const std::optional<AlarmNews> news = m.dev.frames.TakeAlarmNews()) {
    const std::optional<AlarmKind> kind = AlarmKindOfName(news->kind);
    if (!kind) continue;
    switch (news->what) {
      case AlarmNews::What::kAcknowledged:
        m.state.AcknowledgedElsewhere(*kind, news->channel, news->since_ms, news->by,
                                      news->time_ms);
        break;
      case AlarmNews::What::kShelved:
        m.state.ShelvedElsewhere(*kind, news->channel, Shelf{news->until_ms, news->by});
        break;
      case AlarmNews::What::kUnshelved:
        m.state.ShelvedElsewhere(*kind, news->channel, std::nullopt);
        break;
    }
  }
}

// A click on an alarm's value cell acknowledges it: at the far end where the source has one
// (which tells it back), else here, by the user's login name.
void AcknowledgeClicked(Monitor& m) {
  Mouse& mouse = m.dev.mouse;
  if ((mouse.MouseButtons() & 1u) == 0) return;
  const int column = mouse.MousePressColumn(), row = mouse.MousePressRow();
  const AlarmEntry* entry = AlarmAt(m.state, column, row);
  if (!entry) return;
  const auto x = static_cast<std::uint8_t>(column), y = static_cast<std::uint8_t>(row);
  if (!MouseClickIn(mouse, 1, x, y, x, y)) return;
  const AlarmKind kind = entry->alarm.kind;
  const int channel = entry->alarm.channel;
  if (m.dev.frames.Acknowledge(AlarmKindName(kind), channel)) return;
  m.state.Acknowledge(kind, channel, LoginName());
}

// The hint over an alarm's cell: what it is, and what to do or who is on it.
std::optional<std::string> AlarmHint(Monitor& m, std::string_view description, int column,
                                     int row) {
  const AlarmEntry* entry = AlarmAt(m.state, column, row);
  if (!entry) return std::nullopt;
  if (entry->shelf) {
    return TimedHint(description,
                     ShelvedWords(m.source_clock, entry->shelf->until_ms, entry->shelf->by));
  }
  switch (entry->state) {
    case AlarmState::kUnacknowledged: return TimedHint(description, "click to acknowledge");
    case AlarmState::kAcknowledged:
      return TimedHint(description, "acknowledged by " + Printable(entry->acknowledged_by));
    case AlarmState::kClearedUnacknowledged: break;
  }
  return TimedHint(description, "cleared, not acknowledged: click to acknowledge");
}

// The farm state's news at the end of a pass: staleness checked (the clock ticks every
// second, so a quiet line costs no extra wake-up), its events told, one bell for the new
// alarms of the pass, and the looks of the slots that changed.
void ShowState(Monitor& m, bool bell) {
  m.state.Check(m.dev.frames.CanDeliver());
  bell = TellEvents(m) || bell;
  // The bell on the terminal's console, whichever screen it shows.
  bell = BellAgain(m) || bell;
  if (bell) m.last_bell_ns = m.source_clock.MonotonicNs();
  if (bell && m.state.settings().bell) m.dev.console.WriteChar('\a');
  ShowValueLooks(MainScreen(m), m.state, m.state.TakeChangedSlots());
  if (m.history) m.history->OnPass(m.state, WallMs(m));
}

// The hint over a value tells when its frame came; elsewhere it is the label's.
void ShowHintAt(Monitor& m, int column, int row) {
  const std::optional<ValueUnder> value = ValueAt(column, row);
  if (value && m.state.Heard(value->slot)) {
    if (const std::optional<std::string> hint = AlarmHint(m, value->description, column, row)) {
      ShowHintText(m.dev.console, *hint);
      return;
    }
    ShowHintText(m.dev.console, TimedHint(value->description, m.state.WhenCame(value->slot)));
  } else {
    ShowHint(m.dev.console, column, row);
  }
}

// The limits of a room's phase as the trend draws them, by the catalogue's keys of the
// values they are on (the fields whose alarms they raise).
std::vector<TrendLimits> TrendLimitsOf(const Monitor& m, int slot, std::string_view& phase) {
  std::vector<TrendLimits> lines;
  const SlotState& s = m.state.Slot(slot);
  if (!s.heard || !s.frame.channel || !s.frame.channel->operation_mode) return lines;
  const std::uint8_t mode = *s.frame.channel->operation_mode;
  const ClimateLimits* limits = m.state.settings().LimitsFor(slot, mode);
  if (!limits) return lines;
  phase = OperationModeWord(mode);
  const auto add = [&](const std::optional<Limits>& l, AlarmKind raised) {
    if (!l) return;
    for (const Field& field : FieldsOf(GroupOfSlot(slot))) {
      if (std::find(field.alarms.begin(), field.alarms.end(), AlarmKindName(raised)) !=
          field.alarms.end()) {
        lines.push_back({field.key, l->low, l->high});
      }
    }
  };
  add(limits->temperature, AlarmKind::kTemperatureHigh);
  add(limits->humidity, AlarmKind::kHumidityHigh);
  return lines;
}

void DrawTrend(Monitor& m, int slot) {
  TrendView view;
  view.slot = slot;
  std::optional<Trend> day;
  std::string why = std::string(kNoHistoryText);
  if (m.history) day = m.history->DayOf(slot, WallMs(m), why);
  if (day) view.trend = &*day;
  view.absent = why;
  view.limits = TrendLimitsOf(m, slot, view.phase);
  // A day that carries its limits (the bridge's, on a broker) is drawn with them: they are
  // the ones its alarms were raised by, where this monitor's settings may differ.
  if (day && !day->limits.empty()) {
    view.limits.clear();
    for (const TrendLimit& l : day->limits) view.limits.push_back({l.key, l.low, l.high});
    const SlotState& s = m.state.Slot(slot);
    if (s.heard && s.frame.channel && s.frame.channel->operation_mode) {
      view.phase = OperationModeWord(*s.frame.channel->operation_mode);
    }
  }
  DrawTrendScreen(m.dev.console, view);
  m.trend_step = WallMs(m) / kTrendStepMs;
}

// The channel whose number ("#3") a click lay on, in either CH row.
std::optional<int> ClickedChannel(Mouse& mouse) {
  for (int n = 0; n <= kLastRoom; ++n) {
    for (const int row : layout::kChannelHeaderRows) {
      const layout::Rect r = layout::ChannelNumberField(n, row);
      const auto cell = [](int v) { return static_cast<std::uint8_t>(v); };
      if (MouseClickIn(mouse, 1, cell(r.x1), cell(r.y1), cell(r.x2), cell(r.y2))) return n;
    }
  }
  return std::nullopt;
}

// A pass's input while the trend is open: one key (an extended key's second byte), ESC
// closing it and every other key doing nothing, or a click on "ESC Close".
bool TrendClosed(Monitor& m) {
  Devices& d = m.dev;
  bool close = false;
  if (d.keyboard.KeyWaiting()) {
    std::uint8_t key = d.keyboard.ReadKeyByte();
    if (key == 0) key = d.keyboard.ReadKeyByte();
    close = key == kKeyExit;
  }
  const layout::Rect& r = layout::kTrendCloseField;
  if (MouseClickIn(d.mouse, 1, r.x1, r.y1, r.x2, r.y2)) close = true;
  return close;
}

}  // namespace

void OpenTrend(Monitor& m, int slot) {
  // The pointer is hidden while the screen is copied, so its drawing is not kept with it.
  m.dev.mouse.MouseShow(false);
  m.main_screen = m.dev.console;
  m.trend_slot = slot;
  DrawTrend(m, slot);
  m.dev.mouse.MouseShow(true);
}

void CloseTrend(Monitor& m) {
  if (!m.trend_slot) return;
  const TextConsole& main = m.main_screen;
  TextConsole& con = m.dev.console;
  m.dev.mouse.MouseShow(false);
  con.SetCells(main.Cells());
  con.SetWindow(main.WindowLeft(), main.WindowTop(), main.WindowRight(), main.WindowBottom());
  con.MoveCursor(main.CursorColumn(), main.CursorRow());
  con.SetForeground(main.Foreground());
  con.SetBackground(main.Background());
  con.SetCursorVisible(main.CursorVisible());
  m.trend_slot.reset();
  m.dev.mouse.MouseShow(true);
}

void HandleFrame(Monitor& m, const Frame& frame, const FrameArrival& arrival) {
  // Kept before it is drawn, so a frame that upsets the screen is on record.
  if (m.recorder) m.recorder->Record(frame);
  ShowFrame(MainScreen(m), m.NextLogRow, frame);
  m.state.OnFrame(frame, arrival);
  if (m.history) m.history->OnFrame(frame);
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
  if (m.trend_slot) {
    m.KeyCode = kNoKey;
    if (TrendClosed(m)) {
      CloseTrend(m);
    } else if (WallMs(m) / kTrendStepMs != m.trend_step) {
      DrawTrend(m, *m.trend_slot);  // the day moved on by a step
    }
  } else {
    TakeKeyCode(m);
    if (m.KeyCode == kNoKey) AcknowledgeClicked(m);
    if (m.KeyCode == kKeyHelp) {
      ShowHelp(d, m.LastShownTime, m.SavedScreen);
      // The main screen came back as it was when the help opened, its clock included.
      m.LastShownTime.reset();
    } else if (m.KeyCode != kKeyExit) {
      if (const std::optional<int> slot = ClickedChannel(d.mouse)) OpenTrend(m, *slot);
    }
  }

  // What the source completed meanwhile (while a click was held, the help was open, or the
  // loop waited), each frame through its own handler, oldest first; then the news.
  // Each decoded once, here. The source's own events (line lost and back, no frame for
  // long) join the farm state's, in the order the source gives them.
  bool framed = false;
  bool bell = false;
  for (;;) {
    if (std::optional<ReceivedFrame> frame = d.frames.TakeFrame()) {
      const FrameArrival arrival = ArrivalOf(*frame);
      HandleFrame(m, DecodeFrame(std::move(frame->bytes), frame->arrival_ms), arrival);
      framed = true;
    } else if (std::string note = d.frames.TakeEvent(); !note.empty()) {
      m.state.OnSourceNote(std::move(note));
    } else {
      break;
    }
    bell = TellEvents(m) || bell;
  }
  TakeAlarmNews(m);
  // A pass without a frame still gives a stopped recording its chance to try again.
  if (!framed && m.recorder) m.recorder->Retry();
  ShowState(m, bell);
  ShowNews(m);
  // Every pass follows an input, a frame end or a new second: the clock and the hint are
  // current after each.
  UpdateClock(MainScreen(m), d.clock, m.LastShownTime);
  if (!m.trend_slot) {
    const int column = d.mouse.MouseColumn();
    const int row = d.mouse.MouseRow();
    ShowHintAt(m, column, row);
  }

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
