// Hostile serial input through the whole frame path: the line source's framing by silence,
// the control loop, the three handlers, the cell buffer and the renderer. The input is a
// script of bursts, silences and stops of the process (see Schedule). After every pass:
//   - every cell outside the cells the handlers own equals the main screen as drawn at
//     start, and every cell keeps the colours the main screen gave it;
//   - the cursor stays hidden;
//   - what the renderer sends for the buffer holds no control byte except the escape
//     sequences it emits itself (CSI, charset designation, SO/SI of a terminfo terminal),
//     no C1 control (raw 0x80-0x9F, or U+0080-U+009F in UTF-8), and valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <algorithm>

#include "core/line_frame_source.h"
#include "core/monitor.h"
#include "devices/clock.h"
#include "devices/keyboard.h"
#include "devices/mouse.h"
#include "devices/serial.h"
#include "screens/main_screen.h"
#include "screens/palette.h"
#include "terminal/renderer.h"

// The checks themselves are not what the fuzzer should learn from, and their loops over
// all 2000 cells would otherwise cost most of its time.
#define DRALVO_NO_COVERAGE __attribute__((no_sanitize("coverage")))

namespace dralvo {
namespace {

using Mask = std::array<bool, kColumns * kRows>;

void Own(Mask& mask, int x1, int y1, int x2, int y2) {
  for (int y = y1; y <= y2; ++y)
    for (int x = x1; x <= x2; ++x) mask[(y - 1) * kColumns + (x - 1)] = true;
}

// The cells that frames, the log, the clock and the hints may write.
Mask OwnedCells() {
  Mask mask{};
  // External channel, column 8: the temperature "255 °C " reaches column 14; row 4 has
  // no field; the override texts are five characters.
  Own(mask, 8, 3, 14, 3);
  Own(mask, 8, 5, 8, 10);
  Own(mask, 8, 13, 12, 15);
  for (int n = 1; n <= 8; ++n) {
    const int c = 7 * n + 17;
    Own(mask, c, 3, c + 5, 3);  // "255 °C"
    Own(mask, c, 4, c + 3, 4);  // "255%"
    Own(mask, c, 5, c, 10);
    Own(mask, c, 13, c + 4, 15);
  }
  // Consumption windows and the flow text ("-100.00 l/min" ends in column 79).
  Own(mask, 9, 17, 21, 18);
  Own(mask, 30, 17, 41, 18);
  Own(mask, 46, 17, 61, 18);
  Own(mask, 67, 17, 79, 17);
  Own(mask, 3, 20, 78, 23);  // log window
  Own(mask, 71, 1, 72, 1);   // clock digits
  Own(mask, 74, 1, 75, 1);
  Own(mask, 77, 1, 78, 1);
  Own(mask, 30, 25, 80, 25);  // hint area
  return mask;
}

[[noreturn]] void Fail(const char* what, int x, int y) {
  std::fprintf(stderr, "invariant broken: %s at column %d row %d\n", what, x, y);
  std::abort();
}

TerminalCaps TerminfoLikeCaps() {
  // A screen/tmux-like terminal: eight colours, line drawing by SO/SI, its own strings.
  TerminalCaps caps = AnsiCaps(GlyphMode::AsciiWithLineDrawing, false);
  caps.enter_line_drawing = "\x0e";
  caps.exit_line_drawing = "\x0f";
  caps.last_cell_scrolls = true;
  return caps;
}

// Every byte below 0x20 and 0x7F is ESC opening a sequence of the renderer's own forms,
// or SO/SI where `shift_ok`; bytes from 0x80 form valid UTF-8 without C1 controls
// (`utf8`) or do not occur at all.
DRALVO_NO_COVERAGE void CheckOutput(std::string_view out, bool utf8, bool shift_ok) {
  for (std::size_t i = 0; i < out.size();) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (b == 0x1B) {
      if (i + 2 < out.size() && out[i + 1] == '(' && (out[i + 2] == '0' || out[i + 2] == 'B')) {
        i += 3;
        continue;
      }
      if (i + 1 >= out.size() || out[i + 1] != '[') Fail("ESC outside a CSI", int(i), 0);
      std::size_t j = i + 2;
      while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';' || out[j] == '?')) ++j;
      if (j >= out.size() || !(out[j] >= '@' && out[j] <= '~')) Fail("unterminated CSI", int(i), 0);
      i = j + 1;
    } else if (b == 0x0E || b == 0x0F) {
      if (!shift_ok) Fail("SO/SI from a terminal without them", int(i), 0);
      ++i;
    } else if (b < 0x20 || b == 0x7F) {
      Fail("control byte in the output", b, int(i));
    } else if (b < 0x80) {
      ++i;
    } else {
      if (!utf8) Fail("8-bit byte on an ASCII terminal", b, int(i));
      int length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
      if (length == 0 || i + length > out.size()) Fail("bad UTF-8 lead", b, int(i));
      std::uint32_t cp = b & (0x7F >> length);
      for (int k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(out[i + k]);
        if ((c & 0xC0) != 0x80) Fail("bad UTF-8 continuation", c, int(i));
        cp = (cp << 6) | (c & 0x3F);
      }
      if (cp >= 0x80 && cp <= 0x9F) Fail("C1 control in UTF-8", int(cp), int(i));
      i += length;
    }
  }
}

// A value cell of the section's white on blue may show the stale and alarm forms.
DRALVO_NO_COVERAGE bool IsValueForm(std::uint8_t drawn, std::uint8_t shown) {
  using namespace palette;
  if (drawn != MakeAttr(kScreenForeground, kScreenBackground)) return false;
  // Stale, an alarm acknowledged, an alarm nobody has acknowledged yet, a stale alarm (which
  // blinks on while nobody has acknowledged it).
  const auto stale_alarm = MakeAttr(kStaleAlarmForeground, kStaleBackground);
  return shown == MakeAttr(kStaleForeground, kStaleBackground) ||
         shown == MakeAttr(kScreenForeground, kAlarmBackground) ||
         shown == (MakeAttr(kUnacknowledgedForeground, kAlarmBackground) | kBlinkBit) ||
         shown == stale_alarm || shown == (stale_alarm | kBlinkBit);
}

struct Checker {
  Checker() : owned(OwnedCells()) { DrawScreen(reference, 1); }

  DRALVO_NO_COVERAGE void Check(const TextConsole& con, bool final = false) {
    if (con.CursorVisible()) Fail("cursor shown", 0, 0);
    // Unchanged since the last check: nothing new to see.
    const Cell* got = con.Cells().data();
    if (checked && !final && std::memcmp(got, last_checked.data(), sizeof(ScreenBuffer)) == 0) return;
    std::memcpy(last_checked.data(), got, sizeof(ScreenBuffer));
    const Cell* want = reference.Cells().data();
    for (int i = 0; i < kColumns * kRows; ++i) {
      const int x = i % kColumns + 1, y = i / kColumns + 1;
      if (got[i].attr != want[i].attr && !(owned[i] && IsValueForm(want[i].attr, got[i].attr)))
        Fail("colours changed", x, y);
      if (!owned[i] && got[i].ch != want[i].ch) Fail("frame cell written", x, y);
    }
    // Rendering costs most: every fourth change, and the last, each terminal rendering
    // what changed since its last turn.
    if (!checked || final || (++turn & 3) == 0)
      CheckOutput(RenderConsole(con, utf8_caps, utf8_shown), true, false);
    if (!checked || final || (turn & 3) == 2)
      CheckOutput(RenderConsole(con, ascii_caps, ascii_shown), false, true);
    checked = true;
  }

  TextConsole reference;
  Mask owned;
  TerminalCaps utf8_caps = AnsiCaps(GlyphMode::Utf8, true);
  TerminalCaps ascii_caps = TerminfoLikeCaps();
  ShownScreen utf8_shown, ascii_shown;
  bool checked = false;
  unsigned turn = 0;
  ScreenBuffer last_checked{};
};

// The script, one operation byte after another; its top two bits say what it is:
//   00 a burst of (low six bits + 1) bytes taken from the input, 1 ms apart
//   01 "CH" then (low six bits) bytes from the input
//   10 "SP" then (low six bits) bytes from the input
//   11 a silence: the next byte comes kSilences[low four bits] ms after the one before;
//      with bit 5 set instead, the process stops for that long from the last byte on,
//      while the line goes on
// Bytes of bursts that no silence separates run together into one frame.
// The devices of a run: the serial bytes of the script on a millisecond timeline, a
// keyboard without keys, a mouse resting in no hint region, a clock that the waits advance.
// Lean, and not instrumented: the fuzzer spends its time on the loop and the handlers.
struct Timeline {
  std::vector<std::pair<unsigned long, std::uint8_t>> serial;  // by time
  std::vector<std::pair<unsigned long, unsigned long>> stops;  // [from, to), by time
  std::size_t next = 0;
  unsigned long now = 0;
  FrameSource* source = nullptr;
  bool looking = false;  // served for a deadline that falls on a byte's arrival
};

class ScriptSerial final : public SerialLine {
 public:
  explicit ScriptSerial(Timeline& t) : t_(t) {}
  DRALVO_NO_COVERAGE void SerialOpen(std::uint16_t, std::uint8_t) override {}
  DRALVO_NO_COVERAGE void SerialSetDivisor(std::uint16_t) override {}
  // Every byte that has arrived by now, as one chunk.
  DRALVO_NO_COVERAGE std::size_t SerialReadAvailable(std::string& into) override {
    std::size_t count = 0;
    for (; t_.next < t_.serial.size(); ++count, ++t_.next) {
      const unsigned long at = t_.serial[t_.next].first;
      if (at > t_.now || (at == t_.now && t_.looking)) break;
      into.push_back(static_cast<char>(t_.serial[t_.next].second));
    }
    return count;
  }
  DRALVO_NO_COVERAGE int WaitFd() const override { return 1000; }  // open; never polled
 private:
  Timeline& t_;
};

class ScriptSourceClock final : public SourceClock {
 public:
  explicit ScriptSourceClock(Timeline& t) : t_(t) {}
  DRALVO_NO_COVERAGE std::uint64_t MonotonicNs() override { return t_.now * 1000000ull; }
  DRALVO_NO_COVERAGE std::int64_t WallNs() override { return static_cast<std::int64_t>(t_.now) * 1000000; }
  DRALVO_NO_COVERAGE TimeOfDay LocalTime(std::int64_t ms) override {
    const auto s = static_cast<unsigned long>(12 * 3600 + ms / 1000);
    return TimeOfDay{static_cast<std::uint16_t>(s / 3600 % 24), static_cast<std::uint16_t>(s / 60 % 60),
                     static_cast<std::uint16_t>(s % 60), 0};
  }
 private:
  Timeline& t_;
};

class NoKeys final : public Keyboard {
 public:
  DRALVO_NO_COVERAGE bool KeyWaiting() override { return false; }
  DRALVO_NO_COVERAGE std::uint8_t ReadKeyByte() override { std::abort(); }
};

class RestingMouse final : public Mouse {
 public:
  DRALVO_NO_COVERAGE void MouseShow(bool) override {}
  DRALVO_NO_COVERAGE int MouseColumn() override { return 80; }
  DRALVO_NO_COVERAGE int MouseRow() override { return 1; }
  DRALVO_NO_COVERAGE int MousePressColumn() override { return 0; }
  DRALVO_NO_COVERAGE int MousePressRow() override { return 0; }
  DRALVO_NO_COVERAGE std::uint16_t MouseButtons() override { return 0; }
  DRALVO_NO_COVERAGE void WaitForMouseChange() override { std::abort(); }
};

class ScriptClock final : public Clock {
 public:
  explicit ScriptClock(Timeline& t) : t_(t) {}
  DRALVO_NO_COVERAGE TimeOfDay ReadClock() override {
    const unsigned long s = 12 * 3600 + t_.now / 1000;
    return TimeOfDay{static_cast<std::uint16_t>(s / 3600 % 24), static_cast<std::uint16_t>(s / 60 % 60),
                     static_cast<std::uint16_t>(s % 60), static_cast<std::uint16_t>(t_.now / 10 % 100)};
  }
  DRALVO_NO_COVERAGE void WaitMs(unsigned ms) override { RunTo(t_.now + ms, false); }
  // As the terminal's waits: the source served when a byte arrives (while it is polled) or
  // its deadline comes (a look at the line before a byte of that same time; nothing while
  // stopped), until the source did something or the next second.
  DRALVO_NO_COVERAGE void WaitForInput(WakeOn on) override {
    RunTo(t_.now + 1000 - t_.now % 1000, on == WakeOn::AnyInput);
  }
 private:
  DRALVO_NO_COVERAGE void RunTo(unsigned long until, bool first_only) {
    for (;;) {
      std::optional<unsigned long> at;
      // A byte wakes the wait only while the source offers its descriptor to poll.
      if (t_.next < t_.serial.size() && t_.source->WaitFd() >= 0)
        at = std::max(t_.serial[t_.next].first, t_.now);
      t_.looking = false;
      if (const auto due = t_.source->ServiceDeadlineNs()) {
        const unsigned long ms = std::max<unsigned long>(t_.now, static_cast<unsigned long>((*due + 999999) / 1000000));
        // A look on time sees the line empty just before a byte of the same time arrives.
        t_.looking = at && ms == *at;
        if (!at || ms < *at) at = ms;
      }
      if (!at) break;
      for (const auto& [from, to] : t_.stops)
        if (*at >= from && *at < to) {
          at = to;
          t_.looking = false;  // late: what waited is read first
        }
      if (*at > until) break;
      t_.now = *at;
      t_.source->Service(t_.now * 1000000ull);
      t_.looking = false;
      if (first_only && t_.source->HasNews()) return;
    }
    t_.now = until;
  }
  Timeline& t_;
};

// Around the frame end: a frame ends once the line has been quiet for 201 ms.
constexpr unsigned kSilences[16] = {1, 2, 3, 50, 150, 199, 200, 201, 202, 203, 204, 210, 250, 300, 400, 500};

// Returns the time by which everything scheduled has arrived and every stop is over.
unsigned long Schedule(Timeline& timeline, const std::uint8_t* data, std::size_t size) {
  unsigned long at = 1;  // what arrives before the line is opened, at 0, is dropped
  unsigned long last = at;
  unsigned long over = at;
  for (std::size_t i = 0; i < size;) {
    const std::uint8_t op = data[i++];
    const unsigned low = op & 0x3F;
    std::string bytes;
    switch (op >> 6) {
      case 0: bytes.clear(); break;
      case 1: bytes = "CH"; break;
      case 2: bytes = "SP"; break;
      case 3:
        if (low & 0x20) {
          timeline.stops.emplace_back(last, last + kSilences[low & 0x0F]);
          over = std::max(over, last + kSilences[low & 0x0F]);
        } else {
          at = last + kSilences[low & 0x0F];
        }
        continue;
    }
    std::size_t take = (op >> 6) == 0 ? low + 1u : low;
    if (take > size - i) take = size - i;
    bytes.append(reinterpret_cast<const char*>(data + i), take);
    i += take;
    for (char c : bytes) {
      last = at;
      timeline.serial.emplace_back(at++, static_cast<std::uint8_t>(c));
    }
  }
  return std::max(at, over);
}

}  // namespace
}  // namespace dralvo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dralvo;
  static Checker* checker = new Checker;  // lives for the whole run
  checker->utf8_shown = ShownScreen{};
  checker->ascii_shown = ShownScreen{};
  checker->checked = false;
  if (size > 4096) size = 4096;

  Timeline timeline;
  TextConsole console;
  NoKeys keyboard;
  RestingMouse mouse;
  ScriptSerial serial(timeline);
  ScriptClock clock(timeline);
  ScriptSourceClock source_clock(timeline);
  LineFrameSource source(serial, source_clock);
  timeline.source = &source;
  Monitor m(Devices{console, keyboard, mouse, serial, clock, source});
  StartMonitor(m);
  // Long enough after the last byte and the last stop for the last frame to end, its last
  // byte read up to a pace late.
  const unsigned long end =
      Schedule(timeline, data, size) + IdleLimit + 5 + LineFrameSource::kReadPaceNs / 1000000;
  checker->Check(console);
  while (timeline.now < end) {
    if (!RunPass(m)) std::abort();  // no key comes: nothing may end the loop
    checker->Check(console);
  }
  if (!RunPass(m)) std::abort();  // shows what the last wait completed
  if (timeline.next != timeline.serial.size() || source.Collecting()) std::abort();
  checker->Check(console, true);
  return 0;
}
