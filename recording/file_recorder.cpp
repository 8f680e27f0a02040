#include "recording/file_recorder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/posix.h"
#include "protocol/text.h"
#include "recording/record_line.h"

namespace dralvo {

namespace {

// The date at the start of a line, "YYYY-MM-DD": frame lines begin with their time, notes
// with "# " and theirs.
constexpr std::size_t kDateLength = 10;

// Why a file could not be opened or written, in a few words.
std::string Reason(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return "permission denied";
    case ENOSPC: return "disk full";
    case EDQUOT: return "disk quota exceeded";
    case EFBIG: return "file size limit reached";
    case EROFS: return "read-only file system";
    default: return ErrnoText(err);
  }
}

std::string FileName(std::string_view date) { return "dralvo-" + std::string(date) + ".log"; }

bool IsDirectory(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

RecordingError::RecordingError(std::string folder, std::string why)
    : std::runtime_error("cannot record into " + Printable(folder) + ": " + why),
      dir(std::move(folder)),
      reason(std::move(why)) {}

FileRecorder::Clocks FileRecorder::SystemClocks() {
  return {WallMs, [] { return static_cast<std::int64_t>(MonotonicNs() / 1000000); }};
}

FileRecorder::FileRecorder(std::string dir, Clocks clocks)
    : dir_(std::move(dir)), clocks_(std::move(clocks)) {
  const auto refuse = [this](const std::string& why) { throw RecordingError(dir_, why); };
  struct stat st{};
  if (stat(dir_.c_str(), &st) != 0) refuse(errno == ENOENT ? "no such directory" : Reason(errno));
  if (!S_ISDIR(st.st_mode)) refuse("not a directory");
  // A file size limit (ulimit -f) must fail the write, not end the monitor: the signal it
  // raises stays blocked, so no handler of the program's (the terminal's ends it) runs.
  sigset_t file_size;
  sigemptyset(&file_size);
  sigaddset(&file_size, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &file_size, nullptr);
  const std::string date = LocalDate(clocks_.wall_ms());
  if (const std::string error = Open(date); !error.empty())
    refuse("cannot write " + FileName(date) + ": " + error);
  last_check_ms_ = clocks_.monotonic_ms();
}

FileRecorder::~FileRecorder() {
  std::string line = FormatNoteLine(clocks_.wall_ms(), "ended");
  std::string date = line.substr(2, kDateLength);
  Add(std::move(date), std::move(line), false, /*force_retry=*/true);
  Close();
}

std::string FileRecorder::PathFor(std::string_view date) const {
  return dir_ + "/" + FileName(date);
}

void FileRecorder::Record(const Frame& frame) {
  if (frame.bytes.empty()) {
    Retry();
    return;
  }
  std::string line = FormatFrameLine(frame);
  std::string date = line.substr(0, kDateLength);
  Add(std::move(date), std::move(line), true, false);
}

void FileRecorder::Note(std::string_view text) {
  std::string line = FormatNoteLine(clocks_.wall_ms(), text);
  std::string date = line.substr(2, kDateLength);
  Add(std::move(date), std::move(line), false, false);
}

std::string FileRecorder::TakeEvent() {
  if (events_.empty()) return {};
  std::string event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void FileRecorder::Add(std::string date, std::string text, bool frame, bool force_retry) {
  Queue(std::move(date), std::move(text), frame);
  Flush(force_retry);
}

void FileRecorder::Queue(std::string date, std::string text, bool frame) {
  // Only a stopped recording keeps lines; past the limit the newest go, counted.
  if (stopped_ && pending_bytes_ + text.size() > kMaxBacklogBytes) {
    if (frame) ++dropped_frames_;
    return;
  }
  pending_bytes_ += text.size();
  pending_.push_back({std::move(date), std::move(text), frame});
}

void FileRecorder::Flush(bool force_retry) {
  const std::int64_t now = clocks_.monotonic_ms();
  if (stopped_) {
    if (!force_retry && now < next_retry_ms_) return;
    next_retry_ms_ = now + kRetryIntervalMs;
  }
  // A last flush checks too: lines that went into a removed file are not left there.
  const bool check_due =
      !unchecked_.empty() && (force_retry || now - last_check_ms_ >= kCheckIntervalMs);
  if (fd_ >= 0 && (stopped_ || check_due)) CheckPath();
  while (!pending_.empty()) {
    if (!WriteFront()) return;
  }
  if (!stopped_) return;

  stopped_ = false;
  const std::string lost =
      dropped_frames_ > 0 ? "; " + std::to_string(dropped_frames_) + " frames lost" : "";
  dropped_frames_ = 0;
  AddEvent("Recording again: " + FileName(date_) + lost);
  const std::string note = FormatNoteLine(clocks_.wall_ms(), "recording again" + lost);
  Queue(note.substr(2, kDateLength), note, false);
  while (!pending_.empty()) {
    if (!WriteFront()) return;
  }
}

bool FileRecorder::WriteFront() {
  Line& line = pending_.front();
  if (fd_ >= 0 && date_ != line.date) {
    // A new day. The old file is checked first, so that what it may have lost goes back.
    if (unchecked_.empty() || CheckPath()) Close();
    unchecked_.clear();
    return true;
  }
  if (fd_ < 0) {
    if (const std::string error = Open(line.date); !error.empty()) {
      Stop(FileName(line.date), error);
      return false;
    }
  }
  const ssize_t n = write(fd_, line.text.data() + written_, line.text.size() - written_);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    Stop(FileName(date_), n < 0 ? Reason(errno) : "nothing was written");
    return false;
  }
  // A short write (the disk filled up in the middle) leaves the rest for the same file,
  // which then holds the line whole once it goes on.
  written_ += static_cast<std::size_t>(n);
  if (written_ < line.text.size()) return true;
  written_ = 0;
  pending_bytes_ -= line.text.size();
  unchecked_.push_back(std::move(line));
  pending_.pop_front();
  return true;
}

std::string FileRecorder::Open(const std::string& date) {
  const std::string path = PathFor(date);
  // O_NONBLOCK: a FIFO in its place must not hang the monitor at the open. O_NOFOLLOW: a
  // link planted under the day's name by someone who may write the folder would lead our
  // lines (and our rights) into a file of their choosing.
  const int fd = open(
      path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW,
      kFileMode);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT && !IsDirectory(dir_)) return "the directory " + Printable(dir_) + " is gone";
    if (err == ELOOP) return "a symbolic link, not followed";
    return Reason(err);
  }
  struct stat st{};
  std::string refused;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    refused = "not a regular file";
  } else if (st.st_uid != geteuid()) {
    refused = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
  } else if (st.st_nlink != 1) {
    refused = "it has two names (a hard link)";
  } else if (struct stat named{}; lstat(path.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
                                  named.st_ino != st.st_ino) {
    refused = "it was replaced while it was opened";
  }
  if (!refused.empty()) {
    close(fd);
    return refused;
  }
  fd_ = fd;
  date_ = date;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  written_ = 0;
  last_check_ms_ = clocks_.monotonic_ms();
  return {};
}

void FileRecorder::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  written_ = 0;
}

bool FileRecorder::CheckPath() {
  last_check_ms_ = clocks_.monotonic_ms();
  // lstat: a link put in the file's place is not the file, wherever it leads.
  struct stat st{};
  if (lstat(PathFor(date_).c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    unchecked_.clear();
    return true;
  }
  // Written into a file nobody will find: those lines go back to be written again.
  for (auto it = unchecked_.rbegin(); it != unchecked_.rend(); ++it) {
    pending_bytes_ += it->text.size();
    pending_.push_front(std::move(*it));
  }
  unchecked_.clear();
  Close();
  return false;
}

void FileRecorder::Stop(const std::string& file_name, const std::string& reason) {
  next_retry_ms_ = clocks_.monotonic_ms() + kRetryIntervalMs;
  if (stopped_) return;
  stopped_ = true;
  AddEvent("Recording stopped: " + file_name + ": " + reason);
  const std::string note = FormatNoteLine(clocks_.wall_ms(), "recording stopped: " + file_name +
                                                                 ": " + reason);
  Queue(note.substr(2, kDateLength), note, false);
}

void FileRecorder::AddEvent(std::string text) {
  // One row of the log window.
  if (text.size() > kMaxLogEventLength) text = text.substr(0, kMaxLogEventLength - 3) + "...";
  constexpr std::size_t kMaxEvents = 8;
  if (events_.size() >= kMaxEvents) events_.pop_front();
  events_.push_back(std::move(text));
}

}  // namespace dralvo
