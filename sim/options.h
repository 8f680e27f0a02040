// dralvo-sim's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/replay.h"

namespace dralvo::sim {

inline constexpr long kDefaultIntervalMs = 300;
inline constexpr long kMinIntervalMs = 250;  // the monitor ends a frame after about 201 ms of quiet
inline constexpr long kMaxIntervalMs = 60'000;
inline constexpr double kMaxSpeed = 10'000;

struct Options {
  std::optional<std::uint64_t> seed;
  long interval_ms = kDefaultIntervalMs;
  std::optional<std::uint64_t> count;
  std::optional<std::string> device;
  bool help = false;
  // Replaying.
  std::vector<std::string> replay;
  std::optional<double> speed;
  std::optional<TimeBound> from, to;
};

// Options in any order (getopt_long: "--name value", "--name=value", an unambiguous start
// of a name); the files of --replay are its value given with '=' and the arguments after it
// up to the next option; any other argument is the device. "--" ends the options: what
// follows continues the files of a --replay just before it, else it is the device. False with
// `error` set (arguments quoted through Printable) for an option the program does not know,
// a value out of range, or options that do not go together.
bool ParseOptions(int argc, char* const* argv, Options& options, std::string& error);

}  // namespace dralvo::sim
