// The recording on disk: appended line by line, a file a day, and every failure of the
// storage survived with nothing lost of what was taken.
#include "recording/file_recorder.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "recording/record_line.h"
#include "support/constants.h"
#include "support/files.h"
#include "support/time_zone.h"

namespace dralvo {
namespace {

namespace fs = std::filesystem;
using dralvo::testing::kBerlin;
using dralvo::testing::ScopedTimeZone;
using dralvo::testing::FolderRefusingNewFiles;
using dralvo::testing::Slurp;

constexpr std::int64_t kStartMs = dralvo::testing::kWinterMs;

// The clocks a recorder is given, moved by hand so that intervals pass without waiting. The
// functions hold a pointer to this object, so it must stay in place and outlive the recorder,
// whose destructor still stamps a line.
struct FakeClocks {
  std::int64_t wall = kStartMs;
  std::int64_t monotonic = 1'000'000;
  FileRecorder::Clocks Get() {
    return {[this] { return wall; }, [this] { return monotonic; }};
  }
  // Moves both clocks together, as real time would, so that time stamps and intervals stay in
  // step.
  void Advance(std::int64_t ms) {
    wall += ms;
    monotonic += ms;
  }
};

// A recording folder of the test's own.
struct TempDir : dralvo::testing::TempDir {
  TempDir() : dralvo::testing::TempDir("dralvo-rec") {}
};

// A last line without its newline looks the same here as a finished one; tests that care about the
// exact bytes compare the whole file instead.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(Slurp(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Frame At(std::int64_t ms, std::string bytes) { return DecodeFrame(std::move(bytes), ms); }

// An empty string means that no event is waiting. The queue is drained, so a later call returns
// only what happened in between.
std::vector<std::string> TakeEvents(FileRecorder& r) {
  std::vector<std::string> events;
  for (std::string e = r.TakeEvent(); !e.empty(); e = r.TakeEvent()) events.push_back(e);
  return events;
}

// Notes are stamped from the wall clock and frames with their own arrival: after the clock moves
// on by 1000 ms the frame says 08.023, which is the start plus 900, and the closing line says
// 08.123. That closing line comes from the destructor, hence the inner scope.
TEST(FileRecorder, AppendsAFrameOrNoteALineToWhatTheFileHeld) {
  ScopedTimeZone zone("UTC0");
  TempDir dir;
  const std::string path = dir.path() + "/dralvo-2026-12-22.log";
  std::ofstream(path) << "# an earlier run\n";
  FakeClocks clocks;
  {
    FileRecorder r(dir.path(), clocks.Get());
    r.Note("started on COM1 (/dev/ttyS0)");
    r.Record(At(kStartMs + 5, "CH\x01"));
    r.Record(At(kStartMs + 6, ""));  // a quiet line: nothing
    clocks.Advance(1000);
    r.Record(At(kStartMs + 900, "hello"));
    // Four: the earlier run's line, the note and two frames. The recorder is still open here, so
    // the count shows that lines do not wait for its end.
    EXPECT_EQ(Lines(path).size(), 4u) << "each line is in the file as soon as it is taken";
    EXPECT_TRUE(TakeEvents(r).empty());
  }
  EXPECT_EQ(Slurp(path),
            "# an earlier run\n"
            "# 2026-12-22T13:03:07.123+00:00 started on COM1 (/dev/ttyS0)\n"
            "2026-12-22T13:03:07.128+00:00 CH 434801\n"
            "2026-12-22T13:03:08.023+00:00 LOG 68656C6C6F\n"
            "# 2026-12-22T13:03:08.123+00:00 ended\n");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask can only be read by setting it, so it is put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  // This file was there before the recorder, so 0644 is expected, not the 0640 of a file the
  // recorder creates. With a mask of 022 the two stay 0644 and 0640.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST(FileRecorder, ANewFileAtLocalMidnightByTheFramesArrival) {
  ScopedTimeZone zone(kBerlin);
  TempDir dir;
  FakeClocks clocks;
  // One second before midnight in Berlin; the later step of 1500 ms makes it 00:00:00.500, the
  // time on the closing line. The day left behind gets no closing line.
  clocks.wall = *ParseIsoTime("2026-12-22T23:59:59.000+01:00");
  {
    FileRecorder r(dir.path(), clocks.Get());
    r.Record(At(*ParseIsoTime("2026-12-22T23:59:59.950+01:00"), "A"));
    clocks.Advance(1500);  // written after midnight, but it arrived before
    r.Record(At(*ParseIsoTime("2026-12-23T00:00:00.050+01:00"), "B"));
  }
  EXPECT_EQ(Lines(dir.path() + "/dralvo-2026-12-22.log"),
            std::vector<std::string>{"2026-12-22T23:59:59.950+01:00 LOG 41"});
  EXPECT_EQ(Lines(dir.path() + "/dralvo-2026-12-23.log"),
            (std::vector<std::string>{"2026-12-23T00:00:00.050+01:00 LOG 42",
                                      "# 2026-12-23T00:00:00.500+01:00 ended"}));
  // Files the recorder makes are for its user and group alone.
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + "/dralvo-2026-12-23.log").c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
}

TEST(FileRecorder, RefusesAFolderItCannotRecordInto) {
  ScopedTimeZone zone("UTC0");
  TempDir dir;
  const std::string file = dir.path() + "/plain";
  std::ofstream(file) << "x";
  // A folder bearing the day's name, so that opening the day's file for writing must fail although
  // the recording folder itself is good.
  fs::create_directory(dir.path() + "/dralvo-2026-12-22.log");
  const std::optional<std::string> locked = FolderRefusingNewFiles(dir.path());
  // The folder and the reason; each program says where the folder came from (the
  // end-to-end tests hold the monitor's and the bridge's whole lines).
  struct Case {
    std::string dir, reason;
  };
  std::vector<Case> cases = {
      {dir.path() + "/missing", "no such directory"},
      {file, "not a directory"},
      {dir.path(), "cannot write dralvo-2026-12-22.log: is a directory"},
  };
  // Added only if the helper could provide such a folder, so the other cases run either way.
  if (locked) cases.push_back({*locked, "cannot write dralvo-2026-12-22.log: permission denied"});
  FakeClocks clocks;
  for (const auto& c : cases) {
    try {
      FileRecorder r(c.dir, clocks.Get());
      // Reached only if the constructor did not throw. A folder is refused at construction, before
      // the first frame, and the failure is recorded without ending the loop.
      ADD_FAILURE() << "accepted " << c.dir;
    } catch (const RecordingError& e) {
      EXPECT_EQ(e.dir, c.dir);
      EXPECT_EQ(e.reason, c.reason) << c.dir;
    }
  }
}

// Someone who may write the folder plants the day's name first: a link to a file of theirs
// (or of a victim's), a second name of another file, or a file of their own. Each is refused
// with why, and nothing is written through it.
TEST(FileRecorder, ADayFileThatIsNotPlainlyItsOwnIsRefused) {
  ScopedTimeZone zone("UTC0");
  struct Case {
    std::string name, reason;
    std::function<void(const std::string& path, const std::string& victim)> plant;
  };
  std::vector<Case> cases = {
      {"symbolic link", "a symbolic link, not followed",
       [](const std::string& path, const std::string& victim) {
         fs::create_symlink(victim, path);
       }},
      {"dangling symbolic link", "a symbolic link, not followed",
       [](const std::string& path, const std::string& victim) {
         fs::remove(victim);
         fs::create_symlink(victim, path);
       }},
      {"hard link", "it has two names (a hard link)",
       [](const std::string& path, const std::string& victim) {
         fs::create_hard_link(victim, path);
       }},
  };
  // Giving a file to another user takes root, so this case is left out for anyone else.
  if (geteuid() == 0) {
    cases.push_back({"another user's file", "owned by another user (uid 65534)",
                     [](const std::string& path, const std::string&) {
                       std::ofstream(path) << "theirs\n";
                       ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
                     }});
  }
  FakeClocks clocks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that a planted name cannot affect the next one.
    TempDir dir;
    const std::string path = dir.path() + "/dralvo-2026-12-22.log";
    const std::string victim = dir.path() + "/victim";
    std::ofstream(victim) << "precious\n";
    c.plant(path, victim);
    try {
      FileRecorder r(dir.path(), clocks.Get());
      ADD_FAILURE() << "accepted";
    } catch (const RecordingError& e) {
      EXPECT_NE(e.reason.find("cannot write dralvo-2026-12-22.log: " + c.reason), std::string::npos)
          << e.reason;
    }
    // In the dangling case the victim is gone and both sides are empty. Had the recorder written
    // through the link, the victim would exist again with other content, and the comparison would
    // fail.
    EXPECT_EQ(fs::exists(victim) ? Slurp(victim) : "", fs::exists(victim) ? "precious\n" : "");
  }
}

// The file swapped for a link while recording: what went into it since the last check goes
// back, nothing goes through the link, and once the link is gone a real file takes it all.
TEST(FileRecorder, AFileSwappedForALinkWhileRecordingStopsItAndLosesNothing) {
  // The open file follows the rename, so A ends up in moved-away. The swap is noticed only by the
  // check that comes due after the check interval. No check had passed since A was written, so A
  // is kept, with B, for the next file.
  ScopedTimeZone zone("UTC0");
  TempDir dir;
  const std::string path = dir.path() + "/dralvo-2026-12-22.log";
  const std::string victim = dir.path() + "/victim";
  std::ofstream(victim) << "precious\n";
  FakeClocks clocks;
  FileRecorder r(dir.path(), clocks.Get());
  r.Record(At(kStartMs, "A"));
  fs::rename(path, dir.path() + "/moved-away");
  fs::create_symlink(victim, path);
  clocks.Advance(FileRecorder::kCheckIntervalMs);
  r.Record(At(clocks.wall, "B"));
  const std::vector<std::string> stopped = TakeEvents(r);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0], "Recording stopped: dralvo-2026-12-22.log: a symbolic link, not followed");
  EXPECT_EQ(Slurp(victim), "precious\n");

  fs::remove(path);
  clocks.Advance(FileRecorder::kRetryIntervalMs);
  // Taking a frame is what starts the retry: advancing the clock alone does nothing. The new file
  // then receives A, B and C in that order.
  r.Record(At(clocks.wall, "C"));
  EXPECT_EQ(TakeEvents(r), std::vector<std::string>{"Recording again: dralvo-2026-12-22.log"});
  std::string frames;
  for (const std::string& line : Lines(path)) {
    if (const ParsedLine parsed = ParseRecordLine(line); parsed.frame)
      frames += parsed.frame->bytes;
  }
  EXPECT_EQ(frames, "ABC");
  EXPECT_EQ(Slurp(victim), "precious\n");
  EXPECT_FALSE(fs::is_symlink(path));
}

// Each check vouches for what was written before it. A is covered by the check made when B
// arrives; B and C are written after that check and lost with the folder, so they are written
// again together with all that follows. The retry at K brings back B to K but not A.
TEST(FileRecorder, FolderRemovedThenBackKeepsEveryLineAndSaysSoOnce) {
  ScopedTimeZone zone("UTC0");
  TempDir parent;
  const std::string dir = parent.path() + "/rec";
  fs::create_directory(dir);
  const std::string path = dir + "/dralvo-2026-12-22.log";
  FakeClocks clocks;
  FileRecorder r(dir, clocks.Get());
  r.Record(At(kStartMs, "A"));
  clocks.Advance(FileRecorder::kCheckIntervalMs);
  r.Record(At(clocks.wall, "B"));  // checked: A is safe
  const std::string before = Slurp(path);

  fs::remove_all(dir);
  clocks.Advance(300);
  r.Record(At(clocks.wall, "C"));  // still takes writes, into a file nobody will find
  clocks.Advance(FileRecorder::kCheckIntervalMs);
  r.Record(At(clocks.wall, "D"));
  const std::vector<std::string> stopped = TakeEvents(r);
  ASSERT_EQ(stopped.size(), 1u);
  const std::string said =
      "Recording stopped: dralvo-2026-12-22.log: the directory " + dir + " is gone";
  // An event is at most 75 characters: a longer one keeps its first 72 and gets three dots. The
  // length depends on the temporary folder's path, so both outcomes are allowed for. The note in
  // the file keeps the full text.
  EXPECT_EQ(stopped[0], said.size() <= 75 ? said : said.substr(0, 72) + "...");

  // Frames go on being kept; the folder is only tried again after the retry interval.
  for (int i = 0; i < 5; ++i) {
    clocks.Advance(500);
    r.Record(At(clocks.wall, std::string(1, static_cast<char>('E' + i))));
  }
  fs::create_directory(dir);
  // The folder is back, but no clock has moved, so J has to wait in memory like the others.
  r.Record(At(clocks.wall + 1, "J"));
  EXPECT_FALSE(fs::exists(path)) << "tried again before the retry interval";
  EXPECT_TRUE(TakeEvents(r).empty());
  clocks.Advance(FileRecorder::kRetryIntervalMs);
  r.Record(At(clocks.wall, "K"));
  EXPECT_EQ(TakeEvents(r), std::vector<std::string>{"Recording again: dralvo-2026-12-22.log"});

  std::string frames;
  std::vector<std::string> notes;
  for (const std::string& line : Lines(path)) {
    const ParsedLine parsed = ParseRecordLine(line);
    ASSERT_EQ(parsed.error, "") << line;
    if (parsed.frame)
      frames += parsed.frame->bytes;
    else
      notes.push_back(line.substr(32));
  }
  EXPECT_EQ(frames, "BCDEFGHIJK") << "B came again: it was written after the last check";
  EXPECT_EQ(notes, (std::vector<std::string>{"recording stopped: dralvo-2026-12-22.log: "
                                             "the directory " + dir + " is gone",
                                             "recording again"}));
  // A's line was in the lost file before the folder went, so its absence from the new one is no
  // gap in the recording.
  EXPECT_NE(before.find(" LOG 41\n"), std::string::npos);
}

// The destructor has to check once more before it closes. Without that, the frame and the closing
// line would go into a file that no longer has a name.
TEST(FileRecorder, AFileRemovedJustBeforeTheEndGetsItsLastLinesAgain) {
  ScopedTimeZone zone("UTC0");
  TempDir dir;
  const std::string path = dir.path() + "/dralvo-2026-12-22.log";
  FakeClocks clocks;
  {
    FileRecorder r(dir.path(), clocks.Get());
    r.Record(At(kStartMs, "last"));
    fs::remove(path);  // a clean-up job, say
  }
  EXPECT_EQ(Slurp(path),
            "2026-12-22T13:03:07.123+00:00 LOG 6C617374\n"
            "# 2026-12-22T13:03:07.123+00:00 ended\n");
}

TEST(FileRecorder, DiskFullMidLineCompletesTheLineOnceThereIsRoom) {
  ScopedTimeZone zone("UTC0");
  TempDir dir;
  const std::string path = dir.path() + "/dralvo-2026-12-22.log";
  FakeClocks clocks;
  // The limit holds for the whole process, so the old value is kept to be put back. A write
  // starting at the limit also raises SIGXFSZ, which ends a process by default, so the test
  // depends on that signal not being left at its default.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  FileRecorder r(dir.path(), clocks.Get());
  r.Record(At(kStartMs, "first"));
  const auto size = static_cast<rlim_t>(fs::file_size(path));
  // Room for half a line more: the file size limit acts like a disk that fills up.
  rlimit small = saved;
  // Twenty bytes take the second line just as far as "2026-12-22T13:03:07.", in the middle of its
  // time stamp. Only the soft limit is lowered, so it can be raised again without privileges.
  small.rlim_cur = size + 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  r.Record(At(kStartMs + 1, "second"));
  // Taken while recording is stopped: it must be kept for later and cause no second event.
  r.Record(At(kStartMs + 2, "third"));
  const std::vector<std::string> events = TakeEvents(r);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "Recording stopped: dralvo-2026-12-22.log: file size limit reached");
  // The torn half stays in the file, and the rest of the line has to be joined to it later.
  EXPECT_EQ(fs::file_size(path), size + 20);

  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  clocks.Advance(FileRecorder::kRetryIntervalMs);
  r.Record(At(kStartMs + 3, "fourth"));
  EXPECT_EQ(TakeEvents(r), std::vector<std::string>{"Recording again: dralvo-2026-12-22.log"});
  std::string frames;
  for (const std::string& line : Lines(path)) {
    const ParsedLine parsed = ParseRecordLine(line);
    // Starting the second line over, or putting a note right after the torn half, would leave a
    // line that does not parse.
    ASSERT_EQ(parsed.error, "") << line;
    if (parsed.frame) frames += parsed.frame->bytes + " ";
  }
  EXPECT_EQ(frames, "first second third fourth ");
}

}  // namespace
}  // namespace dralvo
