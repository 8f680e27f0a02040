/*
 * Draws one channel's day onto a text console: title and bar, panels for its numeric values, marks
 * for alarms and silences, and an axis of local hours. DrawTrendScreen clears the screen and then
 * calls the helpers, which place a moment by one rule: plot column c covers kColumnMs from
 * trend.from_ms + c * kColumnMs. Panels, marks and axis line up only while they share it. Each
 * drawing step sets the console's colours first, as the one before leaves its own behind.
 */
#include "screens/trend_screen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "protocol/catalogue.h"
#include "screens/layout.h"
#include "screens/palette.h"

namespace dralvo {

namespace {

using namespace layout;

// How long one plot column lasts. The checks below make the columns use up every step of the day
// and give each hour a whole number of columns.
constexpr std::int64_t kColumnMs = kTrendStepMs * kTrendStepsPerColumn;
static_assert(kTrendPlotColumns * kTrendStepsPerColumn == kTrendPoints);
static_assert(kTrendPlotColumns == 24 * kTrendColumnsPerHour);

void Put(TextConsole& con, int x, int y, std::string_view text) {
  con.MoveCursor(x, y);
  con.WriteText(text);
}

void PutChar(TextConsole& con, int x, int y, std::uint8_t c) {
  con.MoveCursor(x, y);
  con.WriteChar(c);
}

void Colours(TextConsole& con, int foreground, int background = palette::kTrendBackground) {
  con.SetForeground(foreground);
  con.SetBackground(background);
}

// Rounds down to whole seconds also before 1970, where division alone rounds towards zero: -1 ms
// becomes second -1, not 0.
std::tm Local(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string HourMinute(std::int64_t ms) {
  const std::tm tm = Local(ms);
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", tm.tm_hour % 100, tm.tm_min % 100);
  return text;
}

// The catalogue's unit in the screen's code page: its degree sign is the screen's.
std::string ScreenUnit(std::string_view unit) {
  std::string out;
  // The degree sign is two bytes in UTF-8; both are taken together and give one cell. Other
  // characters beyond ASCII are left out, so each byte of the result is one cell.
  for (std::size_t i = 0; i < unit.size(); ++i) {
    if (unit.compare(i, 2, "\xC2\xB0") == 0) {
      out += kDegreeSign;
      ++i;
    } else if (static_cast<unsigned char>(unit[i]) < 0x80) {
      out += unit[i];
    }
  }
  return out;
}

// Both ranges are half-open, and a span without an end lasts until `end`. For the column 1000 to
// 2000, a span from 500 to 1000 misses it, while one from 500 without an end hits it when `end` is
// 1500.
bool Overlaps(const TrendSpan& span, std::int64_t from_ms, std::int64_t to_ms, std::int64_t end) {
  return span.from_ms < to_ms && span.to_ms.value_or(end) > from_ms;
}

// One plot column: its four steps as one, and whether an alarm of the value was on in it.
struct ColumnValues {
  TrendPoint point;
  bool alarm = false;
};

// Merges steps by weight: a count of 1 with mean 10 and a count of 3 with mean 20 give 17.5, not
// 15. A column whose steps are all empty or past the series' end keeps a count of 0, which
// DrawPanel takes as a gap.
std::vector<ColumnValues> Columns(const Trend& trend, const TrendSeries& series,
                                  const Field& field) {
  std::vector<ColumnValues> columns(kTrendPlotColumns);
  for (int c = 0; c < kTrendPlotColumns; ++c) {
    TrendPoint& out = columns[static_cast<std::size_t>(c)].point;
    double sum = 0;
    for (int s = c * kTrendStepsPerColumn; s < (c + 1) * kTrendStepsPerColumn; ++s) {
      if (static_cast<std::size_t>(s) >= series.points.size()) break;
      const TrendPoint& p = series.points[static_cast<std::size_t>(s)];
      if (p.count <= 0) continue;
      // A count of 0 means that no step is merged yet, so the count must be raised after these two
      // lines.
      out.min = out.count == 0 ? p.min : std::min(out.min, p.min);
      out.max = out.count == 0 ? p.max : std::max(out.max, p.max);
      out.count += p.count;
      sum += p.mean * static_cast<double>(p.count);
    }
    if (out.count > 0) out.mean = sum / static_cast<double>(out.count);
    const std::int64_t from = trend.from_ms + c * kColumnMs;
    for (const TrendSpan& span : trend.alarms) {
      // Only alarms that this field lists colour its plot; DrawMarks below marks those of any
      // value.
      const bool its =
          std::find(field.alarms.begin(), field.alarms.end(), span.what) != field.alarms.end();
      columns[static_cast<std::size_t>(c)].alarm |=
          its && Overlaps(span, from, from + kColumnMs, trend.to_ms());
    }
  }
  return columns;
}

// Values to half-rows: the panel's rows from the bottom, two a row.
class Scale {
 public:
  // The margin of 1 keeps high_ at least 2 above low_ when all values are equal, so Pixel does not
  // divide by zero. Values from 20 to 25 on 10 rows give a scale of 19 to 26 with 20 half-rows: 20
  // falls on half-row 3, 25 on 16.
  Scale(double low, double high, int rows)
      : low_(std::floor(low) - 1), high_(std::ceil(high) + 1), pixels_(2 * rows) {}
  int Pixel(double value) const {
    const double p = (value - low_) * (pixels_ - 1) / (high_ - low_);
    // A value beyond the scale lands on the edge row rather than outside the panel.
    return std::clamp(static_cast<int>(std::lround(p)), 0, pixels_ - 1);
  }
  double low() const { return low_; }
  double high() const { return high_; }

 private:
  double low_, high_;
  int pixels_;
};

void WriteNumber(TextConsole& con, int x, int y, double value) {
  char text[16];
  std::snprintf(text, sizeof text, "%*ld", kTrendScaleWidth, std::lround(value));
  Put(con, x, y, std::string_view(text).substr(0, kTrendScaleWidth));
}

// The header and the axis are drawn in any case; the plot needs a range, which comes from the
// values, the limits or both.
void DrawPanel(TextConsole& con, const TrendPanel& panel, const Trend& trend, const Field& field,
               const TrendView& view) {
  const std::string unit = ScreenUnit(field.unit);
  Colours(con, palette::kTrendForeground);
  std::string header = std::string(field.label) + " (" + unit + ")";
  const TrendSeries* series = trend.Find(field.key);
  const auto limit = std::find_if(view.limits.begin(), view.limits.end(),
                                  [&](const TrendLimits& l) { return l.key == field.key; });
  const bool has_limit = limit != view.limits.end();

  // The extremes and when they were: the first step that holds each.
  std::optional<std::size_t> lowest, highest;
  if (series) {
    for (std::size_t i = 0; i < series->points.size(); ++i) {
      const TrendPoint& p = series->points[i];
      if (p.count <= 0) continue;
      // Strict comparisons keep the earliest step among equals. The first step with values sets
      // both, so `highest` is there whenever `lowest` is.
      if (!lowest || p.min < series->points[*lowest].min) lowest = i;
      if (!highest || p.max > series->points[*highest].max) highest = i;
    }
  }
  const auto when = [&](std::size_t i) {
    return HourMinute(trend.from_ms + static_cast<std::int64_t>(i) * kTrendStepMs);
  };
  if (lowest) {
    char text[64];
    std::snprintf(text, sizeof text, "  min %ld at %s  max %ld at %s",
                  std::lround(series->points[*lowest].min), when(*lowest).c_str(),
                  std::lround(series->points[*highest].max), when(*highest).c_str());
    header += text;
  } else {
    header += "  no values in these 24 hours";
  }
  if (has_limit) {
    header += "  limits " + std::to_string(limit->low) + "-" + std::to_string(limit->high);
    if (!view.phase.empty()) header += " (" + std::string(view.phase) + ")";
  }
  // Text from column k gets kColumns - k cells, so with 80 columns it stops at 79. The cut counts
  // bytes, which is why the unit had to become one byte per cell.
  Put(con, kTrendTextColumn, panel.header_row, header.substr(0, kColumns - kTrendTextColumn));

  const int rows = panel.last_row - panel.first_row + 1;
  for (int y = panel.first_row; y <= panel.last_row; ++y) {
    PutChar(con, kTrendAxisColumn, y, kVertical);
  }
  // Past this return a missing `lowest` means that there is a limit, so the next lines may use
  // `limit` in its place.
  if (!lowest && !has_limit) return;
  double low = lowest ? series->points[*lowest].min : limit->low;
  double high = highest ? series->points[*highest].max : limit->high;
  if (has_limit) {
    // The limits widen the range, so their lines have a place in the panel even when no value
    // comes near them.
    low = std::min(low, double(limit->low));
    high = std::max(high, double(limit->high));
  }
  const Scale scale(low, high, rows);
  WriteNumber(con, kTrendScaleColumn, panel.first_row, scale.high());
  WriteNumber(con, kTrendScaleColumn, panel.last_row, scale.low());

  // The limits first: the values are drawn over them.
  if (has_limit) {
    Colours(con, palette::kTrendLimitForeground);
    for (const int value : {limit->low, limit->high}) {
      // Two half-rows share a row: half-rows 0 and 1 are on last_row, 2 and 3 on the row above.
      const int y = panel.last_row - scale.Pixel(value) / 2;
      for (int x = kTrendPlotFirstColumn; x <= kTrendPlotLastColumn; ++x) {
        PutChar(con, x, y, kHorizontal);
      }
    }
  }
  if (!series) return;
  const std::vector<ColumnValues> columns = Columns(trend, *series, field);
  for (int c = 0; c < kTrendPlotColumns; ++c) {
    const ColumnValues& v = columns[static_cast<std::size_t>(c)];
    if (v.point.count <= 0) continue;
    const int x = kTrendPlotFirstColumn + c;
    const int bottom = scale.Pixel(v.point.min), top = scale.Pixel(v.point.max);
    const int mean = scale.Pixel(v.point.mean);
    const int alarm_background = v.alarm ? palette::kAlarmBackground : palette::kTrendBackground;
    for (int r = 0; r < rows; ++r) {
      const int lower = 2 * r, upper = 2 * r + 1;  // the row's two half-rows
      const int y = panel.last_row - r;
      // The mean is tested first, as its half-row lies in the band too. With bottom 3, mean 6 and
      // top 9, the rows r = 1, 2 and 4 are shaded, r = 3 shows its lower half, and the others keep
      // what was there.
      if (mean == lower || mean == upper) {
        // The mean's half of the cell; the other half shows nothing of the band.
        Colours(con, palette::kTrendMeanForeground, alarm_background);
        PutChar(con, x, y, mean == upper ? kTrendUpperHalf : kTrendLowerHalf);
      } else if (lower <= top && upper >= bottom) {
        Colours(con, palette::kTrendBandForeground, alarm_background);
        PutChar(con, x, y, kTrendShade);
      }
    }
  }
}

void DrawMarks(TextConsole& con, const Trend& trend) {
  Colours(con, palette::kTrendForeground);
  Put(con, kTrendScaleColumn, kTrendAlarmRow, "Alarm");
  Put(con, kTrendScaleColumn, kTrendStaleRow, "Quiet");
  for (int c = 0; c < kTrendPlotColumns; ++c) {
    // The marks depend on time alone: a column without a single value still gets its alarm or
    // silence mark.
    const std::int64_t from = trend.from_ms + c * kColumnMs, to = from + kColumnMs;
    const int x = kTrendPlotFirstColumn + c;
    const bool alarm = std::any_of(trend.alarms.begin(), trend.alarms.end(),
                                   [&](auto& s) { return Overlaps(s, from, to, trend.to_ms()); });
    const bool stale = std::any_of(trend.stale.begin(), trend.stale.end(),
                                   [&](auto& s) { return Overlaps(s, from, to, trend.to_ms()); });
    if (alarm) {
      Colours(con, palette::kScreenForeground, palette::kAlarmBackground);
      PutChar(con, x, kTrendAlarmRow, '!');
    }
    if (stale) {
      Colours(con, palette::kStaleForeground, palette::kStaleBackground);
      PutChar(con, x, kTrendStaleRow, kTrendShade);
    }
  }
}

// Under the plots: a tick where each local hour begins, its number every few hours.
void DrawHours(TextConsole& con, const Trend& trend) {
  Colours(con, palette::kTrendForeground);
  PutChar(con, kTrendAxisColumn, kTrendAxisRow, kBottomLeft);
  int free_from = kTrendPlotFirstColumn;  // where the next hour's number may start
  for (int c = 0; c < kTrendPlotColumns; ++c) {
    const int x = kTrendPlotFirstColumn + c;
    const std::int64_t from = trend.from_ms + c * kColumnMs;
    // The hour that begins inside this column, if one does.
    const std::tm first = Local(from), last = Local(from + kColumnMs - 1);
    // A column from 13:50 to 14:05 holds the start of hour 14, as its ends differ in hour. `last`
    // is 1 ms before the column's end, so an hour that begins right there belongs to the next
    // column.
    const bool begins = first.tm_min == 0 || first.tm_hour != last.tm_hour;
    PutChar(con, x, kTrendAxisRow, begins ? kTrendTick : kHorizontal);
    if (!begins) continue;
    const int hour = first.tm_min == 0 ? first.tm_hour : last.tm_hour;
    if (hour % kTrendHourLabelEvery != 0 || x < free_from || x + 1 > kTrendPlotLastColumn) continue;
    char text[4];
    std::snprintf(text, sizeof text, "%02d", hour % 100);
    Put(con, x, kTrendHourRow, text);
    // Two digits and a blank: the next number can start three columns on at the earliest.
    free_from = x + 3;
  }
}

void DrawBar(TextConsole& con) {
  Colours(con, palette::kBarForeground, palette::kBarBackground);
  con.MoveCursor(1, kStatusBarRow);
  con.ClearToLineEnd();
  con.MoveCursor(kTrendCloseField.x1, kStatusBarRow);
  con.SetForeground(palette::kKeyNameForeground);
  con.WriteText("ESC ");
  con.SetForeground(palette::kBarForeground);
  con.WriteText("Close");
}

}  // namespace

void DrawTrendScreen(TextConsole& con, const TrendView& view) {
  con.SetWindow(1, 1, kColumns, kRows);
  Colours(con, palette::kTrendForeground);
  con.ClearWindow();

  // The title, as the bar: the channel and the day's end.
  Colours(con, palette::kBarForeground, palette::kBarBackground);
  con.MoveCursor(1, kTrendTitleRow);
  con.ClearToLineEnd();
  std::string title = " " + ChannelName(view.slot) + ": the last 24 hours";
  if (view.trend) title += ", to " + HourMinute(view.trend->to_ms());
  Put(con, kTrendTextColumn, kTrendTitleRow, title);
  DrawBar(con);

  if (!view.trend) {
    Colours(con, palette::kTrendForeground);
    Put(con, kTrendAbsentText.column, kTrendAbsentText.row,
        view.absent.substr(0, kColumns - kTrendAbsentText.column));
  } else {
    const Trend& trend = *view.trend;
    std::size_t panel = 0;
    for (const Field& field : FieldsOf(GroupOfSlot(view.slot))) {
      // Numeric fields take the panels in catalogue order; those beyond the number of panels are
      // left out.
      if (field.kind != FieldKind::kNumber || panel >= std::size(kTrendPanels)) continue;
      DrawPanel(con, kTrendPanels[panel++], trend, field, view);
    }
    // Goes on from the count above, so only panels that no numeric field took get this text.
    for (; panel < std::size(kTrendPanels); ++panel) {
      Colours(con, palette::kTrendForeground);
      Put(con, kTrendTextColumn, kTrendPanels[panel].header_row,
          ChannelName(view.slot) + " has no humidity");
    }
    DrawMarks(con, trend);
    DrawHours(con, trend);
    Colours(con, palette::kTrendForeground);
    std::string legend = "\xDF\xDC mean   ";
    legend += static_cast<char>(kTrendShade);
    legend += " min to max   ";
    legend += static_cast<char>(kHorizontal);
    legend += " limits   ! alarm   ";
    legend += static_cast<char>(kTrendShade);
    legend += " quiet: stale or silent";
    Put(con, kTrendTextColumn, kTrendLegendRow, legend);
  }
  Colours(con, palette::kTrendForeground);
  con.MoveCursor(1, 1);
}

}  // namespace dralvo
