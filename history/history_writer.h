// A live writer of the store: frames, journal events and silences as they come, the
// minutes made of the frames, and one transaction a minute. A program with a line (the
// bridge, the monitor) feeds it from its loop; the import feeds it a recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "history/store.h"
#include "protocol/frame.h"

namespace dralvo::history {

inline constexpr std::int64_t kMinuteMs = 60'000;
inline constexpr std::int64_t kDayMs = 24 * 60 * kMinuteMs;
inline constexpr int kDefaultHistoryDays = 400;

// The minutes being made: each value's min, sum and count by slot, minute and key.
class MinuteBuilder {
 public:
  void Add(int slot, std::int64_t time_ms, std::string_view key, double value);
  void AddFrame(const Frame& frame);  // its NumericValues at its arrival time
  // The minutes that begin before `minute` (every minute for none), taken out.
  std::vector<MinuteRow> TakeBefore(std::optional<std::int64_t> minute);
  bool empty() const { return open_.empty(); }

 private:
  struct Sum {
    double min = 0, max = 0, sum = 0;
    std::int64_t count = 0;
  };
  std::map<std::tuple<std::int64_t, int, std::string>, Sum, std::less<>> open_;
};

class HistoryWriter {
 public:
  // While writes fail, this many minute rows are kept for the next try (a day of every
  // field); older ones are dropped first.
  static constexpr std::size_t kMaxPendingRows = 24 * 60 * 32;
  static constexpr std::int64_t kRetryIntervalMs = 10'000;

  // `history_days`: what is kept; older minutes, events and silences are pruned after the
  // commits. 0: nothing is pruned.
  HistoryWriter(Store& store, int history_days);

  void OnFrame(const Frame& frame);
  void OnJournal(JournalEntry entry);
  // A silence begun (no end) or ended (the same slot, kind and start, with its end).
  void OnSilence(Silence silence);

  // With the wall clock, at least once a minute: the minutes that ended before `now_ms`'s
  // minute, with the events since the last commit, in one transaction, then the prune. A
  // failed write is told once (TakeEvent) and tried again at a Tick kRetryIntervalMs later;
  // what it holds is kept meanwhile. Never throws.
  void Tick(std::int64_t now_ms);
  // Everything, the open minute too (at the end of a run or of an import's file).
  void Flush(std::int64_t now_ms);

  // The next thing to tell ("cannot write the history to PATH: ...", "writing ... again"),
  // empty when there is none; outside text quoted.
  std::string TakeEvent();

  bool Failing() const { return failing_; }
  // Why the last write failed, as StoreError says it; empty while none has.
  const std::string& last_error() const { return last_error_; }
  std::uint64_t dropped_rows() const { return dropped_rows_; }
  std::uint64_t written_rows() const { return written_rows_; }
  std::int64_t pruned_rows() const { return pruned_rows_; }

 private:
  void Commit(std::optional<std::int64_t> before_minute, std::int64_t now_ms);

  Store& store_;
  int history_days_;
  MinuteBuilder builder_;
  Batch pending_;
  bool failing_ = false;
  std::string last_error_;
  std::int64_t next_try_ms_ = 0;
  std::uint64_t dropped_rows_ = 0;
  std::uint64_t written_rows_ = 0;
  std::int64_t pruned_rows_ = 0;
  std::deque<std::string> events_;
};

}  // namespace dralvo::history
