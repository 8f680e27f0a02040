// The trend screen through the real terminal: a click on a room's number opens its last day
// from the store DRALVO_HISTORY names, ESC brings the main screen back cell for cell with
// the frame that came meanwhile drawn on it; a store it cannot use is refused at start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "e2e/checks.h"
#include "e2e/harness.h"
#include "history/history_writer.h"
#include "history/store.h"
#include "support/files.h"

namespace dralvo::e2e {
namespace {

using dralvo::testing::Slurp;
using dralvo::testing::TempDir;

std::string Room(int n, int temperature, int humidity) {
  std::string b = "CH";
  b += static_cast<char>(n);
  b += static_cast<char>(temperature);
  b += static_cast<char>(humidity);
  b += '\0';
  b += '\1';  // mushroom
  b += std::string(5, '\0');
  return b;
}

// Room 3's last three hours in the store, 18 to 22 degrees, before the monitor starts.
void FillStore(const std::string& path) {
  history::Store store(path, history::Store::Access::kWrite);
  const std::int64_t now_minute = std::chrono::duration_cast<std::chrono::minutes>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
  history::Batch batch;
  for (std::int64_t m = now_minute - 180; m < now_minute - 10; ++m) {
    const double t = 18 + static_cast<double>((m / 20) % 5);
    batch.minutes.push_back({3, m, "temperature_c", t, t, t, 6});
    batch.minutes.push_back({3, m, "humidity_pct", 85, 86, 87, 6});
  }
  store.Write(batch);
}

TEST(Trend, ClickOnARoomsNumberOpensItsDayAndEscGivesTheMainScreenBackWithTheFramesSince) {
  TempDir dir("trend");
  const std::string db = dir.path() + "/farm.db";
  FillStore(db);
  // Recorded, a frame is known to have been handled while nothing shows it.
  TempDir records("trend-records");
  Options options;
  options.env["DRALVO_HISTORY"] = db;
  options.env["DRALVO_RECORD"] = records.path();
  Session s(options);
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.SendSerial(Room(3, 18, 85));
  ASSERT_TRUE(s.WaitForText(38, 3, "18 °C")) << s.Dump();
  s.SendSerial("before the trend");
  ASSERT_TRUE(s.WaitForText(4, 20, "before the trend")) << s.Dump();
  // The pointer where the click will be, so the hint it gives is the one before.
  s.MouseMove(38, 2);
  ASSERT_TRUE(s.WaitInputRead()) << s.Dump();
  ASSERT_TRUE(s.WaitForText(46, 25, "Hint: move mouse cursor over value")) << s.Dump();
  const Snapshot before = TakeSnapshot(s);

  ASSERT_TRUE(s.MouseClick(38, 2));  // "#3" in the first CH row
  ASSERT_TRUE(s.WaitForText(2, 1, " Room 3: the last 24 hours, to ")) << s.Dump();
  EXPECT_TRUE(s.WaitForText(2, 2, "Temperature (°C)  min 18 at ")) << s.Dump();
  EXPECT_NE(s.Row(2).find("max 22 at "), std::string::npos) << s.Dump();
  EXPECT_TRUE(s.WaitForText(2, 11, "Humidity (%)  min 85 at ")) << s.Dump();
  EXPECT_TRUE(s.WaitForText(1, 25, " ESC Close")) << s.Dump();
  EXPECT_EQ(PcColour(s.Cell(2, 25).fg), 4) << "ESC in red";
  // The plot's last three hours hold the mean; its first twenty-one none.
  int plotted = 0;
  for (int row = 3; row <= 10; ++row) {
    for (int column = 7; column <= 78; ++column) {
      const std::string glyph = s.Cell(column, row).glyph;
      if (glyph == "▀" || glyph == "▄") {
        ++plotted;
        EXPECT_GE(column, 7 + 63 - 1) << "a value plotted before its time\n" << s.Dump();
      }
    }
  }
  EXPECT_GE(plotted, 8) << s.Dump();

  // A frame while the trend is open is drawn on the main screen it hides, not over it.
  const Snapshot trend = TakeSnapshot(s);
  const std::size_t recorded = RecordedFrames(records.path());
  s.SendSerial(Room(3, 25, 85));
  ASSERT_TRUE(s.WaitFor([&] { return RecordedFrames(records.path()) == recorded + 1; }))
      << "the frame was never handled";
  s.SendKeys("x");  // any other key does nothing; read in a pass after the frame's
  ASSERT_TRUE(s.WaitInputRead()) << s.Dump();
  EXPECT_EQ(Differences(TakeSnapshot(s), trend), "") << s.Dump();

  // The main screen as it was, cell for cell, but for the new temperature.
  Snapshot want = before;
  for (const int column : {38, 39}) {
    want.cells[static_cast<std::size_t>((3 - 1) * 80 + column - 1)].glyph =
        column == 38 ? "2" : "5";
  }
  s.SendKeys("\x1b");
  EXPECT_TRUE(s.WaitFor([&] { return Differences(TakeSnapshot(s), want).empty(); }))
      << Differences(TakeSnapshot(s), want) << s.Dump();

  // Back in the main loop: ESC ends the program.
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);

  // The frames are in the store, their minute written as the monitor ended.
  history::Store store(db, history::Store::Access::kRead);
  double hottest = 0;
  store.ForEachMinute(3, std::nullopt, std::nullopt, [&](const history::MinuteRow& row) {
    if (row.key == "temperature_c") hottest = std::max(hottest, row.max);
    return true;
  });
  EXPECT_EQ(hottest, 25);
  EXPECT_EQ(store.IntegrityCheck(), "ok");
}

// A vt100 takes no UTF-8: the plot comes in the line-drawing set's and plain characters,
// the layout as it is.
TEST(Trend, OnAVt100ThePlotIsDrawnInCharactersItHas) {
  TempDir dir("trend");
  const std::string db = dir.path() + "/farm.db";
  FillStore(db);
  Options options;
  options.env["DRALVO_HISTORY"] = db;
  options.term = "vt100";
  options.lang = "C";
  Session s(options);
  ASSERT_TRUE(s.WaitForText(1, 25, " F1 Help  ESC Exit")) << s.Dump();  // no alternate screen
  const std::size_t before = s.RawOutput().size();
  ASSERT_TRUE(s.MouseClick(38, 2));
  ASSERT_TRUE(s.WaitForText(2, 1, " Room 3: the last 24 hours, to ")) << s.Dump();
  ASSERT_TRUE(s.WaitForText(1, 25, " ESC Close")) << s.Dump();
  const std::string drawn = s.RawOutput().substr(before);
  for (const char c : drawn) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << s.Dump();
  // The means as '#' (the band in the line-drawing set's checkerboard), the axis a line.
  int plotted = 0;
  for (int column = 70; column <= 78; ++column) {
    for (int row = 3; row <= 10; ++row) plotted += s.Cell(column, row).glyph == "#";
  }
  EXPECT_GE(plotted, 8) << s.Dump();
  EXPECT_EQ(s.Cell(6, 5).glyph, "│") << s.Dump();
  s.SendKeys("\x1b");
  ASSERT_TRUE(s.WaitForText(3, 2, "CH:")) << s.Dump();
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

TEST(Trend, StoreItCannotUseIsRefusedAtStartWithItsPathAndLeftAsItWas) {
  TempDir dir("trend");
  const std::string db = dir.path() + "/farm.db";
  {
    std::ofstream out(db);
    out << "not a database, and not to be overwritten\n";
  }
  Options options;
  options.env["DRALVO_HISTORY"] = db;
  Session s(options);
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(2)) << s.Dump();
  EXPECT_NE(s.Stderr().find("cannot use the history store " + db + " (DRALVO_HISTORY): "),
            std::string::npos)
      << s.Stderr();
  EXPECT_EQ(Slurp(db), "not a database, and not to be overwritten\n");
  EXPECT_FALSE(s.EverAltScreen());
  ExpectTerminalGivenBack(s);
}

}  // namespace
}  // namespace dralvo::e2e
