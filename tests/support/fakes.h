// Fake devices on one scripted timeline, for tests of the loop and the screens. Time is in
// milliseconds; serial bytes, keys and mouse changes become visible at their scheduled time.
#pragma once

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/monitor.h"

namespace dralvo::testing {

struct MouseState {
  int column = 80, row = 1;  // outside every hint region
  std::uint16_t buttons = 0;
};

struct FakeWorld {
  unsigned long now = 0;
  TimeOfDay time_at_zero{12, 0, 0, 0};
  std::deque<std::pair<unsigned long, std::uint8_t>> serial;
  std::deque<std::pair<unsigned long, std::uint8_t>> keys;
  std::deque<std::pair<unsigned long, MouseState>> mouse_changes;
  MouseState mouse;
  int press_column = 0, press_row = 0;  // no press yet
  std::vector<bool> shows;              // MouseShow calls, in order
  std::vector<std::string> opened;      // "SerialOpen base lc", "SerialSetDivisor d"
  unsigned long waits = 0;              // WaitMs and WaitForInput calls

  // Schedules bytes one after another from `at`, `gap` ms apart.
  void SendSerial(unsigned long at, std::string_view bytes, unsigned long gap = 1) {
    for (char c : bytes) { serial.emplace_back(at, static_cast<std::uint8_t>(c)); at += gap; }
  }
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
  unsigned long NextEvent() const {
    unsigned long t = ~0ul;
    if (!serial.empty()) t = std::min(t, serial.front().first);
    if (!keys.empty()) t = std::min(t, keys.front().first);
    if (!mouse_changes.empty()) t = std::min(t, mouse_changes.front().first);
    return t;
  }
  void Advance(unsigned long ms) { now += ms; ApplyMouse(); }
};

class FakeKeyboard : public Keyboard {
 public:
  explicit FakeKeyboard(FakeWorld& w) : w_(w) {}
  bool KeyWaiting() override { return !w_.keys.empty() && w_.keys.front().first <= w_.now; }
  std::uint8_t ReadKeyByte() override {
    if (w_.keys.empty()) throw std::logic_error("ReadKeyByte with no key scripted");
    if (w_.keys.front().first > w_.now) w_.Advance(w_.keys.front().first - w_.now);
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
    w_.Advance(w_.mouse_changes.front().first > w_.now ? w_.mouse_changes.front().first - w_.now : 0);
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
  }
  void SerialSetDivisor(std::uint16_t d) override {
    w_.opened.push_back("SerialSetDivisor " + std::to_string(d));
  }
  bool SerialDataReady() override { return !w_.serial.empty() && w_.serial.front().first <= w_.now; }
  std::uint8_t SerialReadByte() override {
    const std::uint8_t b = w_.serial.front().second;
    w_.serial.pop_front();
    return b;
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
  unsigned WaitForInput(unsigned ms) override {
    ++w_.waits;
    const unsigned long next = w_.NextEvent();
    unsigned waited = ms;
    if (next <= w_.now) waited = 0;
    else if (next - w_.now < ms) waited = static_cast<unsigned>(next - w_.now);
    w_.Advance(waited);
    return waited;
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
  Monitor monitor{Devices{console, keyboard, mouse, serial, clock}};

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
