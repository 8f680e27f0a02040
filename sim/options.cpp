/*
 * Turns the command line into an Options value, or into one error message for the user.
 * ParseOptions walks the arguments with getopt_long and keeps track of whether it is inside a
 * --replay, which decides if a plain argument is a file or the device. Options with a value go
 * through TakeValue, which checks the range and stores the result. Combinations are checked only
 * after the whole line has been read, so the order of the options does not matter to them. Options
 * may be partly filled when parsing fails.
 */
#include "sim/options.h"

#include <getopt.h>

#include <charconv>
#include <string_view>

#include "protocol/text.h"

namespace dralvo::sim {

namespace {

// Starts above the character codes, so that no long option can be mistaken for 'h', ':', '?' or
// the 1 that marks an operand.
enum Option { kSeed = 1000, kInterval, kCount, kReplay, kSpeed, kFrom, kTo, kHelp };

// The value of --replay is optional because its files usually follow as separate arguments. The
// entry of nulls ends the table for getopt_long.
constexpr option kLongOptions[] = {
    {"seed", required_argument, nullptr, kSeed},
    {"interval", required_argument, nullptr, kInterval},
    {"count", required_argument, nullptr, kCount},
    {"replay", optional_argument, nullptr, kReplay},
    {"speed", required_argument, nullptr, kSpeed},
    {"from", required_argument, nullptr, kFrom},
    {"to", required_argument, nullptr, kTo},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// "--seed": the name of the long option whose value is `val`.
std::string OptionName(int val) {
  for (const option& o : kLongOptions) {
    if (o.name != nullptr && o.val == val) return std::string("--") + o.name;
  }
  return "?";
}

// Accepts the text only if the number fills it completely: "12x", " 12", "+12" and an empty text
// all fail, as does a value too large for T. For an unsigned T "-1" fails too. The locale plays no
// part.
template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && !text.empty();
}

// False with `error` set when `value` is no value for option `val`.
bool TakeValue(int val, std::string_view value, Options& o, std::string& error) {
  const std::string shown = OptionName(val) + " " + Printable(value);
  switch (val) {
    case kSeed: {
      std::uint64_t seed = 0;
      if (!ParseNumber(value, seed)) {
        error = "bad seed in '" + shown + "': give a whole number 0 or more";
        return false;
      }
      o.seed = seed;
      return true;
    }
    case kInterval: {
      long ms = 0;
      if (!ParseNumber(value, ms) || ms < kMinIntervalMs || ms > kMaxIntervalMs) {
        error = "bad interval in '" + shown + "': give milliseconds from " +
                std::to_string(kMinIntervalMs) + " to " + std::to_string(kMaxIntervalMs);
        return false;
      }
      o.interval_ms = ms;
      return true;
    }
    case kSpeed: {
      double speed = 0;
      // Written as !(speed > 0) so that "nan", which from_chars reads, is refused; "inf" fails the
      // upper limit.
      if (!ParseNumber(value, speed) || !(speed > 0) || speed > kMaxSpeed) {
        error = "bad speed in '" + shown + "': give a number above 0, at most 10000";
        return false;
      }
      o.speed = speed;
      return true;
    }
    case kFrom:
    case kTo: {
      const auto bound = ParseTimeBound(value);
      if (!bound) {
        error = "bad time in '" + shown +
                "': give HH:MM, HH:MM:SS[.mmm] or a whole time such as "
                "2026-12-22T14:03:07.123+01:00";
        return false;
      }
      (val == kFrom ? o.from : o.to) = bound;
      return true;
    }
    // Only --count arrives here, since ParseOptions handles --help and --replay itself.
    default: {
      std::uint64_t count = 0;
      if (!ParseNumber(value, count) || count == 0) {
        error = "bad count in '" + shown + "': give a whole number 1 or more";
        return false;
      }
      o.count = count;
      return true;
    }
  }
}

}  // namespace

bool ParseOptions(int argc, char* const* argv, Options& o, std::string& error) {
  // interval_ms has a default, so its value cannot tell whether the option was given, even as 300.
  bool interval_given = false;
  // The files of the --replay being read, and how many it has; none while not in one.
  bool in_replay = false;
  std::size_t replay_files = 0;
  // Closes the --replay being read, if there is one. It runs at each option and once at the end,
  // so "--replay --speed 2" fails for want of a file.
  const auto end_replay = [&]() {
    if (in_replay && replay_files == 0) {
      error = "option '--replay' needs at least one file";
      return false;
    }
    in_replay = false;
    return true;
  };
  // An argument that is not an option: a file of the --replay before it, else the device.
  const auto operand = [&](const char* arg) {
    if (in_replay) {
      o.replay.push_back(arg);
      ++replay_files;
      return true;
    }
    if (o.device) {
      error = "only one device can be given ('" + Printable(*o.device) + "' and '" +
              Printable(arg) + "')";
      return false;
    }
    o.device = arg;
    return true;
  };

  // '-': operands come back in order (as 1), so that the files stay with their --replay;
  // ':': a missing value comes back as ':', and getopt itself prints nothing.
  optind = 0;
  // Setting optind to 0 makes glibc start its scan afresh and read the leading '-' of the option
  // string again.
  for (;;) {
    const int c = getopt_long(argc, argv, "-:h", kLongOptions, nullptr);
    if (c == -1) break;
    if (c == 1) {
      if (!operand(optarg)) return false;
      continue;
    }
    if (!end_replay()) return false;
    switch (c) {
      case 'h':
      case kHelp: o.help = true; break;
      case kReplay:
        in_replay = true;
        replay_files = 0;
        // Handles --replay=FILE; an empty value adds no file. The result can be ignored, as
        // operand cannot fail while in_replay is set.
        if (optarg != nullptr && *optarg != '\0') operand(optarg);
        break;
      case ':': error = "option '" + OptionName(optopt) + "' needs a value"; return false;
      // optopt tells the cases apart: the option's own value when a value was given to --help, the
      // character for an unknown short option, and 0 for a long name that is unknown or ambiguous.
      case '?':
        if (optopt == kHelp) {
          error = "option '--help' takes no value";
        } else if (optopt != 0) {
          const char letter = static_cast<char>(optopt);
          error = "unknown option '-" + Printable(std::string_view(&letter, 1)) + "'";
        } else {
          error = "unknown option '" + Printable(argv[optind - 1]) + "'";
        }
        return false;
      default:
        if (!TakeValue(c, optarg, o, error)) return false;
        if (c == kInterval) interval_given = true;
        break;
    }
  }
  // After "--": every argument is an operand.
  for (; optind < argc; ++optind) {
    if (!operand(argv[optind])) return false;
  }
  // Has to follow the loop above, because the files of a --replay may stand after "--".
  if (!end_replay()) return false;

  if (!o.replay.empty() && (o.seed || interval_given)) {
    error = std::string("option '") + (o.seed ? "--seed" : "--interval") +
            "' cannot be used with '--replay': a replay keeps the recorded frames and gaps";
    return false;
  }
  if (o.replay.empty() && (o.speed || o.from || o.to)) {
    const char* alone = o.speed ? "--speed" : (o.from ? "--from" : "--to");
    error = std::string("option '") + alone + "' only goes with '--replay'";
    return false;
  }
  return true;
}

}  // namespace dralvo::sim
