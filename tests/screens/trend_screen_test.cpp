// The trend screen on the cell buffer: the plot's glyphs and colours where the day's values,
// limits, alarms and silences put them, the hours, the extremes named, the close text, and
// the screen a monitor with no store shows.
#include "screens/trend_screen.h"

#include <gtest/gtest.h>

#include <string>

#include "screens/layout.h"
#include "screens/palette.h"
#include "screens/screen_encoding.h"
#include "support/screen_checks.h"
#include "support/time_zone.h"

namespace dralvo {
namespace {

// 2026-12-22 00:00 +01:00 (Berlin): the day runs to 2026-12-23 00:00.
constexpr std::int64_t kFrom = 1'797'894'000'000;
constexpr std::int64_t kColumnMs = 4 * kTrendStepMs;
constexpr int kPlot = layout::kTrendPlotFirstColumn;

std::string Row(const TextConsole& con, int row) { return ScreenRowText(con.Cells(), row); }

// Room 3 at 20 degrees all day but for 30 in the column 36 (12:00-12:20), humidity 85 all
// day; an alarm from 12:00 to 12:40, a silence in the last column but one.
Trend RoomDay() {
  Trend t;
  t.slot = 3;
  t.from_ms = kFrom;
  TrendSeries temperature{"temperature_c", std::vector<TrendPoint>(kTrendPoints)};
  TrendSeries humidity{"humidity_pct", std::vector<TrendPoint>(kTrendPoints)};
  for (int i = 0; i < kTrendPoints; ++i) {
    const bool hot = i / 4 == 36;
    temperature.points[static_cast<std::size_t>(i)] =
        hot ? TrendPoint{30, 30, 30, 5} : TrendPoint{20, 20, 20, 5};
    humidity.points[static_cast<std::size_t>(i)] = {85, 85, 85, 5};
  }
  t.series = {temperature, humidity};
  t.alarms = {{"temperature_high", kFrom + 36 * kColumnMs, kFrom + 38 * kColumnMs}};
  t.stale = {{"stale", kFrom + 70 * kColumnMs + 1, kFrom + 71 * kColumnMs - 1}};
  return t;
}

TEST(TrendScreen, PlotsTheDayWithItsLimitsAlarmsSilencesAndHours) {
  testing::ScopedTimeZone zone(testing::kBerlin);
  const Trend day = RoomDay();
  TextConsole con = testing::MarkedConsole();
  DrawTrendScreen(
      con, {.slot = 3, .trend = &day, .limits = {{"temperature_c", 16, 24}}, .phase = "mushroom"});

  EXPECT_EQ(Row(con, 1).substr(0, 42), "  Room 3: the last 24 hours, to 00:00     ");
  EXPECT_NE(Row(con, 2).find(
                "Temperature (°C)  min 20 at 00:00  max 30 at 12:00  limits 16-24 (mushroom)"),
            std::string::npos)
      << Row(con, 2);
  EXPECT_NE(Row(con, 11).find("Humidity (%)  min 85 at 00:00  max 85 at 00:00"), std::string::npos)
      << Row(con, 11);

  // Temperature: the scale from 15 to 31 over 16 half-rows; 20 on the sixth from the
  // bottom (the top half of row 8), 30 on the fifteenth (the bottom half of row 3); the
  // limits 24 and 16 as lines on rows 6 and 10, under the values.
  EXPECT_EQ(Row(con, 3).substr(0, 8), "  31 │");
  EXPECT_EQ(Row(con, 10).substr(0, 4), "  15");
  const Cell mean = con.At(kPlot, 8);
  EXPECT_EQ(mean.ch, layout::kTrendUpperHalf);
  EXPECT_EQ(mean.attr, MakeAttr(palette::kTrendMeanForeground, palette::kTrendBackground));
  const Cell hot = con.At(kPlot + 36, 3);
  EXPECT_EQ(hot.ch, layout::kTrendLowerHalf);
  EXPECT_EQ(hot.attr, MakeAttr(palette::kTrendMeanForeground, palette::kAlarmBackground));
  EXPECT_EQ(con.At(kPlot + 36, 8).ch, ' ');  // a column's values are its own
  // The humidity's mean (85 on the scale from 84 to 86: the bottom half of row 15) has no
  // alarm of its own there.
  EXPECT_EQ(con.At(kPlot + 36, 15).ch, layout::kTrendLowerHalf);
  EXPECT_EQ(con.At(kPlot + 36, 15).attr,
            MakeAttr(palette::kTrendMeanForeground, palette::kTrendBackground));
  for (const int y : {6, 10}) {
    EXPECT_EQ(con.At(kPlot, y).ch, layout::kHorizontal) << y;
    EXPECT_EQ(con.At(layout::kTrendPlotLastColumn, y).ch, layout::kHorizontal) << y;
    EXPECT_EQ(con.At(kPlot, y).attr,
              MakeAttr(palette::kTrendLimitForeground, palette::kTrendBackground));
  }
  EXPECT_EQ(con.At(layout::kTrendPlotLastColumn + 1, 6).ch, ' ');
  // The band: a column from 18 to 22 with its mean at 20 shades the rows it spans (no
  // limits: the scale from 17 to 31, the mean on half-row 3, the band from 1 to 5).
  Trend wide = day;
  for (int i = 0; i < 4; ++i) wide.series[0].points[static_cast<std::size_t>(i)] = {18, 20, 22, 5};
  TextConsole band;
  DrawTrendScreen(band, {.slot = 3, .trend = &wide});
  EXPECT_EQ(band.At(kPlot, 9).ch, layout::kTrendUpperHalf);
  for (const int y : {8, 10}) {
    EXPECT_EQ(band.At(kPlot, y).ch, layout::kTrendShade) << y;
    EXPECT_EQ(band.At(kPlot, y).attr,
              MakeAttr(palette::kTrendBandForeground, palette::kTrendBackground));
  }
  EXPECT_EQ(band.At(kPlot, 7).ch, ' ');
  EXPECT_EQ(band.At(kPlot + 1, 10).ch, ' ');

  // The alarm's two columns, the silence's one; nothing elsewhere.
  const std::string alarms = Row(con, layout::kTrendAlarmRow);
  EXPECT_EQ(alarms.substr(0, 5), "Alarm");
  EXPECT_EQ(alarms.substr(6), std::string(36, ' ') + "!!" + std::string(36, ' '));
  EXPECT_EQ(con.At(kPlot + 36, layout::kTrendAlarmRow).attr,
            MakeAttr(palette::kScreenForeground, palette::kAlarmBackground));
  const std::string quiet = Row(con, layout::kTrendStaleRow);
  EXPECT_EQ(quiet.substr(6), std::string(70, ' ') + "░" + std::string(3, ' '));

  // A tick every three columns from midnight, the hour's number every three hours.
  EXPECT_EQ(con.At(kPlot, layout::kTrendAxisRow).ch, layout::kTrendTick);
  EXPECT_EQ(con.At(kPlot + 1, layout::kTrendAxisRow).ch, layout::kHorizontal);
  EXPECT_EQ(con.At(kPlot + 3, layout::kTrendAxisRow).ch, layout::kTrendTick);
  EXPECT_EQ(Row(con, layout::kTrendHourRow).substr(kPlot - 1, 20), "00       03       06");

  EXPECT_EQ(Row(con, 25).substr(0, 12), " ESC Close  ");
  EXPECT_EQ(con.At(layout::kTrendCloseField.x1, 25).attr,
            MakeAttr(palette::kKeyNameForeground, palette::kBarBackground));
  EXPECT_EQ(con.At(80, 25).attr, MakeAttr(palette::kBarForeground, palette::kBarBackground));
  // Every cell was drawn.
  for (const Cell& cell : con.Cells()) EXPECT_NE(cell, testing::kMarker);
}

TEST(TrendScreen, HoursFollowTheLocalClockOfAZoneOffByHalfAnHour) {
  testing::ScopedTimeZone zone(testing::kNewfoundland);  // 2026-12-21 19:30 -03:30 at kFrom
  const Trend day = RoomDay();
  TextConsole con;
  DrawTrendScreen(con, {.slot = 3, .trend = &day});
  // 20:00 begins in the second column (19:50-20:10), 21:00 three columns on.
  EXPECT_EQ(con.At(kPlot, layout::kTrendAxisRow).ch, layout::kHorizontal);
  EXPECT_EQ(con.At(kPlot + 1, layout::kTrendAxisRow).ch, layout::kTrendTick);
  EXPECT_EQ(con.At(kPlot + 4, layout::kTrendAxisRow).ch, layout::kTrendTick);
  EXPECT_EQ(Row(con, layout::kTrendHourRow).substr(kPlot - 1 + 4, 2), "21");
  // No limits given: no line, no limits named.
  EXPECT_EQ(Row(con, 2).find("limits"), std::string::npos);
}

TEST(TrendScreen, ExternalChannelHasOnePanelAndAnEmptyDaySaysSo) {
  testing::ScopedTimeZone zone(testing::kBerlin);
  Trend day;
  day.slot = 0;
  day.from_ms = kFrom;
  day.series = {{"temperature_c", std::vector<TrendPoint>(kTrendPoints)}};
  TextConsole con;
  DrawTrendScreen(con, {.slot = 0, .trend = &day});
  EXPECT_NE(Row(con, 1).find("External channel: the last 24 hours"), std::string::npos);
  EXPECT_NE(Row(con, 2).find("Temperature (°C)  no values in these 24 hours"), std::string::npos);
  EXPECT_NE(Row(con, 11).find("External channel has no humidity"), std::string::npos);
  for (int x = kPlot; x <= layout::kTrendPlotLastColumn; ++x) EXPECT_EQ(con.At(x, 5).ch, ' ');
}

TEST(TrendScreen, WithoutAStoreItSaysWhyAndStillCloses) {
  TextConsole con;
  DrawTrendScreen(con, {.slot = 5, .absent = "No history here: this monitor keeps no store."});
  EXPECT_EQ(Row(con, 1).substr(0, 30), "  Room 5: the last 24 hours   ");
  EXPECT_EQ(Row(con, layout::kTrendAbsentText.row).substr(2, 45),
            "No history here: this monitor keeps no store.");
  EXPECT_EQ(Row(con, 25).substr(0, 10), " ESC Close");
  for (int y = 2; y <= 24; ++y) {
    if (y != layout::kTrendAbsentText.row) {
      EXPECT_EQ(Row(con, y), std::string(80, ' ')) << y;
    }
  }
}

}  // namespace
}  // namespace dralvo
