// Recording end to end: the real monitor records what the line brings, the simulator plays
// the recording back into a second monitor, and failing storage never stops either.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/posix.h"
#include "e2e/checks.h"
#include "e2e/harness.h"
#include "e2e/simulator.h"
#include "recording/record_line.h"
#include "support/files.h"
#include "support/links.h"

namespace dralvo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kFixture = std::string(DRALVO_FIXTURES) + "/sim-session.log";

using dralvo::testing::FolderRefusingNewFiles;
using dralvo::testing::Slurp;

// A recording folder of the test's own.
struct TempDir : dralvo::testing::TempDir {
  TempDir() : dralvo::testing::TempDir("dralvo-e2e-rec") {}
};

// The day files of a recording folder, oldest first (a test that runs over midnight has two).
std::vector<std::string> DayFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored))
    if (entry.path().filename().string().starts_with("dralvo-")) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

struct Recording {
  std::vector<RecordedFrame> frames;
  std::vector<std::string> notes;  // the text of each comment, after its time
  std::string errors;              // lines that are not a recording's
};

Recording Read(const std::vector<std::string>& files) {
  Recording r;
  for (const std::string& file : files) {
    std::istringstream in(Slurp(file));
    for (std::string line; std::getline(in, line);) {
      ParsedLine parsed = ParseRecordLine(line);
      if (!parsed.error.empty())
        r.errors += file + ": " + line + ": " + parsed.error + "\n";
      else if (parsed.frame)
        r.frames.push_back(std::move(*parsed.frame));
      else if (line.size() > 32)
        r.notes.push_back(line.substr(32));  // "# " and a 29-character time and a blank
    }
  }
  return r;
}
Recording ReadDir(const std::string& dir) { return Read(DayFiles(dir)); }

std::size_t FramesIn(const std::string& dir) { return ReadDir(dir).frames.size(); }

// The frames as "KIND hex" lines, for comparisons that show what differs.
std::string Listing(const std::vector<RecordedFrame>& frames) {
  std::string out;
  for (const RecordedFrame& f : frames) out += std::string(KindName(f.kind)) + " " + Hex(f.bytes) + "\n";
  return out;
}


// Every cell as glyph and colours, the clock's time of day left out.
// Every cell but the clock's digits, and the time of day in the note that the values went
// stale with the line (the time the line went, not the frames').
std::vector<std::string> Cells(const Session& s) {
  std::vector<std::string> cells;
  const std::string stale = "Values stale: no frame since ";
  for (int row = 1; row <= 25; ++row)
    for (int column = 1; column <= 80; ++column) {
      if (row == 1 && column >= 71 && column <= 78) continue;
      if (row >= 20 && row <= 23 && s.Text(row, 4, 3 + static_cast<int>(stale.size())) == stale &&
          column >= 4 + static_cast<int>(stale.size()) &&
          column < 12 + static_cast<int>(stale.size()))
        continue;
      const ScreenCell c = s.Cell(column, row);
      cells.push_back(c.glyph + "/" + std::to_string(c.fg) + "/" + std::to_string(c.bg) +
                      (c.bold ? "b" : "") + (c.reverse ? "r" : ""));
    }
  return cells;
}

std::string CellDifferences(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::string out;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) out += "cell " + std::to_string(i) + ": " + a[i] + " vs " + b[i] + "\n";
  return out;
}

// A monitor on a simulator's line, started while the simulator waits in its lead-in so
// that it takes every frame, and the simulator then let go. `link` names the device for
// the monitor, so two monitors in turn can show the same port texts.
void StartOnSimulator(Simulator& sim, const fs::path& link, Options options,
                      std::optional<Session>& monitor) {
  const std::string device = sim.Device();
  sim.Pause();
  ASSERT_FALSE(device.empty()) << "the simulator named no device; it said: " << sim.Output();
  dralvo::testing::Repoint(link, device);
  options.serial_device = link.string();
  monitor.emplace(options);
  ASSERT_TRUE(monitor->WaitForMainScreen()) << monitor->Dump();
  // The monitor holds the line; once the simulator is gone, the /dev/pts/N the link named
  // is the next pseudo-terminal's, which nobody may take through it.
  fs::remove(link);
  sim.Resume();
}

// Reads the monitor's screen until the simulator has sent everything and gone, and the
// monitor has said that its line went with it.
void RunToLineLost(Simulator& sim, Session& monitor) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!sim.WaitExit(50ms) && std::chrono::steady_clock::now() < deadline) monitor.Pump(50ms);
  ASSERT_EQ(sim.WaitExit(0ms), std::optional<int>(0)) << sim.Output();
  ASSERT_TRUE(monitor.WaitFor([&] { return LogHas(monitor, "lost: device gone; retrying"); }))
      << monitor.Dump();
  monitor.Pump(300ms);  // the clock and the hint after the last frame end
}

TEST(Recording, ReplayedIntoASecondMonitorTheRecordingLeavesTheSameScreen) {
  // A stretch of the committed recording of the simulator, with a log line in its middle.
  const Recording fixture = Read({kFixture});
  ASSERT_EQ(fixture.errors, "");
  std::size_t log = 12;
  while (log + 12 < fixture.frames.size() && fixture.frames[log].kind != FrameKind::LogFrame) ++log;
  ASSERT_LT(log + 12, fixture.frames.size()) << "the fixture has no log line to replay";
  const std::vector<RecordedFrame> stretch(fixture.frames.begin() + static_cast<long>(log - 12),
                                           fixture.frames.begin() + static_cast<long>(log + 12));

  TempDir work;
  const fs::path link = fs::path(work.path()) / "com1";
  const std::string first_dir = work.path() + "/first", second_dir = work.path() + "/second";
  fs::create_directory(first_dir);
  fs::create_directory(second_dir);

  // The first monitor records the simulator replaying the stretch four times as fast.
  std::vector<std::string> first_screen;
  {
    Simulator sim({"--replay", kFixture, "--from", FormatLocalTime(stretch.front().time_ms),
                   "--to", FormatLocalTime(stretch.back().time_ms + 1), "--speed", "4"});
    std::optional<Session> monitor;
    Options options;
    options.env["DRALVO_RECORD"] = first_dir;
    StartOnSimulator(sim, link, options, monitor);
    if (HasFatalFailure()) return;
    RunToLineLost(sim, *monitor);
    if (HasFatalFailure()) return;
    first_screen = Cells(*monitor);
    monitor->SendKeys("\x1b");
    EXPECT_EQ(monitor->WaitExit(), ExitStatus::Code(0)) << monitor->Dump();
    ExpectTerminalGivenBack(*monitor);
  }
  const Recording first = ReadDir(first_dir);
  EXPECT_EQ(first.errors, "");
  EXPECT_EQ(Listing(first.frames), Listing(stretch)) << "every frame sent, kind and bytes";
  for (std::size_t i = 1; i < first.frames.size(); ++i)
    EXPECT_LT(first.frames[i - 1].time_ms, first.frames[i].time_ms) << "frame " << i;
  ASSERT_FALSE(first.notes.empty());
  EXPECT_EQ(first.notes.front(), "started on COM1 (" + link.string() + ")");
  EXPECT_EQ(first.notes.back(), "ended");

  // The second monitor is shown that recording, at its own pace, and records it in turn.
  {
    std::vector<std::string> args = {"--replay"};
    for (const std::string& file : DayFiles(first_dir)) args.push_back(file);
    Simulator sim(args);
    std::optional<Session> monitor;
    Options options;
    options.env["DRALVO_RECORD"] = second_dir;
    StartOnSimulator(sim, link, options, monitor);
    if (HasFatalFailure()) return;
    RunToLineLost(sim, *monitor);
    if (HasFatalFailure()) return;
    const std::vector<std::string> second_screen = Cells(*monitor);
    EXPECT_TRUE(second_screen == first_screen) << CellDifferences(first_screen, second_screen)
                                               << monitor->Dump();
    monitor->SendKeys("\x1b");
    EXPECT_EQ(monitor->WaitExit(), ExitStatus::Code(0)) << monitor->Dump();
    ExpectTerminalGivenBack(*monitor);
  }
  EXPECT_EQ(Listing(ReadDir(second_dir).frames), Listing(stretch));
}

std::string Bytes(std::string_view head, std::initializer_list<int> values) {
  std::string bytes(head);
  for (int v : values) bytes.push_back(static_cast<char>(v));
  return bytes;
}

TEST(Recording, EveryFrameByteForByteWithItsKindAndTimeOfArrival) {
  TempDir dir;
  std::string long_frame;
  for (int i = 0; i < 300; ++i) long_frame.push_back(static_cast<char>(i));
  const std::vector<std::string> sent = {
      Bytes("CH", {0, 1, 0, 1, 20, 2, 3, 0}),
      "CH",
      Bytes("SP", {0x7F, 0xFF, 0x80, 0x00, 0xFF, 0xFF, 0, 1, 2, 3, 4, 5, 6, 7}),
      std::string(1, '\0'),
      "\r\n\x1B[2J# not a comment\xFF",
      long_frame,
  };
  Options options;
  options.env["DRALVO_RECORD"] = dir.path();
  Session s(options);
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = now_ms();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    s.SendSerial(sent[i]);
    // Each frame ends, by its silence, before the next is sent.
    ASSERT_TRUE(s.WaitFor([&] { return FramesIn(dir.path()) == i + 1; })) << "frame " << i;
  }
  const std::int64_t after = now_ms();
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);

  const Recording r = ReadDir(dir.path());
  EXPECT_EQ(r.errors, "");
  std::vector<RecordedFrame> want;
  for (const std::string& bytes : sent)
    want.push_back({0, ClassifyFrame(bytes), bytes.substr(0, 255)});  // what a frame keeps
  EXPECT_EQ(Listing(r.frames), Listing(want));
  for (std::size_t i = 0; i < r.frames.size(); ++i) {
    EXPECT_GE(r.frames[i].time_ms, before) << "frame " << i;
    EXPECT_LE(r.frames[i].time_ms, after) << "frame " << i;
    if (i > 0) {
      EXPECT_LT(r.frames[i - 1].time_ms, r.frames[i].time_ms) << "frame " << i;
    }
  }
  // Started, the two alarms the first frame raised (breaker, high pressure), ended.
  ASSERT_EQ(r.notes.size(), 4u);
  EXPECT_EQ(r.notes[1], "External channel: breaker error");
  EXPECT_EQ(r.notes[2], "External channel: high water pressure");
}

TEST(Recording, AFolderThatCannotBeUsedIsRefusedBeforeTheTerminalIsTaken) {
  TempDir dir;
  const std::string file = dir.path() + "/plain";
  std::ofstream(file) << "x";
  struct Case {
    std::string dir, reason;
  };
  std::vector<Case> cases = {
      {dir.path() + "/missing", "no such directory"},
      {file, "not a directory"},
  };
  if (const auto locked = FolderRefusingNewFiles(dir.path()))
    cases.push_back({*locked, "cannot write dralvo-"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    Options options;
    options.env["DRALVO_RECORD"] = c.dir;
    Session s(options);
    EXPECT_EQ(s.WaitExit(), ExitStatus::Code(2)) << s.Dump();
    EXPECT_EQ(s.Stderr().rfind("dralvo: cannot record into " + c.dir + " (DRALVO_RECORD): " +
                                   c.reason, 0),
              0u)
        << s.Stderr();
    EXPECT_EQ(std::count(s.Stderr().begin(), s.Stderr().end(), '\n'), 1) << s.Stderr();
    EXPECT_FALSE(s.EverAltScreen());
    EXPECT_EQ(s.RawOutput(), "") << "the terminal was touched";
    ExpectTerminalGivenBack(s);
  }
}

// Sends log frames, each once the one before it is shown (so that no two merge), until
// `done` holds or `timeout` passes: the recording tries its file again at a frame end.
// Returns whether `done` came; every frame sent is added to `sent`.
bool SendUntil(Session& s, const std::function<bool()>& done, std::vector<std::string>& sent,
               std::chrono::milliseconds timeout = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    const std::string tick = "tick " + std::to_string(sent.size());
    s.SendSerial(tick);
    sent.push_back(tick);
    if (!s.WaitFor([&] { return LogHas(s, tick); })) return false;
    s.WaitFor(done, 300ms);
  }
  return true;
}

// Sends one log frame and waits until it is shown.
void SendShown(Session& s, const std::string& text, std::vector<std::string>& sent) {
  s.SendSerial(text);
  sent.push_back(text);
  ASSERT_TRUE(s.WaitFor([&] { return LogHas(s, text); })) << s.Dump();
}

std::vector<std::string> LogFramesOf(const Recording& r) {
  std::vector<std::string> frames;
  for (const RecordedFrame& f : r.frames) frames.push_back(f.bytes);
  return frames;
}

TEST(Recording, FolderRemovedWhileRecordingThenBackTheMonitorGoesOnAndNothingIsLost) {
  TempDir parent;
  const std::string dir = parent.path() + "/rec";
  fs::create_directory(dir);
  Options options;
  options.env["DRALVO_RECORD"] = dir;
  Session s(options);
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  std::vector<std::string> sent;
  SendShown(s, "before", sent);
  if (HasFatalFailure()) return;

  fs::remove_all(dir);
  ASSERT_TRUE(SendUntil(s, [&] { return LogHas(s, "Recording stopped: dralvo-"); }, sent))
      << s.Dump();
  // The monitor goes on showing what comes.
  const std::string room = Bytes("CH", {3, 21, 85, 0, 1, 0, 1, 0, 2, 0, 3});
  s.SendSerial(room);
  sent.push_back(room);
  ASSERT_TRUE(s.WaitForText(38, 3, "21 °C")) << s.Dump();
  SendShown(s, "while gone", sent);
  if (HasFatalFailure()) return;

  fs::create_directory(dir);
  ASSERT_TRUE(SendUntil(s, [&] { return LogHas(s, "Recording again: dralvo-"); }, sent))
      << s.Dump();
  SendShown(s, "after it came back", sent);
  if (HasFatalFailure()) return;
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);

  const Recording r = ReadDir(dir);
  EXPECT_EQ(r.errors, "");
  // What the removed folder took with it comes again: everything since the file was last
  // checked, which may reach back to the first frame.
  std::vector<std::string> frames = LogFramesOf(r);
  ASSERT_FALSE(frames.empty());
  const auto first = std::find(sent.begin(), sent.end(), frames.front());
  ASSERT_NE(first, sent.end()) << frames.front();
  EXPECT_EQ(frames, std::vector<std::string>(first, sent.end()));
  EXPECT_NE(std::find(frames.begin(), frames.end(), "while gone"), frames.end());
  std::string notes;
  for (const std::string& note : r.notes) notes += note.substr(0, note.find(':')) + ";";
  if (notes.starts_with("started on COM1 (")) notes.erase(0, notes.find(';') + 1);
  // The room's breaker error, told while the folder was gone, is kept too.
  EXPECT_EQ(notes, "recording stopped;Room 3;recording again;ended;");
}

// Another user who may write the folder plants the day's name as a link to a file of their
// choosing, before the monitor starts or in place of the file while it records: nothing is
// ever written through the link, and the monitor says why.
TEST(Recording, ALinkPlantedUnderTheDaysNameIsNeverWrittenThrough) {
  TempDir dir;
  const std::string victim = dir.path() + "/victim";
  std::ofstream(victim) << "precious\n";
  const std::string day = "dralvo-" + LocalDate(WallMs()) + ".log";
  fs::create_symlink(victim, dir.path() + "/" + day);
  {
    Options options;
    options.env["DRALVO_RECORD"] = dir.path();
    Session s(options);
    EXPECT_EQ(s.WaitExit(), ExitStatus::Code(2)) << s.Dump();
    EXPECT_NE(s.Stderr().find("cannot write " + day + ": a symbolic link, not followed"),
              std::string::npos)
        << s.Stderr();
    EXPECT_EQ(s.RawOutput(), "") << "the terminal was touched";
    ExpectTerminalGivenBack(s);
  }
  EXPECT_EQ(Slurp(victim), "precious\n");

  fs::remove(dir.path() + "/" + day);
  Options options;
  options.env["DRALVO_RECORD"] = dir.path();
  Session s(options);
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  std::vector<std::string> sent;
  SendShown(s, "before", sent);
  if (HasFatalFailure()) return;
  const std::vector<std::string> files = DayFiles(dir.path());
  ASSERT_FALSE(files.empty());
  fs::rename(files.back(), dir.path() + "/moved-away");
  fs::create_symlink(victim, files.back());
  ASSERT_TRUE(SendUntil(
      s, [&] { return LogHas(s, "a symbolic link, not followed"); }, sent))
      << s.Dump();
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
  EXPECT_EQ(Slurp(victim), "precious\n");
}

TEST(Recording, DiskFullThenRoomAgainKeepsWhatWasWrittenAndEveryFrame) {
  TempDir dir;
  Options options;
  options.env["DRALVO_RECORD"] = dir.path();
  // A file size limit is a full disk the test can make and clear: the monitor inherits it,
  // and it is raised for the monitor alone later on.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 200;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::optional<Session> session;
  session.emplace(options);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  Session& s = *session;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();

  std::vector<std::string> sent;
  SendShown(s, "first frame, fits", sent);
  if (HasFatalFailure()) return;
  SendShown(s, "second frame, does not fit whole", sent);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(LogHas(s, "Recording stopped: dralvo-")) << s.Dump();
  EXPECT_TRUE(LogHas(s, "file size limit reached")) << s.Dump();
  const std::vector<std::string> files = DayFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string written_before = Slurp(files[0]);
  SendShown(s, "third frame, kept meanwhile", sent);
  if (HasFatalFailure()) return;

  ASSERT_EQ(prlimit(s.Pid(), RLIMIT_FSIZE, &saved, nullptr), 0);
  ASSERT_TRUE(SendUntil(s, [&] { return LogHas(s, "Recording again: dralvo-"); }, sent))
      << s.Dump();
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);

  const std::string written = Slurp(files[0]);
  EXPECT_EQ(written.substr(0, written_before.size()), written_before)
      << "what was written before is kept as it was";
  const Recording r = ReadDir(dir.path());
  EXPECT_EQ(r.errors, "") << "the line cut short by the full disk is whole again";
  EXPECT_EQ(LogFramesOf(r), sent);
}

}  // namespace
}  // namespace dralvo::e2e
