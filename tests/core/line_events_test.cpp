// The serial line's own news (lost, back) reaches the log window through the control loop.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "core/monitor.h"
#include "support/fakes.h"

namespace dralvo {
namespace {

using testing::FakeMonitor;
using testing::FakeSerial;
using testing::FakeWorld;
using testing::RowText;

// A fake line with events ready to be taken from a given time on.
class EventfulSerial : public FakeSerial {
 public:
  explicit EventfulSerial(FakeWorld& w) : FakeSerial(w), w_(w) {}
  std::string TakeLineEvent() override {
    ++takes;
    if (events.empty() || events.front().first > w_.now) return {};
    std::string e = events.front().second;
    events.pop_front();
    return e;
  }
  std::deque<std::pair<unsigned long, std::string>> events;
  int takes = 0;

 private:
  FakeWorld& w_;
};

TEST(LineEvents, EachGoesToTheLogOnceAfterTheFrameOfThatSilence) {
  FakeMonitor f;
  EventfulSerial serial(f.world);
  Monitor m(Devices{f.console, f.keyboard, f.mouse, serial, f.clock});
  StartMonitor(m);
  f.world.SendSerial(0, "log");
  serial.events = {{0, "Serial line lost: COM1 (/dev/ttyUSB0): device gone; retrying every second"},
                   {0, "Serial line back: COM1 (/dev/ttyUSB0)"}};
  while (f.world.now < 1000) ASSERT_TRUE(RunPass(m));

  EXPECT_EQ(RowText(f.console, 20, 4, 6), "log");
  EXPECT_EQ(RowText(f.console, 21, 4, 76),
            "Serial line lost: COM1 (/dev/ttyUSB0): device gone; retrying every second");
  EXPECT_EQ(RowText(f.console, 22, 4, 40), "Serial line back: COM1 (/dev/ttyUSB0)");
  EXPECT_EQ(RowText(f.console, 23, 3, 78), std::string(76, ' '));
  EXPECT_EQ(m.NextLogRow, 4);
  EXPECT_GE(serial.takes, 3);
  // Asked at frame ends only, not on every pass.
  EXPECT_LE(serial.takes, 6);
}

}  // namespace
}  // namespace dralvo
