// What the bridge sends of its screen: changes while the whole screen retained is fresh,
// the whole screen when it is old or the changes are many, and once more after a change
// when the line goes quiet, so that the retained screen is the last.
#include "core/screen_stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "screens/main_screen.h"

namespace dralvo {
namespace {

using nlohmann::json;
constexpr std::uint64_t kS = 1'000'000'000;

TEST(ScreenStream, ChangesGoBetweenWholeScreensThatKeepUp) {
  TextConsole con;
  DrawScreen(con, 1);
  ScreenBuffer cells = con.Cells();
  ScreenStream stream("run-a");
  EXPECT_FALSE(stream.DueNs());
  // The first is whole.
  ScreenUpdate first = stream.Next(cells, 1000, 10 * kS);
  EXPECT_TRUE(first.delta.empty());
  EXPECT_EQ(json::parse(first.full)["seq"], 1);
  EXPECT_EQ(json::parse(first.full)["run"], "run-a");
  EXPECT_FALSE(stream.DueNs());
  // A change soon after: its cells, the next number; the whole screen beside it, for a
  // reconnect, with the same number.
  cells[100].ch = 'x';
  ScreenUpdate second = stream.Next(cells, 2000, 10 * kS + kS);
  ASSERT_FALSE(second.delta.empty());
  EXPECT_EQ(json::parse(second.delta)["seq"], 2);
  EXPECT_EQ(json::parse(second.delta)["rows"].size(), 1u);
  EXPECT_EQ(json::parse(second.full)["seq"], 2);
  EXPECT_LT(second.delta.size() * 10, second.full.size());
  // The retained screen is behind now: renewed kRenewNs after the last whole one, not before.
  ASSERT_TRUE(stream.DueNs());
  EXPECT_EQ(*stream.DueNs(), 10 * kS + ScreenStream::kRenewNs);
  EXPECT_FALSE(stream.Renew(10 * kS + ScreenStream::kRenewNs - 1));
  const std::optional<ScreenUpdate> renewed = stream.Renew(10 * kS + ScreenStream::kRenewNs);
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(renewed->delta.empty());
  EXPECT_EQ(json::parse(renewed->full)["seq"], 3);
  EXPECT_EQ(json::parse(renewed->full)["text"], json::parse(second.full)["text"]);
  EXPECT_FALSE(stream.DueNs());
  // On a busy line the change that comes kRenewNs after the last whole screen is whole.
  cells[101].ch = 'y';
  EXPECT_FALSE(stream.Next(cells, 3000, 10 * kS + ScreenStream::kRenewNs + kS).delta.empty());
  cells[102].ch = 'z';
  const ScreenUpdate late = stream.Next(cells, 4000, 10 * kS + 2 * ScreenStream::kRenewNs);
  EXPECT_TRUE(late.delta.empty());
  EXPECT_EQ(json::parse(late.full)["seq"], 5);
  // Changes as long as half the screen go whole.
  for (std::size_t i = 0; i < cells.size(); ++i) {
    cells[i] = {static_cast<std::uint8_t>('a' + i % 26), static_cast<std::uint8_t>(i % 2 + 1)};
  }
  EXPECT_TRUE(stream.Next(cells, 5000, 10 * kS + 2 * ScreenStream::kRenewNs + kS).delta.empty());
}

// A bridge that stops leaves the last screen retained, not one up to kRenewNs older.
TEST(ScreenStream, AtTheEndTheWholeScreenGoesAtOnceWhenChangesWentAfterIt) {
  TextConsole con;
  DrawScreen(con, 1);
  ScreenBuffer cells = con.Cells();
  ScreenStream stream("run-b");
  stream.Next(cells, 1000, kS);
  EXPECT_FALSE(stream.Flush(kS));  // the retained one is the last
  cells[100].ch = 'x';
  const ScreenUpdate change = stream.Next(cells, 2000, 2 * kS);
  ASSERT_FALSE(change.delta.empty());
  const std::optional<ScreenUpdate> last = stream.Flush(2 * kS);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->delta.empty());
  EXPECT_EQ(json::parse(last->full)["seq"], 3);
  EXPECT_EQ(json::parse(last->full)["text"], json::parse(change.full)["text"]);
  EXPECT_FALSE(stream.DueNs());
}

TEST(ScreenStream, EachRunHasAnIdOfItsOwn) {
  const std::string a = RandomRunId(), b = RandomRunId();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace dralvo
