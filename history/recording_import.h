// Recordings (the monitor's and the bridge's daily files, recording/record_line.h) made
// into history: each value's minutes, and the alarms and silences of replaying the frames
// through the alarm watch. Importing the same files again changes nothing: their minutes
// are replaced by the same minutes, their events are already there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "history/store.h"

namespace dralvo::history {

struct ImportCounts {
  int files = 0;
  std::uint64_t frames = 0;
  std::uint64_t minute_rows = 0;
  std::uint64_t journal = 0;
  std::uint64_t silences = 0;
  std::uint64_t bad_lines = 0;   // not a recording's line (a line cut by a crash): skipped
  std::int64_t pruned_rows = 0;  // minute rows older than the store keeps
  int unreadable = 0;            // files (or folders) that could not be read
};

// The recording files of `paths`: a file as it is, a folder its dralvo-*.log files in name
// (date) order. Each file's minutes go into the store in one transaction; the store is
// pruned to `history_days` before `now_ms`. `warn` gets one line for each problem ("FILE:
// LINE: what is wrong", "FILE: cannot read it: why"; outside text quoted). Throws
// StoreError when the store cannot be written.
ImportCounts ImportRecordings(Store& store, const std::vector<std::string>& paths,
                              const Settings& settings, int history_days, std::int64_t now_ms,
                              const std::function<void(const std::string&)>& warn);

// The recording files of `paths` as ImportRecordings takes them, folders listed; `warn` as
// there, for a path that cannot be listed.
std::vector<std::string> RecordingFiles(const std::vector<std::string>& paths,
                                        const std::function<void(const std::string&)>& warn,
                                        int& unreadable);

}  // namespace dralvo::history
