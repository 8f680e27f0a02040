// Fake devices on one scripted timeline, for tests of the loop and the screens. Time is in
// milliseconds; serial bytes, keys and mouse changes become visible at their scheduled time.
// The waits serve the frame source as the terminal's do: at every time a byte arrives or
// the source has something due, except while the process is scripted as stopped.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/line_frame_source.h"
#include "core/monitor.h"

namespace dralvo::testing {

struct MouseState {
  int column = 80, row = 1;  // outside every hint region
  std::uint16_t buttons = 0;
};

struct FakeWorld {
  // The wall clock (ms since the epoch) at time 0; time_at_zero is its local time of day.
  static constexpr std::int64_t kWallAtZero = 1700000000000;

  unsigned long now = 0;
  TimeOfDay time_at_zero{12, 0, 0, 0};
  // How far the wall clock was stepped (NTP at a boot, a hand set): the monotonic clock
  // and `now` go on as before.
  std::int64_t wall_step_ms = 0;
  std::deque<std::pair<unsigned long, std::uint8_t>> serial;
  bool line_lost = false;  // the line has no descriptor (unplugged)
  std::deque<std::pair<unsigned long, SerialLineEvent>> line_events;  // the line's own events
  // Spans [from, to) in which the process is stopped: the line is not looked at.
  std::vector<std::pair<unsigned long, unsigned long>> stops;
  FrameSource* source = nullptr;  // served by the waits
  unsigned long services = 0;     // Service calls
  // Set while the source is served for its deadline at the very time a byte arrives: the
  // look at the line comes first, so a gap of 201 ms ends a frame.
  bool looking_before_arrivals = false;
  std::deque<std::pair<unsigned long, std::uint8_t>> keys;
  std::deque<std::pair<unsigned long, MouseState>> mouse_changes;
  MouseState mouse;
  int press_column = 0, press_row = 0;  // no press yet
  std::vector<bool> shows;              // MouseShow calls, in order
  std::vector<std::string> opened;      // "SerialOpen base lc", "SerialSetDivisor d"
  unsigned long waits = 0;              // WaitMs and WaitForInput calls

  // Schedules bytes one after another from `at`, `gap` ms apart (1 ms: about 9600 baud);
  // with gap 0 they arrive as one chunk. Returns the time of the last one.
  unsigned long SendSerial(unsigned long at, std::string_view bytes, unsigned long gap = 1) {
    unsigned long last = at;
    for (char c : bytes) {
      serial.emplace_back(at, static_cast<std::uint8_t>(c));
      last = at;
      at += gap;
    }
    std::stable_sort(serial.begin(), serial.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return last;
  }
  void Stop(unsigned long from, unsigned long to) { stops.emplace_back(from, to); }
  void PressKeys(unsigned long at, std::string_view bytes) {
    for (char c : bytes) keys.emplace_back(at, static_cast<std::uint8_t>(c));
  }
  void MoveMouse(unsigned long at, int column, int row, std::uint16_t buttons) {
    mouse_changes.emplace_back(at, MouseState{column, row, buttons});
  }
  // A left click: press at `at`, release at `at + held`.
  void Click(unsigned long at, int column, int row, unsigned long held = 5) {
    MoveMouse(at, column, row, 1);
    MoveMouse(at + held, column, row, 0);
  }

  void ApplyMouse() {
    while (!mouse_changes.empty() && mouse_changes.front().first <= now) {
      const MouseState next = mouse_changes.front().second;
      mouse_changes.pop_front();
      if ((next.buttons & 1) && !(mouse.buttons & 1)) {
        press_column = next.column;
        press_row = next.row;
      }
      mouse = next;
    }
  }
  unsigned long NextInput() const {
    unsigned long t = ~0ul;
    if (!keys.empty()) t = std::min(t, keys.front().first);
    if (!mouse_changes.empty()) t = std::min(t, mouse_changes.front().first);
    return t;
  }
  bool InputWaiting() const { return NextInput() <= now; }
  // The time of day's next whole second.
  unsigned long NextSecond() const { return now + 1000 - (time_at_zero.hundredths * 10ul + now) % 1000; }

  // When the frame source next has something to do, moved past a stop; none when nothing.
  std::optional<unsigned long> NextService() {
    if (source == nullptr) return std::nullopt;
    std::optional<unsigned long> t;
    // A byte wakes the wait only while the source offers its descriptor to poll.
    if (!serial.empty() && !line_lost && source->WaitFd() >= 0)
      t = std::max(serial.front().first, now);
    looking_before_arrivals = false;
    if (const auto due = source->ServiceDeadlineNs()) {
      const unsigned long ms = std::max<unsigned long>(now, static_cast<unsigned long>((*due + 999999) / 1000000));
      looking_before_arrivals = t && ms == *t;
      if (!t || ms <= *t) t = ms;
    }
    for (const auto& [from, to] : stops)
      if (t && *t >= from && *t < to) {
        t = to;
        looking_before_arrivals = false;  // late: what waited is read first
      }
    return t;
  }
  // Time runs to `until`, the source served on the way; with `first_only`, time stops at
  // the first service that leaves news. True when the source was served.
  bool RunTo(unsigned long until, bool first_only = false) {
    bool served = false;
    while (const auto at = NextService()) {
      if (*at > until) break;
      now = *at;
      ApplyMouse();
      const std::size_t waiting = serial.size();
      const auto due = source->ServiceDeadlineNs();
      source->Service(now * 1000000ull);
      looking_before_arrivals = false;
      ++services;
      served = true;
      // As the terminal's wait: bytes read into an open frame are no news for the loop.
      if (first_only && source->HasNews()) return true;
      // A source that took nothing and moved nothing would be served here for ever.
      if (serial.size() == waiting && source->ServiceDeadlineNs() == due) break;
    }
    if (until > now) now = until;
    ApplyMouse();
    return served;
  }
  void Advance(unsigned long ms) { RunTo(now + ms); }
};

class FakeKeyboard : public Keyboard {
 public:
  explicit FakeKeyboard(FakeWorld& w) : w_(w) {}
  bool KeyWaiting() override { return !w_.keys.empty() && w_.keys.front().first <= w_.now; }
  std::uint8_t ReadKeyByte() override {
    if (w_.keys.empty()) throw std::logic_error("ReadKeyByte with no key scripted");
    if (w_.keys.front().first > w_.now) w_.RunTo(w_.keys.front().first);
    const std::uint8_t b = w_.keys.front().second;
    w_.keys.pop_front();
    return b;
  }
 private:
  FakeWorld& w_;
};

class FakeMouse : public Mouse {
 public:
  explicit FakeMouse(FakeWorld& w) : w_(w) {}
  void MouseShow(bool visible) override { w_.shows.push_back(visible); }
  int MouseColumn() override { w_.ApplyMouse(); return w_.mouse.column; }
  int MouseRow() override { w_.ApplyMouse(); return w_.mouse.row; }
  int MousePressColumn() override { w_.ApplyMouse(); return w_.press_column; }
  int MousePressRow() override { w_.ApplyMouse(); return w_.press_row; }
  std::uint16_t MouseButtons() override { w_.ApplyMouse(); return w_.mouse.buttons; }
  void WaitForMouseChange() override {
    if (w_.mouse_changes.empty()) throw std::logic_error("waiting for a mouse change never scripted");
    w_.RunTo(std::max(w_.mouse_changes.front().first, w_.now));
  }
 private:
  FakeWorld& w_;
};

class FakeSerial : public SerialLine {
 public:
  explicit FakeSerial(FakeWorld& w) : w_(w) {}
  void SerialOpen(std::uint16_t base, std::uint8_t lc) override {
    w_.opened.push_back("SerialOpen " + std::to_string(base) + " " + std::to_string(lc));
    while (!w_.serial.empty() && w_.serial.front().first <= w_.now) w_.serial.pop_front();
    open_ = true;
  }
  void SerialSetDivisor(std::uint16_t d) override {
    w_.opened.push_back("SerialSetDivisor " + std::to_string(d));
  }
  // A byte has arrived by now and waits.
  bool DataReady() const {
    if (w_.line_lost || w_.serial.empty()) return false;
    const unsigned long at = w_.serial.front().first;
    return at < w_.now || (at == w_.now && !w_.looking_before_arrivals);
  }
  // Everything that has arrived by now, as one chunk.
  std::size_t SerialReadAvailable(std::string& into) override {
    std::size_t count = 0;
    for (; DataReady(); ++count) {
      into.push_back(static_cast<char>(w_.serial.front().second));
      w_.serial.pop_front();
    }
    return count;
  }
  int WaitFd() const override { return open_ && !w_.line_lost ? kFakeFd : -1; }
  // SendSerial's bytes come a millisecond apart at the closest.
  std::uint64_t CharacterTimeNs() const override { return 1'000'000; }
  std::optional<SerialLineEvent> TakeLineEvent() override {
    if (w_.line_events.empty() || w_.line_events.front().first > w_.now) return std::nullopt;
    SerialLineEvent e = std::move(w_.line_events.front().second);
    w_.line_events.pop_front();
    return e;
  }

 private:
  static constexpr int kFakeFd = 1000;  // never polled: the fake waits serve the source
  FakeWorld& w_;
  bool open_ = false;
};

// The world's time as the line source's clocks.
class FakeSourceClock : public SourceClock {
 public:
  explicit FakeSourceClock(FakeWorld& w) : w_(w) {}
  std::uint64_t MonotonicNs() override { return w_.now * 1000000ull; }
  std::int64_t WallNs() override {
    return (FakeWorld::kWallAtZero + static_cast<std::int64_t>(w_.now) + w_.wall_step_ms) * 1000000;
  }
  TimeOfDay LocalTime(std::int64_t wall_ms) override {
    const TimeOfDay& z = w_.time_at_zero;
    const long long ms = ((z.hour * 60ll + z.minute) * 60ll + z.second) * 1000ll + z.hundredths * 10ll +
                         (wall_ms - FakeWorld::kWallAtZero);
    const long long day = 24ll * 3600 * 1000;
    const long long t = (ms % day + day) % day;
    return TimeOfDay{static_cast<std::uint16_t>(t / 3600000), static_cast<std::uint16_t>(t / 60000 % 60),
                     static_cast<std::uint16_t>(t / 1000 % 60), static_cast<std::uint16_t>(t / 10 % 100)};
  }

 private:
  FakeWorld& w_;
};

class FakeClock : public Clock {
 public:
  explicit FakeClock(FakeWorld& w) : w_(w) {}
  TimeOfDay ReadClock() override {
    const TimeOfDay& z = w_.time_at_zero;
    unsigned long cs = ((z.hour * 60ul + z.minute) * 60ul + z.second) * 100ul + z.hundredths + w_.now / 10;
    cs %= 24ul * 3600ul * 100ul;
    return TimeOfDay{static_cast<std::uint16_t>(cs / 360000), static_cast<std::uint16_t>(cs / 6000 % 60),
                     static_cast<std::uint16_t>(cs / 100 % 60), static_cast<std::uint16_t>(cs % 100)};
  }
  void WaitMs(unsigned ms) override { ++w_.waits; w_.Advance(ms); }
  void WaitForInput(WakeOn on) override {
    ++w_.waits;
    if (w_.InputWaiting()) return;
    const unsigned long end = std::min(w_.NextInput(), w_.NextSecond());
    if (on == WakeOn::AnyInput && w_.RunTo(end, true)) return;
    w_.RunTo(end);
  }
 private:
  FakeWorld& w_;
};

// A fresh monitor on fake devices.
struct FakeMonitor {
  FakeWorld world;
  TextConsole console;
  FakeKeyboard keyboard{world};
  FakeMouse mouse{world};
  FakeSerial serial{world};
  FakeClock clock{world};
  FakeSourceClock source_clock{world};
  LineFrameSource frames{serial, source_clock};
  Monitor monitor{Devices{console, keyboard, mouse, serial, clock, frames}, Settings{},
                  source_clock};

  FakeMonitor() { world.source = &frames; }
  FakeMonitor(const FakeMonitor&) = delete;
  FakeMonitor& operator=(const FakeMonitor&) = delete;

  // Runs passes until `until` ms have passed or the loop ends; false when it ended.
  bool RunUntil(unsigned long until) {
    while (world.now < until)
      if (!RunPass(monitor)) return false;
    return true;
  }
};

// The text of a row, columns `from` to `to`, as code page 437 bytes.
inline std::string RowText(const TextConsole& con, int row, int from = 1, int to = kColumns) {
  std::string s;
  for (int x = from; x <= to; ++x) s.push_back(static_cast<char>(con.At(x, row).ch));
  return s;
}

}  // namespace dralvo::testing
