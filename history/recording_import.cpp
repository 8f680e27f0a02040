/*
 * Reads recording files line by line and feeds each decoded frame both to a HistoryWriter, for the
 * minutes, and to an alarm replay, for the events and silences. The replay fills a batch that is
 * handed to the writer and flushed after each file. One writer and one replay serve all the files,
 * so a run that goes on from one daily file to the next is not cut at the file's end.
 */
#include "history/recording_import.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

#include "base/posix.h"
#include "history/alarm_replay.h"
#include "history/history_writer.h"
#include "protocol/text.h"
#include "recording/record_line.h"

namespace dralvo::history {
namespace {

// The first bad lines of a file are told; the rest only counted.
constexpr int kToldBadLines = 5;

bool IsRecordingName(std::string_view name) {
  return name.starts_with("dralvo-") && name.ends_with(".log");
}

// "started ..." or "bridge started ..." begins a run of the recorder, "ended" ends one: a
// note line is "# TIME text".
bool RunBoundary(std::string_view line) {
  if (!line.starts_with("# ")) return false;
  // The search starts after "# ", so it finds the space behind the time: "# 2026-12-22T06:00
  // ended" leaves "ended".
  const std::size_t space = line.find(' ', 2);
  if (space == std::string_view::npos) return false;
  const std::string_view text = line.substr(space + 1);
  return text.starts_with("started") || text.starts_with("bridge started") || text == "ended";
}

void Pass(Batch& batch, HistoryWriter& writer, ImportCounts& counts) {
  counts.journal += batch.journal.size();
  counts.silences += batch.silences.size();
  for (JournalEntry& e : batch.journal) writer.OnJournal(std::move(e));
  for (Silence& s : batch.silences) writer.OnSilence(std::move(s));
  // Emptied, so the next file's commit does not hand on and count the same events again.
  batch = Batch{};
}

}  // namespace

std::vector<std::string> RecordingFiles(const std::vector<std::string>& paths,
                                        const std::function<void(const std::string&)>& warn,
                                        int& unreadable) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      warn(Printable(path) + ": cannot read it: " + ErrnoText(errno));
      ++unreadable;
      continue;
    }
    // The name test below is for folder listings; a path given directly is taken whatever it is
    // called.
    if (!S_ISDIR(st.st_mode)) {
      files.push_back(path);
      continue;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) {
      warn(Printable(path) + ": cannot list it: " + ErrnoText(errno));
      ++unreadable;
      continue;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
      if (IsRecordingName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    // readdir gives names in no set order, and the replay needs the older files first.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) files.push_back(path + "/" + name);
  }
  return files;
}

ImportCounts ImportRecordings(Store& store, const std::vector<std::string>& paths,
                              const Settings& settings, int history_days, std::int64_t now_ms,
                              const std::function<void(const std::string&)>& warn) {
  ImportCounts counts;
  HistoryWriter writer(store, history_days);
  AlarmReplay replay(settings);
  Batch batch;
  const auto commit = [&] {
    Pass(batch, writer, counts);
    writer.Flush(now_ms);
    // Flush reports a failed write through Failing instead of throwing. Turning it into an
    // exception ends the import here; the files committed before stay in the store.
    if (writer.Failing()) throw StoreError(store.path(), writer.last_error());
  };
  for (const std::string& file : RecordingFiles(paths, warn, counts.unreadable)) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "re"),
                                                             std::fclose);
    if (!in) {
      warn(Printable(file) + ": cannot read it: " + ErrnoText(errno));
      ++counts.unreadable;
      continue;
    }
    ++counts.files;
    char* data = nullptr;
    std::size_t capacity = 0;
    std::uint64_t number = 0;
    int told = 0;
    ssize_t length;
    // getline reuses and grows one buffer for all lines, so it is freed once, after the loop. The
    // line is a view into it and holds until the next read.
    while ((length = ::getline(&data, &capacity, in.get())) >= 0) {
      ++number;
      std::string_view line(data, static_cast<std::size_t>(length));
      if (line.ends_with('\n')) line.remove_suffix(1);
      if (RunBoundary(line)) {
        replay.EndRun(batch);
        continue;
      }
      ParsedLine parsed = ParseRecordLine(line);
      if (!parsed.error.empty()) {
        ++counts.bad_lines;
        // Counted for each file afresh: its first five bad lines are told, the sixth and later
        // only add to bad_lines.
        if (told++ < kToldBadLines) {
          warn(Printable(file) + ":" + std::to_string(number) + ": " + parsed.error + "; skipped");
        }
        continue;
      }
      // A line without error or frame, such as another note, is passed over and not counted as
      // bad.
      if (!parsed.frame) continue;
      ++counts.frames;
      const Frame frame = DecodeFrame(std::move(parsed.frame->bytes), parsed.frame->time_ms);
      // The frame carries the recorded time, so minutes and alarms fall where they happened, not
      // at the time of the import.
      writer.OnFrame(frame);
      replay.Feed(frame, batch);
    }
    // getline returns -1 both at the end and on an error; ferror tells them apart. What was read
    // before the error is still committed.
    const bool failed = std::ferror(in.get()) != 0;
    std::free(data);
    if (failed) {
      warn(Printable(file) + ": cannot read it to the end: " + ErrnoText(errno));
      ++counts.unreadable;
    }
    commit();
  }
  // The last run may have no "ended" note. Closing it can add events after the last file's commit,
  // so one more follows.
  replay.EndRun(batch);
  commit();
  counts.minute_rows = writer.written_rows();
  counts.pruned_rows = writer.pruned_rows();
  return counts;
}

}  // namespace dralvo::history
