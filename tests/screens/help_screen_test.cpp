#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "screens/clock_display.h"
#include "screens/help_screen.h"
#include "screens/log_window.h"
#include "screens/main_screen.h"
#include "support/fakes.h"

namespace dralvo {
namespace {

using testing::FakeMonitor;
using testing::RowText;

// A keyboard that records, at each look for a key (the start of a help-loop pass), the time
// and the screen, so the open help screen can be inspected.
class SnoopingKeyboard : public Keyboard {
 public:
  SnoopingKeyboard(Keyboard& inner, testing::FakeWorld& world, const TextConsole& con)
      : inner_(inner), world_(world), con_(con) {}
  bool KeyWaiting() override {
    // A loop that never waits would never see the scripted time arrive: fail, not hang.
    if (pass_times.size() > 100000) throw std::runtime_error("help loop spins without waiting");
    pass_times.push_back(world_.now);
    screens.push_back(con_.Cells());
    return inner_.KeyWaiting();
  }
  std::uint8_t ReadKeyByte() override { return inner_.ReadKeyByte(); }

  std::vector<unsigned long> pass_times;
  std::vector<ScreenBuffer> screens;

 private:
  Keyboard& inner_;
  testing::FakeWorld& world_;
  const TextConsole& con_;
};

// A fake monitor whose help loop is watched, with a main screen that has a log line, a
// clock and a hint on it, and loop state that the help screen must not touch.
struct HelpFixture {
  FakeMonitor f;
  SnoopingKeyboard keyboard{f.keyboard, f.world, f.console};
  Monitor m{Devices{f.console, keyboard, f.mouse, f.serial, f.clock, f.frames}};
  ScreenBuffer before{};

  HelpFixture() {
    f.world.time_at_zero = {8, 30, 0, 0};
    f.serial.SerialOpen(0x3F8, 3);  // the line the waits watch meanwhile
    DrawScreen(f.console, 1);
    AddLogLine(f.console, m.NextLogRow, "a log line");
    f.world.Advance(100);  // 08:30:00.10
    UpdateClock(f.console, f.clock, m.LastShownTime);
    f.console.MoveCursor(60, 25);
    f.console.WriteText("a hint");
    m.KeyCode = kKeyHelp;
    before = f.console.Cells();
  }

  void ExpectLoopStateUntouched() const {
    EXPECT_EQ(m.KeyCode, kKeyHelp);
    EXPECT_EQ(m.NextLogRow, 2);
  }
};

// The help screen over `main`, built from the tables of what it shows.
ScreenBuffer ExpectedHelpScreen(const ScreenBuffer& main) {
  ScreenBuffer s = main;
  auto put = [&](int x, int y, std::string_view text, std::uint8_t attr) {
    for (std::size_t i = 0; i < text.size(); ++i)
      s[(y - 1) * 80 + x - 1 + static_cast<int>(i)] = Cell{static_cast<std::uint8_t>(text[i]), attr};
  };
  const std::uint8_t box = MakeAttr(15, 3), shadow = MakeAttr(15, 0);
  for (int y = 4; y <= 21; ++y) put(78, y, "  ", shadow);
  put(5, 22, std::string(75, ' '), shadow);
  for (int y = 3; y <= 21; ++y) put(4, y, std::string(74, ' '), box);
  put(4, 3, "\xDA", box);
  put(77, 3, "\xBF", box);
  put(5, 3, std::string(72, '\xC4'), box);
  put(5, 21, std::string(72, '\xC4'), box);
  for (int y = 4; y <= 20; ++y) {
    put(4, y, "\xB3", box);
    put(77, y, "\xB3", box);
  }
  put(4, 21, "\xC0", box);
  put(77, 21, "\xD9", box);
  put(6, 3, " Help ", box);

  struct HelpLine { int row; std::string_view left, left_text, right, right_text; };
  const HelpLine lines[] = {
      {5, "T:", "external temperature in \xF8" "C", "Urms:", "effective voltage in V"},
      {6, "BE:", "overcurrent breaker error", "Irms:", "effective current in A"},
      {7, "LP:", "low water pressure error", "cosFi:", "power factor"},
      {8, "HP:", "high water pressure error", "P:", "active power in W"},
      {9, "T1:", "status of the 1st water tube", "Q:", "reactive power in VAr"},
      {10, "T2:", "status of the 2nd water tube", "S:", "apparent power in VA"},
      {11, "T3:", "status of the 3rd water tube", "qv:", "water flow rate in l/min"},
      {13, "T:", "internal temperature in \xF8" "C", "", ""},
      {14, "RH:", "internal relative humidity in %", "", ""},
      {15, "OM:", "operation mode (hyphae/mushroom)", "", ""},
      {16, "CM:", "control mode (auto/manual)", "", ""},
      {17, "BE:", "overcurrent breaker error", "", ""},
      {18, "LA:", "status of the lamp output", "", ""},
      {19, "VE:", "status of the ventilator output", "", ""},
      {20, "HE:", "status of the heater output", "", ""},
  };
  for (const HelpLine& l : lines) {
    put(7, l.row, l.left, box);
    put(11, l.row, l.left_text, box);
    put(46, l.row, l.right, box);
    put(53, l.row, l.right_text, box);
  }

  put(1, 25, std::string(80, ' '), MakeAttr(0, 7));
  put(1, 25, " ESC Exit", MakeAttr(0, 7));
  put(2, 25, "ESC ", MakeAttr(4, 7));
  return s;
}

void ExpectScreen(const ScreenBuffer& actual, const ScreenBuffer& expected) {
  for (int y = 1; y <= 25; ++y)
    for (int x = 1; x <= 80; ++x) {
      const Cell& a = actual[(y - 1) * 80 + x - 1];
      const Cell& e = expected[(y - 1) * 80 + x - 1];
      EXPECT_TRUE(a == e) << "(" << x << ", " << y << "): got " << int{a.ch} << "/0x" << std::hex
                          << int{a.attr} << ", want " << std::dec << int{e.ch} << "/0x" << std::hex
                          << int{e.attr};
    }
}

TEST(ShowHelp, OpenScreenMatchesTheHelpTablesAndEscBringsTheMainScreenBack) {
  HelpFixture h;
  h.f.world.PressKeys(2500, "\x1b");
  ShowHelp(h.m.dev, h.m.LastShownTime, h.m.SavedScreen);

  ASSERT_FALSE(h.keyboard.screens.empty());
  ExpectScreen(h.keyboard.screens.front(), ExpectedHelpScreen(h.before));
  ExpectScreen(h.f.console.Cells(), h.before);  // the clock digits of the opening included
  h.ExpectLoopStateUntouched();
  EXPECT_EQ(h.f.world.shows, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(h.f.world.now, 2500u);
}

TEST(ShowHelp, ClockKeepsRunningWhileOpenWithoutSpinning) {
  HelpFixture h;
  h.f.world.PressKeys(2500, "\x1b");
  ShowHelp(h.m.dev, h.m.LastShownTime, h.m.SavedScreen);

  // Woken at each new second for the clock, and at the key; no pass without a reason.
  const auto& t = h.keyboard.pass_times;
  for (unsigned long second : {1000ul, 2000ul})
    EXPECT_NE(std::find(t.begin(), t.end(), second), t.end()) << "no pass at " << second;
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i - 1], t[i]) << "pass " << i;
  // Row 1 at the last pass shows the time drawn at the wake-up for second 2.
  EXPECT_EQ(RowText(h.f.console, 1, 71, 78), "08:30:00");  // restored: as when it opened
  const ScreenBuffer& last = h.keyboard.screens.back();
  std::string digits;
  for (int x = 71; x <= 78; ++x) digits.push_back(static_cast<char>(last[x - 1].ch));
  EXPECT_EQ(digits, "08:30:02");
  ASSERT_TRUE(h.m.LastShownTime.has_value());
  EXPECT_EQ(h.m.LastShownTime->second, 2);
}

TEST(ShowHelp, OnlyByte27OrAClickOnEscExitCloses) {
  struct Case {
    const char* name;
    std::string keys;       // bytes pressed 100 ms after opening, then 300 ms after
    std::string late_keys;
    int click_column;       // a click 200 ms after opening on row 25, 0 for none
    unsigned long closed_at;  // ms after opening
  };
  const Case cases[] = {
      {"ESC", "", "\x1b", 0, 300},
      {"F1, ';', 'x' and Enter are ignored", std::string("\0;;x\r", 5), "\x1b", 0, 300},
      {"an extended key 0, 27 closes", "", std::string("\0\x1b", 2), 0, 300},
      {"a click in column 9 closes once released", "", "", 9, 205},
      {"a click in column 2 closes", "", "", 2, 205},
      {"a click in column 10 does nothing", "", "\x1b", 10, 300},
      {"ESC waiting before the help opened closes at once", "", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelpFixture h;
    const unsigned long opened = h.f.world.now;
    if (c.closed_at == 0) h.f.world.PressKeys(opened, "\x1b");
    h.f.world.PressKeys(opened + 100, c.keys);
    h.f.world.PressKeys(opened + 300, c.late_keys);
    if (c.click_column != 0) h.f.world.Click(opened + 200, c.click_column, 25);
    ShowHelp(h.m.dev, h.m.LastShownTime, h.m.SavedScreen);
    EXPECT_EQ(h.f.world.now - opened, c.closed_at);
    EXPECT_TRUE(h.f.world.keys.empty());
    ExpectScreen(h.f.console.Cells(), h.before);
    h.ExpectLoopStateUntouched();
    EXPECT_EQ(h.f.world.shows, (std::vector<bool>{false, true, false, true}));
  }
}

TEST(ShowHelp, ThePressThatOpenedItDoesNotCloseIt) {
  HelpFixture h;
  // The "F1 Help" click was released before the help opened; its press stays recorded.
  h.f.world.Click(0, 5, 25, 0);
  h.f.world.ApplyMouse();
  ASSERT_EQ(h.f.world.press_column, 5);
  h.f.world.PressKeys(400, "\x1b");
  ShowHelp(h.m.dev, h.m.LastShownTime, h.m.SavedScreen);
  EXPECT_EQ(h.f.world.now, 400u);
}

TEST(ShowHelp, TheLineIsFramedMeanwhileButNothingIsDrawnOverIt) {
  HelpFixture h;
  h.f.world.SendSerial(50, std::string("SP\x01\x02", 4));
  h.f.world.SendSerial(600, "log");
  h.f.world.PressKeys(1500, "\x1b");
  ShowHelp(h.m.dev, h.m.LastShownTime, h.m.SavedScreen);
  EXPECT_EQ(h.f.world.now, 1500u);
  EXPECT_TRUE(h.f.world.serial.empty()) << "the line was not read";
  ExpectScreen(h.f.console.Cells(), h.before);
  // No more passes than the seconds and the key ask for: bytes do not wake the help loop.
  EXPECT_LE(h.keyboard.pass_times.size(), 3u);
  // The frames wait for the main screen, in order.
  const auto first = h.f.frames.TakeFrame();
  const auto second = h.f.frames.TakeFrame();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bytes, std::string("SP\x01\x02", 4));
  EXPECT_EQ(second->bytes, "log");
}

}  // namespace
}  // namespace dralvo
