// What the bridge publishes of its screen copy (dralvo-bridge(1), broker/topics.h): each
// change as the cells that changed, numbered, and now and then the whole screen, retained,
// for a page that comes later or missed a change. A page applies changes only in an
// unbroken line from a whole screen of the same run, so it never shows a screen that was
// not: one that missed a change shows the last it had until the next whole screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "devices/text_console.h"
#include "screens/screen_encoding.h"

namespace dralvo {

// One screen message: `full` is always the whole screen as it now is (kept for a
// reconnect); `delta`, when not empty, the changes since the message before, to send in
// its place.
struct ScreenUpdate {
  std::string full;
  std::string delta;
};

class ScreenStream {
 public:
  // The retained whole screen is at most this far behind the changes sent after it: a page
  // that missed one waits no longer for the next whole screen.
  static constexpr std::uint64_t kRenewNs = 5'000'000'000;

  // `run`: the id of this run, different for every start (RandomRunId), which the page
  // tells a bridge started again by.
  explicit ScreenStream(std::string run);

  // The message for the cells the screen copy gave at `now_ns` (monotonic), drawn at
  // `time_ms` (wall clock): the whole screen first, after kRenewNs since the last whole
  // one, and when the changes would be as long as half of it; the changes otherwise.
  ScreenUpdate Next(const ScreenBuffer& cells, std::int64_t time_ms, std::uint64_t now_ns);
  // The whole screen again, when changes went after the last whole one and that is
  // kRenewNs old at `now_ns`: so that the retained screen comes to the last even on a line
  // that went quiet. Nothing otherwise.
  std::optional<ScreenUpdate> Renew(std::uint64_t now_ns);
  // The whole screen at once, when changes went after the last whole one: at the end of a
  // run, so that the retained screen a page finds afterwards is the last that was drawn.
  std::optional<ScreenUpdate> Flush(std::uint64_t now_ns);
  // When Renew will give one; nothing when the retained screen is the last.
  std::optional<std::uint64_t> DueNs() const;

 private:
  ScreenUpdate Whole(std::uint64_t now_ns);

  std::string run_;
  std::uint64_t seq_ = 0;
  std::optional<ScreenBuffer> last_;
  std::int64_t last_time_ms_ = 0;
  std::uint64_t whole_at_ns_ = 0;
  bool behind_ = false;  // changes went after the last whole screen
};

// 16 hex digits from the system's random source.
std::string RandomRunId();

}  // namespace dralvo
