// The screen as the bridge's screen topic holds it: every cell comes back from the JSON,
// glyph and colours, rows of exactly 80 code points, and the page's places from layout.h.
#include "screens/screen_encoding.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "screens/cp437.h"
#include "screens/hints.h"
#include "screens/layout.h"
#include "screens/main_screen.h"
#include "screens/palette.h"
#include "support/screen_checks.h"

namespace dralvo {
namespace {

using nlohmann::json;
using testing::CellAt;

// The code points of a UTF-8 string, each as its own string.
std::vector<std::string> Glyphs(const std::string& text) {
  std::vector<std::string> glyphs;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    glyphs.push_back(text.substr(i, n));
    i += n;
  }
  return glyphs;
}

// Every byte and every attribute in one screen: the cells in order of their index, the
// attributes stepping by a prime so that runs are short and of every length.
ScreenBuffer EveryByte() {
  ScreenBuffer cells;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    cells[i] = {static_cast<std::uint8_t>(i % 256),
                MakeAttr(static_cast<int>(i / 7 % 16), static_cast<int>(i / 97 % 8))};
  }
  return cells;
}

TEST(ScreenEncoding, EveryCellComesBackFromTheJson) {
  const ScreenBuffer cells = EveryByte();
  const json screen = json::parse(ScreenJson(cells, 1766400000123));
  // A byte by its glyph; 0x00 shows as a blank, as the PC shows it.
  std::map<std::string, std::uint8_t> byte_of;
  for (int b = 255; b >= 0; --b) byte_of[std::string(Cp437ToUtf8(static_cast<std::uint8_t>(b)))] =
      static_cast<std::uint8_t>(b == 0 ? ' ' : b);
  ASSERT_EQ(screen["rows"], kRows);
  ASSERT_EQ(screen["columns"], kColumns);
  for (int row = 1; row <= kRows; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    const std::vector<std::string> glyphs = Glyphs(screen["text"][row - 1].get<std::string>());
    ASSERT_EQ(glyphs.size(), static_cast<std::size_t>(kColumns));
    std::vector<std::uint8_t> attrs;
    const json& runs = screen["colours"][row - 1];
    for (std::size_t i = 0; i + 1 < runs.size(); i += 2) {
      attrs.insert(attrs.end(), runs[i + 1].get<std::size_t>(), runs[i].get<std::uint8_t>());
    }
    ASSERT_EQ(attrs.size(), static_cast<std::size_t>(kColumns));
    for (int column = 1; column <= kColumns; ++column) {
      const Cell want = cells[static_cast<std::size_t>((row - 1) * kColumns + column - 1)];
      EXPECT_EQ(byte_of.at(glyphs[column - 1]), want.ch == 0 ? ' ' : want.ch) << column;
      EXPECT_EQ(attrs[column - 1], want.attr) << column;
    }
  }
  EXPECT_EQ(screen["schema"], kScreenSchema);
  EXPECT_EQ(screen["time"], "2025-12-22T10:40:00.123Z");
  EXPECT_EQ(screen["time_ms"], 1766400000123);
}

TEST(ScreenEncoding, RunsJoinTheCellsOfOneColour) {
  TextConsole con;
  DrawScreen(con, 1);
  // The title row: blue all along; the header row: yellow on blue where "CH:" and "#n" are.
  EXPECT_EQ(ScreenRowColours(con.Cells(), 1), (std::vector<ColourRun>{{0x1F, 80}}));
  const std::vector<ColourRun> header = ScreenRowColours(con.Cells(), 2);
  EXPECT_EQ(header.front(), (ColourRun{0x1F, 2}));
  EXPECT_EQ(header[1], (ColourRun{0x1E, 3}));
  int total = 0;
  for (std::size_t i = 0; i < header.size(); ++i) {
    total += header[i].count;
    if (i > 0) {
      EXPECT_NE(header[i].attr, header[i - 1].attr);
    }
  }
  EXPECT_EQ(total, kColumns);
  EXPECT_TRUE(ScreenRowText(con.Cells(), 1).starts_with("┌─ Status and values ─"));
}

TEST(ScreenEncoding, ThePagesPlacesComeFromTheLayout) {
  TextConsole con;
  DrawScreen(con, 1);
  const json screen = json::parse(ScreenJson(con.Cells(), 0));
  EXPECT_EQ(screen["clock"]["row"], layout::kClockRow);
  EXPECT_EQ(screen["clock"]["columns"], json(layout::kClockColumns));
  EXPECT_EQ(screen["hint"], json({{"row", layout::kStatusBarRow},
                                  {"from", layout::kHintFirstColumn},
                                  {"to", layout::kHintLastColumn}}));
  // Each row of each region with its hint, in UTF-8; #0's row 4 has none.
  std::map<std::pair<int, int>, std::string> hints;
  for (const json& h : screen["hints"]) {
    for (int column = h[0]; column <= h[1]; ++column) hints[{column, h[2]}] = h[3];
  }
  EXPECT_EQ(hints.at({layout::kRoomLabelColumn, layout::kTemperatureRow}),
            "internal temperature in °C");
  EXPECT_EQ(hints.at({layout::kFlowLabelColumn, 17}), "water flow rate in l/min");
  EXPECT_EQ(hints.count({layout::kExternalLabelColumn, layout::kHumidityRow}), 0u);
  EXPECT_EQ(hints.count({layout::kRoomLabelColumn + 3, layout::kTemperatureRow}), 0u);
}

// Every cell a value is written in, with its slot and description: what the monitor's hint
// tells over it, and where its stale form goes.
TEST(ScreenEncoding, EveryValueCellComesWithItsSlotAndDescription) {
  const json screen = json::parse(ScreenJson(ScreenBuffer{}, 0));
  EXPECT_EQ(screen["stale_form"]["foreground"], palette::kStaleForeground);
  EXPECT_EQ(screen["stale_form"]["background"], palette::kStaleBackground);
  EXPECT_EQ(screen["stale_form"]["alarm_foreground"], palette::kStaleAlarmForeground);
  EXPECT_EQ(screen["stale_form"]["alarm_background"], palette::kAlarmBackground);
  std::map<std::pair<int, int>, std::pair<int, std::string>> values;
  for (const json& v : screen["values"]) {
    for (int column = v[0]; column <= v[1]; ++column) values[{column, v[2]}] = {v[3], v[4]};
  }
  for (int row = 1; row <= kRows; ++row) {
    for (int column = 1; column <= kColumns; ++column) {
      SCOPED_TRACE(std::to_string(column) + ", " + std::to_string(row));
      const std::optional<ValueUnder> value = ValueAt(column, row);
      const auto it = values.find({column, row});
      if (!value) {
        // #0's row 4 is a value row without a description; every other cell is no value's.
        if (it != values.end()) {
          EXPECT_EQ(it->second.second, "");
        }
        continue;
      }
      ASSERT_NE(it, values.end());
      EXPECT_EQ(it->second.first, value->slot);
      std::string utf8;  // the screen's text, as the page gets it
      for (const char c : value->description) utf8 += Cp437ToUtf8(static_cast<std::uint8_t>(c));
      EXPECT_EQ(it->second.second, utf8);
    }
  }
}

}  // namespace
}  // namespace dralvo
