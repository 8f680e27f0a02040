/*
 * Turns successive screens into numbered messages: a delta while it is under half the whole
 * screen's size and the last whole one is recent, otherwise the whole screen. A delta sets
 * behind_, which gives DueNs a time and lets Renew or Flush repeat the last screen whole; that
 * clears it.
 */
#include "core/screen_stream.h"

#include <random>
#include <utility>

namespace dralvo {

ScreenStream::ScreenStream(std::string run) : run_(std::move(run)) {}

// Needs last_ set: Next fills it first, and Flush comes here only after a delta from Next.
ScreenUpdate ScreenStream::Whole(std::uint64_t now_ns) {
  whole_at_ns_ = now_ns;
  behind_ = false;
  return {ScreenJson(*last_, last_time_ms_, {run_, seq_}), {}};
}

ScreenUpdate ScreenStream::Next(const ScreenBuffer& cells, std::int64_t time_ms,
                                std::uint64_t now_ns) {
  const std::optional<ScreenBuffer> before = std::exchange(last_, cells);
  last_time_ms_ = time_ms;
  ++seq_;
  if (!before || now_ns >= whole_at_ns_ + kRenewNs) return Whole(now_ns);
  ScreenUpdate update{ScreenJson(cells, time_ms, {run_, seq_}),
                      ScreenDeltaJson(*before, cells, time_ms, {run_, seq_})};
  // A 500-byte delta against a 1000-byte screen already goes out whole.
  if (update.delta.size() * 2 >= update.full.size()) return Whole(now_ns);
  behind_ = true;
  return update;
}

std::optional<ScreenUpdate> ScreenStream::Renew(std::uint64_t now_ns) {
  const std::optional<std::uint64_t> due = DueNs();
  if (!due || now_ns < *due) return std::nullopt;
  return Flush(now_ns);
}

std::optional<ScreenUpdate> ScreenStream::Flush(std::uint64_t now_ns) {
  if (!behind_) return std::nullopt;
  ++seq_;
  return Whole(now_ns);
}

std::optional<std::uint64_t> ScreenStream::DueNs() const {
  if (!behind_) return std::nullopt;
  return whole_at_ns_ + kRenewNs;
}

std::string RandomRunId() {
  std::random_device source;
  const std::uint64_t id = (std::uint64_t{source()} << 32) | source();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(16, '0');
  // Highest digit first: the shift runs from 60 down to 0.
  for (int i = 0; i < 16; ++i) text[static_cast<std::size_t>(i)] = kHex[id >> (60 - 4 * i) & 0xf];
  return text;
}

}  // namespace dralvo
