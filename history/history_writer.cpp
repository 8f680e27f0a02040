/*
 * Sums the numeric values of frames by minute and writes the finished minutes, with journal events
 * and silences, to the store. Tick takes out the minutes already over, Flush the open one too, and
 * both end in Commit. Commit adds them to one pending batch, which is emptied after a write that
 * succeeded, so a failed one can be repeated whole.
 */
#include "history/history_writer.h"

#include <algorithm>
#include <utility>

#include "history/history_fields.h"
#include "protocol/text.h"

namespace dralvo::history {
namespace {

// Minutes since the epoch, rounded down also before 1970.
std::int64_t MinuteOf(std::int64_t ms) {
  // A plain division would put -1 ms in minute 0; this gives -((1 + 59,999) / 60,000) = -1.
  return ms >= 0 ? ms / kMinuteMs : -((-ms + kMinuteMs - 1) / kMinuteMs);
}

}  // namespace

void MinuteBuilder::Add(int slot, std::int64_t time_ms, std::string_view key, double value) {
  auto [it, added] = open_.try_emplace(std::make_tuple(MinuteOf(time_ms), slot, std::string(key)));
  Sum& s = it->second;
  // A new Sum starts with zeros, so the first value must replace them: 21.5 alone would otherwise
  // leave a min of 0.
  if (added || value < s.min) s.min = value;
  if (added || value > s.max) s.max = value;
  s.sum += value;
  ++s.count;
}

void MinuteBuilder::AddFrame(const Frame& frame) {
  const std::optional<int> slot = ValueSlot(frame);
  if (!slot) return;
  for (const FieldValue& v : NumericValues(frame)) Add(*slot, frame.arrival_ms, v.key, v.value);
}

std::vector<MinuteRow> MinuteBuilder::TakeBefore(std::optional<std::int64_t> minute) {
  std::vector<MinuteRow> rows;
  auto it = open_.begin();
  // The minute is the first part of the key, so the map runs in time order and the loop can stop
  // at the first minute still open.
  for (; it != open_.end() && (!minute || std::get<0>(it->first) < *minute); ++it) {
    const auto& [m, slot, key] = it->first;
    const Sum& s = it->second;
    // Add makes an entry and counts its value in one call, so count is at least 1. Values 20, 21
    // and 25 give min 20, mean 22, max 25.
    rows.push_back({slot, m, key, s.min, s.sum / static_cast<double>(s.count), s.max, s.count});
  }
  open_.erase(open_.begin(), it);
  return rows;
}

HistoryWriter::HistoryWriter(Store& store, int history_days)
    : store_(store), history_days_(history_days) {}

void HistoryWriter::OnFrame(const Frame& frame) { builder_.AddFrame(frame); }

void HistoryWriter::OnJournal(JournalEntry entry) { pending_.journal.push_back(std::move(entry)); }

void HistoryWriter::OnSilence(Silence silence) { pending_.silences.push_back(std::move(silence)); }

void HistoryWriter::Tick(std::int64_t now_ms) { Commit(MinuteOf(now_ms), now_ms); }

void HistoryWriter::Flush(std::int64_t now_ms) { Commit(std::nullopt, now_ms); }

void HistoryWriter::Commit(std::optional<std::int64_t> before_minute, std::int64_t now_ms) {
  std::vector<MinuteRow> closed = builder_.TakeBefore(before_minute);
  pending_.minutes.insert(pending_.minutes.end(), std::make_move_iterator(closed.begin()),
                          std::make_move_iterator(closed.end()));
  // The rows taken first are at the front: of 46,100 rows, the first 20 go.
  if (pending_.minutes.size() > kMaxPendingRows) {
    const std::size_t extra = pending_.minutes.size() - kMaxPendingRows;
    pending_.minutes.erase(pending_.minutes.begin(),
                           pending_.minutes.begin() + static_cast<std::ptrdiff_t>(extra));
    dropped_rows_ += extra;
  }
  if (pending_.empty()) return;
  // After a failure at 100,000 ms, ticks up to 109,999 stop here and keep their data. Flush passes
  // no minute, so it tries at once.
  if (failing_ && now_ms < next_try_ms_ && before_minute) return;
  try {
    // The prune rides in the minute's transaction: one commit a minute.
    if (history_days_ > 0) pending_.prune_before_ms = now_ms - history_days_ * kDayMs;
    pruned_rows_ += store_.Write(pending_);
    written_rows_ += pending_.minutes.size();
    pending_ = Batch{};
    if (failing_) {
      failing_ = false;
      events_.push_back("writing the history to " + Printable(store_.path()) + " again");
    }
  } catch (const StoreError& e) {
    next_try_ms_ = now_ms + kRetryIntervalMs;
    last_error_ = e.reason;
    if (!failing_) {
      failing_ = true;
      events_.push_back("cannot write the history to " + Printable(e.path) + ": " + e.reason +
                        "; trying again every " + std::to_string(kRetryIntervalMs / 1000) + " s");
    }
  }
}

std::string HistoryWriter::TakeEvent() {
  if (events_.empty()) return {};
  std::string event = std::move(events_.front());
  events_.pop_front();
  return event;
}

}  // namespace dralvo::history
