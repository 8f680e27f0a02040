// The recording on disk: one text file a day in the folder DRALVO_RECORD names,
// dralvo-YYYY-MM-DD.log by the local date, only ever appended to (format: record_line.h).
//
// The day's file is only ever a regular file of the recording's own user, with no other
// name: a symbolic link, a hard link or another user's file in its place is refused (the
// recording stops and says why, and tries again as after any failure), and the file is
// created with kFileMode (less the umask).
//
// Every line goes out whole in one write() as soon as it is known, so a monitor that
// crashes loses nothing it had taken. A write that fails (disk full, folder removed) does
// not stop the monitor: the lines are kept in memory (up to kMaxBacklogBytes), the log
// window is told once, and the file is tried again at a frame end every kRetryIntervalMs;
// when that works the kept lines follow, and the log window is told again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/frame_recorder.h"
#include "screens/layout.h"

namespace dralvo {

// The folder cannot be recorded into: `dir` as given (outside text) and the reason in a few
// words ("no such directory", "cannot write dralvo-2026-12-22.log: permission denied").
// Each program says where the folder came from; what() is only a plain fallback.
class RecordingError : public std::runtime_error {
 public:
  RecordingError(std::string folder, std::string why);
  std::string dir;
  std::string reason;
};

class FileRecorder final : public FrameRecorder {
 public:
  // Milliseconds: the wall clock (since the epoch) for the notes' times, and a monotonic
  // clock for the retries. Tests set their own.
  struct Clocks {
    std::function<std::int64_t()> wall_ms;
    std::function<std::int64_t()> monotonic_ms;
  };
  static Clocks SystemClocks();

  // Opens today's file in `dir` for appending, creating it if need be; throws
  // RecordingError when `dir` does not exist, is not a directory or cannot be written.
  explicit FileRecorder(std::string dir, Clocks clocks = SystemClocks());
  ~FileRecorder() override;  // notes "ended", makes a last attempt at what is kept, closes
  FileRecorder(const FileRecorder&) = delete;
  FileRecorder& operator=(const FileRecorder&) = delete;

  void Record(const Frame& frame) override;
  void Retry() override { Flush(false); }
  void Note(std::string_view text) override;
  std::string TakeEvent() override;

  // The path of the day's file for `date` ("2026-12-22").
  std::string PathFor(std::string_view date) const;

  // Readable by the user's group, for a reader of the farm's records, and nobody else.
  static constexpr mode_t kFileMode = 0640;
  static constexpr std::int64_t kRetryIntervalMs = 3000;
  // How often, while lines are being written, the file is checked to be still where its
  // name says: a file whose folder was removed still takes writes, and they would be lost.
  static constexpr std::int64_t kCheckIntervalMs = 2000;
  static constexpr std::size_t kMaxBacklogBytes = std::size_t{1} << 20;
  static constexpr auto kMaxLogEventLength = static_cast<std::size_t>(layout::kLogTextWidth);

 private:
  struct Line {
    std::string date;  // the day whose file it belongs in
    std::string text;  // "\n" included
    bool frame;
  };

  void Add(std::string date, std::string text, bool frame, bool force_retry);
  void Queue(std::string date, std::string text, bool frame);
  // Writes what is kept, unless stopped and the next retry is not due.
  void Flush(bool force_retry);
  bool WriteFront();  // the first kept line, or the rest of it; false once stopped
  std::string Open(const std::string& date);  // empty, or why it failed
  void Close();
  // False when the open file's name no longer leads to it (removed, replaced, renamed);
  // the lines written since the last check then go back to be written again.
  bool CheckPath();
  void Stop(const std::string& file_name, const std::string& reason);
  void AddEvent(std::string text);

  std::string dir_;
  Clocks clocks_;

  int fd_ = -1;
  std::string date_;  // of the open file
  dev_t dev_ = 0;
  ino_t ino_ = 0;

  std::deque<Line> pending_;  // not yet in the file, oldest first
  std::size_t pending_bytes_ = 0;
  std::size_t written_ = 0;  // bytes of pending_.front() already in the open file
  std::deque<Line> unchecked_;  // written since the last CheckPath
  std::int64_t last_check_ms_ = 0;

  bool stopped_ = false;
  std::int64_t next_retry_ms_ = 0;
  std::uint64_t dropped_frames_ = 0;  // not kept while stopped: the backlog was full
  std::deque<std::string> events_;
};

}  // namespace dralvo
