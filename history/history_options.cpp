/*
 * Turns the command line of dralvo-history into a HistoryOptions, or into one error message and
 * false. The command word is matched first, because it decides which options Takes allows;
 * getopt_long then reads the options, and what remains is taken as paths. Checks that concern
 * several options together, such as a missing store or the order of the two times, wait until all
 * have been read. getopt keeps its position in global variables, so two parses must not run at
 * once.
 */
#include "history/history_options.h"

#include <getopt.h>

#include <charconv>

#include "protocol/frame.h"
#include "protocol/text.h"

namespace dralvo::history {
namespace {

// Starting at 1000 keeps these values apart from the characters getopt_long also returns: '?', ':'
// and 'h'.
enum Option { kDb = 1000, kRoom, kMeter, kFrom, kTo, kFormat, kConfig, kHelp };

// The entry of nulls and zeros ends the table, as getopt_long requires; OptionName skips it by its
// null name.
constexpr option kLongOptions[] = {
    {"db", required_argument, nullptr, kDb},
    {"room", required_argument, nullptr, kRoom},
    {"meter", no_argument, nullptr, kMeter},
    {"from", required_argument, nullptr, kFrom},
    {"to", required_argument, nullptr, kTo},
    {"format", required_argument, nullptr, kFormat},
    {"config", required_argument, nullptr, kConfig},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

std::string OptionName(int val) {
  for (const option& o : kLongOptions) {
    if (o.name != nullptr && o.val == val) return std::string("--") + o.name;
  }
  return "?";
}

// Which options each command takes besides --db and --help.
bool Takes(Command command, int val) {
  switch (val) {
    case kConfig: return command == Command::kImport;
    case kRoom:
    case kMeter:
    case kFormat: return command == Command::kExport;
    case kFrom:
    case kTo: return command != Command::kImport;
    // An option added to the table without a case here is accepted by every command.
    default: return true;
  }
}

// The index of a name is cast to Command, so the order here must be that of the enum.
constexpr std::string_view kCommandNames[] = {"import", "export", "alarms"};

}  // namespace

const std::string_view kHistoryUsage =
    "Usage: dralvo-history import --db DB [--config FILE] DIR|FILE...\n"
    "       dralvo-history export --db DB [--room N | --meter] [--from TIME] [--to TIME]\n"
    "                             [--format csv|json]\n"
    "       dralvo-history alarms --db DB [--from TIME] [--to TIME]\n"
    "       dralvo-history --help\n"
    "The farm's history in an SQLite store: each value's minutes, the alarm journal and\n"
    "the silences of one controller.\n"
    "\n"
    "Commands:\n"
    "  import   turn recordings (the monitor's and the bridge's daily files; a folder:\n"
    "           its dralvo-*.log files) into history; importing again changes nothing\n"
    "  export   write the minutes to standard output: a header line, then a line a minute\n"
    "           and channel, local ISO time first (min, mean, max and count of each value)\n"
    "  alarms   list the journal and the silences, one line an event, local time first\n"
    "\n"
    "Options:\n"
    "  --db DB            the store (created by import when missing)\n"
    "  --config FILE      import: the settings whose limits the alarms are judged by\n"
    "                     (default: DRALVO_CONFIG, ~/.config/dralvo/dralvo.conf,\n"
    "                     /etc/dralvo/dralvo.conf); its history_days is what is kept\n"
    "  --room N           export: channel N only (0 the external channel, 1-8 the rooms)\n"
    "  --meter            export: the meter only\n"
    "  --from TIME        from TIME (included): YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], local\n"
    "                     time unless an offset (Z, +HH:MM) follows\n"
    "  --to TIME          up to TIME (not included)\n"
    "  --format FORMAT    export: csv (default) or json\n"
    "  --help             print this help and exit\n"
    "\n"
    "Exit status: 0 done; 1 a bad command line; 2 a store or a recording that cannot be\n"
    "used (damaged, another program's, a newer version's, read-only, a full disk), told\n"
    "with its path; the store is then left as it was.\n";

// A bare date means the start of that day: "2026-12-22" is read as "2026-12-22T00:00". Given to
// --to, whose time is not included, it therefore leaves that whole day out.
std::optional<std::int64_t> ParseTimeOption(std::string_view text) {
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    return ParseIsoTime(std::string(text) + "T00:00");
  }
  return ParseIsoTime(text);
}

bool ParseHistoryOptions(int argc, char* const* argv, HistoryOptions& o, std::string& error) {
  o = HistoryOptions{};
  if (argc < 2) {
    error = "no command: give import, export or alarms";
    return false;
  }
  const std::string_view first = argv[1];
  // Help needs no command, so it is looked for before the names are compared.
  if (first == "--help" || first == "-h") {
    o.help = true;
    return true;
  }
  bool known = false;
  for (std::size_t i = 0; i < std::size(kCommandNames); ++i) {
    if (first == kCommandNames[i]) {
      o.command = static_cast<Command>(i);
      known = true;
    }
  }
  if (!known) {
    error = "unknown command '" + Printable(first) + "': give import, export or alarms";
    return false;
  }
  const std::string command(first);
  // Keeps getopt from printing its own messages, as the caller gets the text in error.
  opterr = 0;
  // Skips the program name and the command word.
  optind = 2;
  // '+' would stop at the first path; import takes paths and options in any order.
  const char* short_options = ":h";
  int val;
  while ((val = getopt_long(argc, argv, short_options, kLongOptions, nullptr)) != -1) {
    if (val == '?') {
      error = "unknown option '" + Printable(argv[optind - 1]) + "' for " + command;
      return false;
    }
    if (val == ':') {
      error = "option '" + Printable(argv[optind - 1]) + "' needs a value";
      return false;
    }
    if (val == 'h' || val == kHelp) {
      // Reading goes on, so a bad option after --help is still an error.
      o.help = true;
      continue;
    }
    if (!Takes(o.command, val)) {
      error = OptionName(val) + " is not an option of " + command;
      return false;
    }
    // optarg is null for an option without a value, such as --meter, and a string_view must not be
    // built from a null pointer.
    const std::string_view value = optarg != nullptr ? optarg : "";
    const std::string shown = OptionName(val) + " " + Printable(value);
    switch (val) {
      case kDb:
        if (value.empty()) {
          error = "--db needs a file name";
          return false;
        }
        o.db = std::string(value);
        break;
      case kConfig: o.config = std::string(value); break;
      case kRoom: {
        int n = -1;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // The whole text must be a number in range: "3x" stops before its end, an empty value
        // gives an error code, and "-1" parses but is below 0.
        if (ec != std::errc() || end != value.data() + value.size() || n < 0 || n > kLastRoom) {
          error = "bad channel in '" + shown + "': give 0 (the external channel) to " +
                  std::to_string(kLastRoom);
          return false;
        }
        // Tested here and under --meter, so the pair is refused in either order. An empty slot
        // never equals kMeterSlot, and a repeated --room simply replaces the earlier one.
        if (o.slot == kMeterSlot) {
          error = "--room and --meter do not go together";
          return false;
        }
        o.slot = n;
        break;
      }
      case kMeter:
        if (o.slot && *o.slot != kMeterSlot) {
          error = "--room and --meter do not go together";
          return false;
        }
        o.slot = kMeterSlot;
        break;
      case kFrom:
      case kTo: {
        const auto ms = ParseTimeOption(value);
        if (!ms) {
          error = "bad time in '" + shown + "': give YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS]";
          return false;
        }
        (val == kFrom ? o.from_ms : o.to_ms) = *ms;
        break;
      }
      case kFormat:
        if (value == "csv") {
          o.format = Format::kCsv;
        } else if (value == "json") {
          o.format = Format::kJson;
        } else {
          error = "bad format in '" + shown + "': give csv or json";
          return false;
        }
        break;
    }
  }
  // Asking for help does not require a store or paths, so the checks below are skipped.
  if (o.help) return true;
  // getopt_long has by now moved the arguments that are not options behind the others, so the rest
  // from optind on are the paths in the order given.
  for (int i = optind; i < argc; ++i) {
    if (o.command != Command::kImport) {
      error = "unexpected argument '" + Printable(argv[i]) + "' for " + command;
      return false;
    }
    o.paths.emplace_back(argv[i]);
  }
  if (o.db.empty()) {
    error = command + " needs the store: give --db DB";
    return false;
  }
  if (o.command == Command::kImport && o.paths.empty()) {
    error = "import needs the recordings: give a folder or files";
    return false;
  }
  // Equal times are refused too: --from is included and --to is not, so nothing could lie between
  // them.
  if (o.from_ms && o.to_ms && *o.to_ms <= *o.from_ms) {
    error = "--to must come after --from";
    return false;
  }
  return true;
}

}  // namespace dralvo::history
