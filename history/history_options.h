// dralvo-history's command line: a command, then its options (getopt_long: "--name value",
// "--name=value", an unambiguous start of a name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dralvo::history {

enum class Command { kImport, kExport, kAlarms };
enum class Format { kCsv, kJson };

struct HistoryOptions {
  Command command = Command::kExport;
  bool help = false;
  std::string db;                              // --db
  std::vector<std::string> paths;              // import: the recordings
  std::optional<std::string> config;           // import: the settings file (--config)
  std::optional<int> slot;                     // export: --room N (0-8), or kMeterSlot (--meter)
  std::optional<std::int64_t> from_ms, to_ms;  // --from, --to
  Format format = Format::kCsv;
};

// False with `error` set (arguments quoted through Printable) for a missing or unknown
// command, an option the command does not take, a bad value, or a missing --db.
bool ParseHistoryOptions(int argc, char* const* argv, HistoryOptions& options, std::string& error);

// A --from or --to value: YYYY-MM-DD (its local midnight), or a time as the recording writes
// it with the seconds optional ("2026-12-22T06:00", local without an offset).
std::optional<std::int64_t> ParseTimeOption(std::string_view text);

extern const std::string_view kHistoryUsage;

// Exit codes, as dralvo-bridge's and dralvo-sim's.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;
inline constexpr int kExitStore = 2;  // a store or a recording it cannot use

}  // namespace dralvo::history
