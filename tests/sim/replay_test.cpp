// Replaying recordings: the files read, or refused with the file and line; the stretch that
// --from and --to pick; the silences that keep the recorded pace.
#include "sim/replay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/time_zone.h"

namespace dralvo::sim {
namespace {

namespace fs = std::filesystem;
using dralvo::testing::kBerlin;
using dralvo::testing::ScopedTimeZone;

// The result is dereferenced unchecked, so the text must be a valid time with its zone, as a
// recording has it.
std::int64_t T(const char* iso) { return *ParseIsoTime(iso); }

// A directory of its own for each object, removed with everything in it at the end, so a test
// leaves no files behind.
class Files {
 public:
  Files() {
    std::string pattern = (fs::temp_directory_path() / "dralvo-replay-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs a writable string, and returns a pointer into
    // it. dir_ copies the name before pattern goes away.
    dir_ = mkdtemp(pattern.data());
  }
  ~Files() { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // Binary mode writes the bytes unchanged. Writing a name again replaces the file, which the
    // refusal test relies on for "bad.log".
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

 private:
  std::string dir_;
};

TEST(Replay, ReadsFileAfterFileSkippingComments) {
  Files files;
  const std::string a = files.Write("a.log",
                                    "# 2026-12-22T23:59:58.000+01:00 started on COM1\n"
                                    "2026-12-22T23:59:59.000+01:00 CH 434801\n"
                                    "\n"
                                    "2026-12-22T23:59:59.500+01:00 LOG 0D0A\n");
  const std::string b = files.Write("b.log", "2026-12-23T00:00:01.250+01:00 SP 5350\n# ended\n");
  std::vector<RecordedFrame> frames;
  std::string error;
  ASSERT_TRUE(ReadRecordings({a, b}, frames, error)) << error;
  // The count is checked with ASSERT because the lines below index the frames. Three are left once
  // comments and the blank line are skipped, with those of b.log last.
  ASSERT_EQ(frames.size(), 3u);
  // The hex holds the whole frame including its marker: 434801 is 'C', 'H' and 1. The kind written
  // before it adds no bytes.
  EXPECT_EQ(frames[0].bytes, "CH\x01");
  EXPECT_EQ(frames[1].bytes, "\r\n");
  EXPECT_EQ(frames[2].bytes, "SP");
  // From 23:59:59.000 to 00:00:01.250 the next day is 2250 ms, so the date counts and not just the
  // time of day.
  EXPECT_EQ(frames[2].time_ms - frames[0].time_ms, 2250);
}

TEST(Replay, RefusesAFileThatIsNotARecordingByNameAndLine) {
  Files files;
  const std::string good = files.Write("good.log", "2026-12-22T14:03:07.123+01:00 LOG 41\n");
  // Columns count from 1: the time takes 29 characters and "LOG" stands at 31 to 33, so the hex
  // begins at 35. A time without a zone is refused here, although a bound on the command line may
  // leave it out.
  const struct {
    std::string text, error;
  } cases[] = {
      {"# fine\n2026-12-22T14:03:07.123+01:00 LOG 41\n2026-12-22T14:03:07.123+01:00 LOG 4G\n",
       ":3: not a recording: bad hex '4G' at column 35"},
      {"Usage: dralvo.exe [1..4]\n", ":1: not a recording: bad time 'Usage:'"},
      {"hello\n", ":1: not a recording: want a time, a kind and the bytes in hex"},
      {"2026-12-22T14:03:07.123 LOG 41\n", ":1: not a recording: bad time"},
      {std::string("\x7F" "ELF\x02\x01\x01", 7), ":1: not a recording"},
  };
  for (const auto& c : cases) {
    const std::string bad = files.Write("bad.log", c.text);
    std::vector<RecordedFrame> frames;
    std::string error;
    // The good file comes first, so the error must name the second one and count its lines from 1
    // again.
    EXPECT_FALSE(ReadRecordings({good, bad}, frames, error));
    EXPECT_EQ(error.rfind(bad + c.error, 0), 0u) << error;
  }
  std::vector<RecordedFrame> frames;
  std::string error;
  EXPECT_FALSE(ReadRecordings({good, good + ".missing"}, frames, error));
  EXPECT_EQ(error, "cannot read " + good + ".missing: No such file or directory");
}

TEST(Replay, TimeBoundsAreWholeTimesOrLocalTimesOfDay) {
  // Bounds without a zone are read as local time, so the zone is fixed: 14:03 on a December day in
  // Berlin is 13:03 UTC.
  ScopedTimeZone zone(kBerlin);
  const struct {
    const char* text;
    std::optional<std::int64_t> epoch_ms;
    int ms_of_day;
  } good[] = {
      {"14:03", {}, (14 * 60 + 3) * 60'000},
      {"14:03:07", {}, ((14 * 60 + 3) * 60 + 7) * 1000},
      {"00:00:00.5", {}, 500},
      {"2026-12-22T14:03:07.123+01:00", T("2026-12-22T13:03:07.123Z"), 0},
      {"2026-12-22T14:03", T("2026-12-22T13:03:00.000Z"), 0},
  };
  for (const auto& c : good) {
    const auto bound = ParseTimeBound(c.text);
    ASSERT_TRUE(bound) << c.text;
    EXPECT_EQ(bound->epoch_ms, c.epoch_ms) << c.text;
    // ms_of_day has a meaning only when there is no epoch_ms, so it is not compared for whole
    // times.
    if (!c.epoch_ms) {
      EXPECT_EQ(bound->ms_of_day, c.ms_of_day) << c.text;
    }
  }
  // A time of day may not carry a zone, a date needs a time, and the day ends before 24:00.
  for (const char* bad : {"", "14", "24:00", "14:60", "2pm", "14:03Z", "14:03+01:00",
                          "2026-12-22", "2026-13-01T00:00"})
    EXPECT_FALSE(ParseTimeBound(bad)) << bad;
}

TEST(Replay, ATimeOfDayIsItsFirstOccurrenceFromTheReference) {
  ScopedTimeZone zone(kBerlin);
  const std::int64_t evening = T("2026-12-22T21:30:00.000+01:00");
  // The reference itself counts: 21:30 from 21:30 is that same moment, while one millisecond
  // earlier falls on the next day. Over the clock change, noon comes 22 hours after 13:00 instead
  // of 23. A whole time is returned as it is, even when it lies before the reference.
  const struct {
    const char* time;
    std::int64_t reference, want;
  } cases[] = {
      {"22:00", evening, T("2026-12-22T22:00:00.000+01:00")},
      {"06:00", T("2026-12-22T22:00:00.000+01:00"), T("2026-12-23T06:00:00.000+01:00")},
      {"21:30", evening, evening},
      {"21:29:59.999", evening, T("2026-12-23T21:29:59.999+01:00")},
      // Over the night of the spring change: still noon by the local clock.
      {"12:00", T("2026-03-28T13:00:00.000+01:00"), T("2026-03-29T12:00:00.000+02:00")},
      {"2026-12-22T10:00", evening, T("2026-12-22T10:00:00.000+01:00")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveTimeBound(*ParseTimeBound(c.time), c.reference), c.want) << c.time;
}

TEST(Replay, StretchIsFromIncludedToExcluded) {
  std::vector<RecordedFrame> frames;
  for (std::int64_t t : {100, 200, 300, 400}) frames.push_back({t, FrameKind::LogFrame, "x"});
  // Reduces the picked frames to their times, so that a comparison shows both choice and order.
  const auto times = [](const std::vector<RecordedFrame>& picked) {
    std::vector<std::int64_t> t;
    for (const auto& f : picked) t.push_back(f.time_ms);
    return t;
  };
  // The frame at 200 is in and the one at 400 is out. A missing bound leaves that end open.
  EXPECT_EQ(times(SelectStretch(frames, 200, 400)), (std::vector<std::int64_t>{200, 300}));
  EXPECT_EQ(times(SelectStretch(frames, std::nullopt, 201)), (std::vector<std::int64_t>{100, 200}));
  EXPECT_EQ(times(SelectStretch(frames, 301, std::nullopt)), (std::vector<std::int64_t>{400}));
  EXPECT_TRUE(SelectStretch(frames, 500, std::nullopt).empty());
}

TEST(Replay, SilenceKeepsTheRecordedStartsApartButFramesNeverMerge) {
  // Only the length of this frame matters, as it sets the time spent on the line.
  const RecordedFrame thirteen{0, FrameKind::ChannelFrame, std::string(13, 'x')};  // 13.5 ms
  const auto next_at = [](std::int64_t t) { return RecordedFrame{t, FrameKind::LogFrame, "y"}; };
  // The gap is divided by the speed first and the frame's own time then taken off at full length:
  // 3000 / 4 - 13.5 is 736.5, given as 737. At speed 10 the result is 86.5, below the least
  // silence of 250 passed as the last argument, so 250 is used. A negative gap ends there too.
  const struct {
    std::int64_t next;
    double speed;
    long want;
  } cases[] = {
      {1000, 1, 987},       // the frame's own 13.5 ms on the line come off the gap
      {3000, 4, 737},       // 750 ms after dividing
      {1000, 10, 250},      // 100 ms would merge the frames: the least silence instead
      {300, 0.5, 587},      // slower than recorded
      {-5000, 1, 250},      // a clock set back between two files
      {3'600'000, 1, 3'599'987},  // an hour's gap is kept
  };
  for (const auto& c : cases)
    EXPECT_EQ(SilenceAfterMs(thirteen, next_at(c.next), c.speed, 250), c.want)
        << "next at " << c.next << " speed " << c.speed;
}

}  // namespace
}  // namespace dralvo::sim
