// dralvo-sim: plays the mushroom-farm controller for the monitor, over a pseudo-terminal
// or a real serial port.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/signals.h"
#include "protocol/text.h"
#include "sim/frames.h"
#include "sim/line.h"
#include "sim/options.h"
#include "sim/plant.h"
#include "sim/replay.h"

namespace {

using dralvo::sim::kDefaultIntervalMs;
using dralvo::sim::kMinIntervalMs;
using dralvo::sim::Options;
using dralvo::sim::Plant;
using dralvo::sim::SleepMs;
using dralvo::sim::StopRequested;

constexpr long kLeadInMs = 1000;  // quiet start on a pseudo-terminal
constexpr int kDrainTimeoutMs = 3000;

// The text repeats values that the code holds as constants: the interval's 250, 300 and 60000 ms
// and the 3 s of kDrainTimeoutMs. Change them together.
constexpr const char* kUsage =
    "Usage: dralvo-sim [--seed N] [--interval MS] [--count N] [device]\n"
    "       dralvo-sim [--speed N] [--from TIME] [--to TIME] [--count N] [device]\n"
    "                  --replay FILE...\n"
    "       dralvo-sim --help\n"
    "Plays the mushroom-farm controller for the dralvo monitor: channel frames for\n"
    "the external channel and rooms 1 to 8, power frames and now and then a log\n"
    "line, with values that drift slowly, at 9600 baud with a silence between\n"
    "frames. With --replay it plays back what the monitor recorded instead.\n"
    "\n"
    "Without a device it opens a pseudo-terminal and prints the path of its device\n"
    "end as the first line of output; point the monitor at it:\n"
    "  DRALVO_COM1=/dev/pts/N dralvo 1\n"
    "With a device (a serial port, for a null-modem cable to the monitor's port) it\n"
    "writes there at 9600 baud 8N1, prints that path, and puts the port's settings\n"
    "back when it ends.\n"
    "\n"
    "Options (a value may also follow '=', as in --seed=7):\n"
    "  --seed N        repeatable run: the same frames in the same order for the\n"
    "                  same N (its heartbeat lines then count from 12:00:00)\n"
    "  --interval MS   silence between frames in ms, 250 to 60000 (default 300)\n"
    "  --count N       stop after N frames, 1 or more (log lines count too), once\n"
    "                  the monitor has read the last one (at most 3 s more)\n"
    "  -h, --help      show this text\n"
    "\n"
    "Replaying recordings of the monitor (DRALVO_RECORD):\n"
    "  --replay FILE...  send the recorded frames byte for byte, file after file,\n"
    "                  keeping their gaps, with at least 250 ms of silence between\n"
    "                  two frames; the files are the arguments after --replay up to\n"
    "                  the next option, so a device goes before --replay (after\n"
    "                  '--', every argument is a file)\n"
    "  --speed N       divide the gaps by N, a number above 0 (10, or 0.5)\n"
    "  --from TIME     start at the first frame at or after TIME\n"
    "  --to TIME       stop before the first frame at or after TIME\n"
    "  TIME is a local time of day, HH:MM, HH:MM:SS or HH:MM:SS.mmm, at its first\n"
    "  occurrence in the recording (for --to: after --from), or a whole time as\n"
    "  recorded, such as 2026-12-22T14:03:07.123+01:00 (local without the offset).\n"
    "\n"
    "It runs until SIGINT (Ctrl-C), SIGTERM or SIGHUP, or until --count frames\n"
    "or the replayed frames are sent.\n"
    "Exit status: 0 stopped by a signal, all frames sent, or this help;\n"
    "1 an unknown option, a missing or bad value, options that do not go together,\n"
    "or more than one device;\n"
    "2 the pseudo-terminal or the device could not be opened or went away, or a\n"
    "replayed file cannot be read or is not a recording.\n";

// Local wall-clock time as a count of seconds since midnight: 14:03:07 gives 50400 + 180 + 7 =
// 50587.
long LocalSecondsOfDay() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
}

// One controller cycle: the external channel, rooms 1 to 8, the meter, sometimes a log line.
std::vector<std::string> CycleFrames(Plant& plant, long seconds_of_day) {
  // A cycle has ten frames, or eleven with a log line. All are built before the first is sent, so
  // they show the plant in one and the same state.
  std::vector<std::string> frames;
  frames.push_back(dralvo::sim::EncodeExternalFrame(plant.External()));
  for (int n = 1; n <= Plant::kRooms; ++n)
    frames.push_back(dralvo::sim::EncodeRoomFrame(n, plant.Room(n)));
  frames.push_back(dralvo::sim::EncodePowerFrame(plant.Power()));
  // A line that IsLogText refuses is left out, and the cycle goes on without it.
  if (auto line = plant.TakeLogLine(seconds_of_day); line && dralvo::sim::IsLogText(*line))
    frames.push_back(*line);
  return frames;
}

// Exit codes: 1 a command line that cannot be run, 2 a device or file that cannot be used.
constexpr int kExitUsage = 1;
constexpr int kExitUnusable = 2;

// The recorded frames that --replay, --from and --to pick. False with `error` set.
bool LoadStretch(const Options& o, std::vector<dralvo::RecordedFrame>& stretch,
                 std::string& error) {
  std::vector<dralvo::RecordedFrame> frames;
  if (!dralvo::sim::ReadRecordings(o.replay, frames, error)) return false;
  if (frames.empty()) {
    error = "no frames in " + dralvo::Printable(o.replay.front()) +
            (o.replay.size() > 1 ? " and the rest" : "");
    return false;
  }
  std::optional<std::int64_t> from, to;
  // The first frame is the reference, which is why the empty case had to return above. In a
  // recording that starts at 21:30, --from 21:00 means 21:00 on the next day.
  if (o.from) from = dralvo::sim::ResolveTimeBound(*o.from, frames.front().time_ms);
  // Counting from the resolved start keeps the end from falling before it when both are times of
  // day: --from 23:00 --to 22:00 ends at 22:00 the day after.
  if (o.to) to = dralvo::sim::ResolveTimeBound(*o.to, from ? *from : frames.front().time_ms);
  stretch = dralvo::sim::SelectStretch(frames, from, to);
  if (stretch.empty()) {
    // The whole recording is still in frames, so the message can show its first and last times
    // beside the bounds that matched nothing.
    error = "no frames from " + (from ? dralvo::FormatLocalTime(*from) : "the start") + " to " +
            (to ? dralvo::FormatLocalTime(*to) : "the end") + " (the recording runs from " +
            dralvo::FormatLocalTime(frames.front().time_ms) + " to " +
            dralvo::FormatLocalTime(frames.back().time_ms) + ")";
    return false;
  }
  return true;
}

// Only prints; the caller chooses the exit code and returns it.
void Fail(const std::string& error) { std::fprintf(stderr, "dralvo-sim: %s\n", error.c_str()); }

// Sends the stretch with its recorded gaps. Returns the exit code.
int Replay(dralvo::sim::Line& line, const std::vector<dralvo::RecordedFrame>& stretch,
           const Options& o) {
  const double speed = o.speed.value_or(1.0);
  std::string error;
  std::uint64_t sent = 0;
  // A stop takes effect between frames: SendFrame does not look for one, so a frame under way goes
  // out whole and the SleepMs after it returns early.
  for (std::size_t i = 0; i < stretch.size() && !StopRequested(); ++i) {
    // Tested before sending, so --count 1 sends exactly one frame.
    if (o.count && sent >= *o.count) break;
    if (!line.SendFrame(stretch[i].bytes, error)) {
      Fail(error);
      return kExitUnusable;
    }
    ++sent;
    // The last frame has no next one to time its silence by; main keeps a fixed silence after it
    // instead.
    if (i + 1 < stretch.size())
      SleepMs(dralvo::sim::SilenceAfterMs(stretch[i], stretch[i + 1], speed, kMinIntervalMs));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!dralvo::sim::ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "dralvo-sim: %s\nTry 'dralvo-sim --help'.\n", error.c_str());
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  try {
    // Comes before the recordings are read and the device is opened, so that a stop during those
    // steps already ends the program with status 0.
    dralvo::sim::InstallStopSignals();
  } catch (const dralvo::signals::SetupError& e) {
    Fail(e.what());
    return kExitUnusable;
  }
  // A replay's files are read whole first: one that is not a recording sends nothing.
  std::vector<dralvo::RecordedFrame> stretch;
  if (!options.replay.empty() && !LoadStretch(options, stretch, error)) {
    Fail(error);
    return kExitUnusable;
  }
  // Ignored before the path is printed: if the reader of standard output has gone, the write fails
  // instead of ending the simulator.
  std::signal(SIGPIPE, SIG_IGN);
  // From here on, leave main by return and not by exit(): only a return runs the destructor that
  // puts a device's settings back.
  dralvo::sim::Line line;
  const bool opened = options.device ? line.OpenDevice(*options.device, error)
                                     : line.OpenPseudoTerminal(error);
  if (!opened) {
    Fail(error);
    return kExitUnusable;
  }
  std::printf("%s\n", line.DevicePath().c_str());
  // Output to a pipe is held in a buffer, so without the flush a script waiting for the path would
  // not get it while the simulator runs.
  std::fflush(stdout);
  // The waits look at the stops from here on.
  dralvo::signals::Started();
  // A monitor started on the path just printed opens the line within moments; a quiet
  // lead-in lets it begin with a whole frame instead of the tail of one.
  if (!options.device) SleepMs(kLeadInMs);

  if (!options.replay.empty()) {
    if (const int status = Replay(line, stretch, options); status != 0) return status;
    // After a stop both waits are skipped. Otherwise the 300 ms of silence, longer than the
    // monitor's 201 ms or so, let it see the end of the last frame.
    if (!StopRequested()) {
      line.Drain(kDrainTimeoutMs);
      SleepMs(kDefaultIntervalMs);
    }
    return 0;
  }

  // A seeded run also keeps its own clock, from noon, so its heartbeats repeat as well.
  const std::uint64_t seed = options.seed ? *options.seed : std::random_device{}();
  Plant plant(seed);
  // The time the frames and silences should have taken, added up and not measured, so it grows
  // identically in each run with the same seed and interval.
  double elapsed_ms = 0;
  std::uint64_t sent = 0;
  const bool counted = options.count.has_value();

  // The count is tested here to avoid starting another cycle and again in the inner loop to stop
  // within one: with ten-frame cycles, --count 12 ends after two frames of the second.
  while (!StopRequested() && (!counted || sent < *options.count)) {
    // Noon is 43200 s, so a seeded run with 90'500 ms behind it passes 43290, which is 12:01:30.
    const long seconds = options.seed ? 12 * 3600L + static_cast<long>(elapsed_ms / 1000)
                                      : LocalSecondsOfDay();
    for (const std::string& frame : CycleFrames(plant, seconds)) {
      if (StopRequested() || (counted && sent >= *options.count)) break;
      if (!line.SendFrame(frame, error)) {
        Fail(error);
        return kExitUnusable;
      }
      ++sent;
      SleepMs(options.interval_ms);
      // A frame of 96 bytes takes about 100 ms on the line; with the default interval of 300 ms it
      // adds about 400 ms.
      elapsed_ms += static_cast<double>(frame.size() * dralvo::sim::kByteNanoseconds) / 1e6 +
                    static_cast<double>(options.interval_ms);
    }
    // Stepping after the frames means that the first cycle shows the plant's starting state.
    plant.Step();
  }

  // Let the monitor read the last frame and see the silence after it before the line goes.
  if (!StopRequested()) {
    // Gives up after 3 s when nobody reads, so a run with --count ends even without a monitor.
    line.Drain(kDrainTimeoutMs);
    SleepMs(options.interval_ms);
  }
  return 0;
}
