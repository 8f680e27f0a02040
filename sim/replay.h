// Replaying recordings: the frames of one or more recording files, a stretch of them picked
// by time, and the silences that keep their recorded pace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recording/record_line.h"

namespace dralvo::sim {

// The frames of `paths`, file after file, each in the order of its lines; comments and empty
// lines are skipped. False with `error` set ("FILE:LINE: what is wrong", or why a file
// cannot be read) when a file is not a recording.
bool ReadRecordings(const std::vector<std::string>& paths, std::vector<RecordedFrame>& frames,
                    std::string& error);

// A --from or --to time: a whole time as the recording writes it (its offset, or local
// without one), or a local time of day HH:MM, HH:MM:SS or HH:MM:SS.mmm.
struct TimeBound {
  std::optional<std::int64_t> epoch_ms;  // a whole time
  int ms_of_day = 0;                     // else the time of day
};
std::optional<TimeBound> ParseTimeBound(std::string_view text);
// The moment `bound` stands for: a whole time as it is, a time of day its first occurrence
// at or after `reference_ms` (so --from 22:00 --to 06:00 spans the night).
std::int64_t ResolveTimeBound(const TimeBound& bound, std::int64_t reference_ms);

// The frames timed from `from` (included) up to `to` (not included).
std::vector<RecordedFrame> SelectStretch(const std::vector<RecordedFrame>& frames,
                                         std::optional<std::int64_t> from,
                                         std::optional<std::int64_t> to);

// The silence to keep after `frame` so that `next` starts as it did in the recording, its
// gap divided by `speed`: the gap less the time `frame` takes on the line at 9600 baud, and
// never less than `min_silence_ms`, which keeps two frames from merging into one.
long SilenceAfterMs(const RecordedFrame& frame, const RecordedFrame& next, double speed,
                    long min_silence_ms);

}  // namespace dralvo::sim
