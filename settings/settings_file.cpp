/*
 * Turns a TOML settings file into a Settings value, or throws SettingsError naming the place of
 * the fault. LoadSettings asks FindSettingsFile for a path and, given one, hands it to
 * ReadSettingsFile, which reads the text, parses it and walks the tree with a Reader. The Reader
 * must run in a fixed order: the general settings, then the rooms' tables that override them, then
 * the hysteresis check, which needs the final limits. Along the way it notes the line each limit
 * and hysteresis came from, so that this last check can still point into the file.
 */
#include "settings/settings_file.h"

#include <sys/stat.h>

#include <toml++/toml.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/posix.h"
#include "protocol/text.h"

namespace dralvo {

namespace {

// The bound also keeps the arithmetic small: 604800 seconds times 1000 is 604800000 milliseconds,
// which still fits a 32-bit int.
constexpr std::int64_t kMaxSeconds = 7 * 24 * 3600;  // a week: anything longer is a typo
constexpr int kMaxHysteresis = 50;
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;
constexpr std::int64_t kMaxHistoryDays = 100 * 366;
// The position is the phase index into Settings::limits and limit_lines_: hyphae 0, mushroom 1.
// Top and Rooms compare against both entries by hand, so a further phase needs changes there too.
constexpr std::string_view kPhaseNames[kPhases] = {"hyphae", "mushroom"};

// Reads one file's tables into a Settings, each fault with the file and its line.
class Reader {
 public:
  explicit Reader(std::string path) : path_(std::move(path)) {}

  // Never returns, so callers can go on to use the pointer they have just tested without an else.
  // The path goes through Printable because it ends up in a message.
  [[noreturn]] void Fail(const toml::source_region& where, const std::string& what) const {
    throw SettingsError(Printable(path_) + ":" + std::to_string(where.begin.line) + ": " + what);
  }

  // Every setting at the top, the rooms' own tables only when `rooms`: they come last,
  // wherever they stand, since they override those of every room.
  void Top(const toml::table& top, bool rooms, Settings& s) const {
    // toml++ keeps a table sorted by key, not by position in the file, so with several faults the
    // one reported need not be the topmost.
    for (auto&& [key, node] : top) {
      const std::string_view name = key.str();
      // The first pass skips "room" and the second skips everything but "room", so each key is
      // handled exactly once over the two calls.
      if ((name == "room") != rooms) continue;
      if (name == "bell") {
        const auto* value = node.as_boolean();
        if (!value) Fail(node.source(), "bell must be true or false");
        s.bell = value->get();
      } else if (name == "bell_repeat") {
        const auto* value = node.as_integer();
        // Not read through Seconds, because 0 is allowed here and the value is stored in seconds,
        // not milliseconds.
        if (!value || value->get() < 0 || value->get() > kMaxSeconds)
          Fail(node.source(), "bell_repeat must be a whole number of seconds from 0 (once) to " +
                                  std::to_string(kMaxSeconds));
        s.bell_repeat_s = static_cast<int>(value->get());
      } else if (name == "stale_after") {
        s.stale_after_ms = Seconds(node, name);
      } else if (name == "meter_stale_after") {
        s.meter_stale_after_ms = Seconds(node, name);
      } else if (name == "late_after") {
        s.late_after_ms = Seconds(node, name);
      } else if (name == "history_days") {
        const auto* value = node.as_integer();
        if (!value || value->get() < 1 || value->get() > kMaxHistoryDays)
          Fail(node.source(), "history_days must be a whole number of days from 1 to " +
                                  std::to_string(kMaxHistoryDays));
        s.history_days = static_cast<int>(value->get());
      } else if (name == "on_alarm") {
        s.on_alarm = Command(node, name);
      } else if (name == "on_alarm_timeout") {
        s.on_alarm_timeout_ms = Seconds(node, name);
      } else if (name == "hysteresis") {
        Hysteresis(Table(node, name), s);
      } else if (name == kPhaseNames[0] || name == kPhaseNames[1]) {
        const std::size_t phase = name == kPhaseNames[0] ? 0 : 1;
        // Every room's; a room's own table, read after, overrides it.
        ClimateLimits every;
        std::array<int, 2> lines{};
        Climate(Table(node, name), name, every, lines);
        for (int room = 1; room <= kLastRoom; ++room) {
          // The whole ClimateLimits is replaced, not merged: a [hyphae] table with only a
          // temperature also resets the humidity to what a fresh ClimateLimits holds. Rooms count
          // from 1, so index 0 is left alone.
          s.limits[static_cast<std::size_t>(room)][phase] = every;
          limit_lines_[static_cast<std::size_t>(room)][phase] = lines;
        }
      } else if (name == "room") {
        Rooms(Table(node, name), s);
      } else {
        // Points at the key rather than its value, since the name is what is wrong.
        Fail(key.source(),
             "unknown setting '" + Printable(name) +
                 "' (known: bell, bell_repeat, stale_after, meter_stale_after, late_after, "
                 "on_alarm, on_alarm_timeout, history_days, [hysteresis], [hyphae], [mushroom], "
                 "[room.N.hyphae], [room.N.mushroom])");
      }
    }
  }

 private:
  // The reference leads into the parsed tree, so it is good only while the toml::table in
  // ReadSettingsFile lives.
  const toml::table& Table(const toml::node& node, std::string_view name) const {
    const toml::table* table = node.as_table();
    if (!table)
      Fail(node.source(), std::string(name) + " must be a table ([" + std::string(name) + "])");
    return *table;
  }

  // Gives milliseconds: 90 in the file becomes 90000. The range is checked before the
  // multiplication, so that cannot overflow. A float such as 1.5 is not a TOML integer and is
  // refused.
  std::int64_t Seconds(const toml::node& node, std::string_view name) const {
    const auto* value = node.as_integer();
    if (!value || value->get() < 1 || value->get() > kMaxSeconds)
      Fail(node.source(), std::string(name) + " must be a whole number of seconds from 1 to " +
                              std::to_string(kMaxSeconds));
    return value->get() * 1000;
  }

  // A command line for /bin/sh -c: a string without a NUL, which would cut it short.
  std::string Command(const toml::node& node, std::string_view name) const {
    const auto* value = node.as_string();
    if (!value || value->get().find('\0') != std::string::npos)
      Fail(node.source(), std::string(name) + " must be a command line, in quotes");
    return value->get();
  }

  void Hysteresis(const toml::table& table, Settings& s) const {
    for (auto&& [key, node] : table) {
      const std::string_view name = key.str();
      // A null pointer marks an unknown name; otherwise the checks below are shared by both
      // quantities.
      int* into = name == "temperature" ? &s.temperature_hysteresis
                  : name == "humidity"  ? &s.humidity_hysteresis
                                        : nullptr;
      if (!into)
        Fail(key.source(),
             "unknown setting 'hysteresis." + Printable(name) + "' (known: temperature, humidity)");
      const auto* value = node.as_integer();
      if (!value || value->get() < 0 || value->get() > kMaxHysteresis)
        Fail(node.source(), "hysteresis." + std::string(name) +
                                " must be a whole number from 0 to " +
                                std::to_string(kMaxHysteresis));
      *into = static_cast<int>(value->get());
      (name == "temperature" ? hysteresis_lines_[0] : hysteresis_lines_[1]) =
          static_cast<int>(node.source().begin.line);
    }
  }

 public:
  // A hysteresis wider than a pair of limits leaves no value inside them that ends an alarm:
  // refused at the limits' line.
  void CheckHysteresis(const Settings& s) const {
    // Must run after both passes of Top, since a room's own table may widen or narrow the limits
    // set for every room.
    for (int room = 1; room <= kLastRoom; ++room) {
      for (std::size_t phase = 0; phase < kPhases; ++phase) {
        const ClimateLimits& l = s.limits[static_cast<std::size_t>(room)][phase];
        for (int q = 0; q < 2; ++q) {
          const std::optional<Limits>& limits = q == 0 ? l.temperature : l.humidity;
          const int hysteresis = q == 0 ? s.temperature_hysteresis : s.humidity_hysteresis;
          // Limits that are not set have nothing to check. Equality passes: [20, 22] is 2 wide, so
          // a hysteresis of 2 is accepted and 3 is refused.
          if (!limits || hysteresis <= limits->high - limits->low) continue;
          const char* name = q == 0 ? "temperature" : "humidity";
          std::string hysteresis_at = "its default";
          if (hysteresis_lines_[q] > 0)
            hysteresis_at = "line " + std::to_string(hysteresis_lines_[q]);
          const int line = limit_lines_[static_cast<std::size_t>(room)][phase][q];
          throw SettingsError(
              Printable(path_) + ":" + std::to_string(line) + ": " + name + " [" +
              std::to_string(limits->low) + ", " + std::to_string(limits->high) +
              "] is narrower than hysteresis." + name + " = " + std::to_string(hysteresis) + " (" +
              hysteresis_at + "): no value inside the limits would end an alarm; give " +
              "limits at least " + std::to_string(hysteresis) + " apart or a hysteresis of at " +
              "most " + std::to_string(limits->high - limits->low));
        }
      }
    }
  }

 private:
  // temperature = [LOW, HIGH], humidity = [LOW, HIGH].
  // `lines`: where each was given (temperature, humidity).
  void Climate(const toml::table& table, std::string_view where, ClimateLimits& into,
               std::array<int, 2>& lines) const {
    // Only the quantities present in the table are written; the others stay as the caller passed
    // them in, which Rooms relies on to tell what a room gave itself.
    for (auto&& [key, node] : table) {
      const std::string_view name = key.str();
      std::optional<Limits>* limits = name == "temperature" ? &into.temperature
                                      : name == "humidity"  ? &into.humidity
                                                            : nullptr;
      if (!limits)
        Fail(key.source(), "unknown setting '" + std::string(where) + "." + Printable(name) +
                               "' (known: temperature, humidity)");
      const char* unit = name == "temperature" ? "degrees C" : "percent";
      const std::string want = std::string(name) +
                               " must be [LOWEST, HIGHEST], two whole numbers "
                               "of " +
                               unit + " from 0 to 255, the lowest first";
      const toml::array* pair = node.as_array();
      if (!pair || pair->size() != 2) Fail(node.source(), want);
      // Both elements exist because the size was checked just above; as_integer gives null for one
      // of another type.
      const auto* low = pair->get(0)->as_integer();
      const auto* high = pair->get(1)->as_integer();
      // Two range tests are enough, since low <= high bounds the other ends. [20, 20] is accepted,
      // though it then allows only a hysteresis of 0; [30, 20] is refused.
      if (!low || !high || low->get() < 0 || high->get() > 255 || low->get() > high->get())
        Fail(node.source(), want);
      *limits = Limits{static_cast<int>(low->get()), static_cast<int>(high->get())};
      lines[name == "temperature" ? 0 : 1] = static_cast<int>(node.source().begin.line);
    }
  }

  // [room.N.hyphae], [room.N.mushroom]: room N's own limits, over those of every room.
  void Rooms(const toml::table& rooms, Settings& s) const {
    for (auto&& [key, node] : rooms) {
      const std::string_view name = key.str();
      // Takes a single digit from 1 to kLastRoom: "3" gives 3, while "0", "03" and "12" give 0,
      // which stands for no room. This form works only while kLastRoom is at most 9.
      const int room =
          name.size() == 1 && name[0] >= '1' && name[0] <= '0' + kLastRoom ? name[0] - '0' : 0;
      if (room == 0)
        Fail(key.source(),
             "room." + Printable(name) + ": rooms are numbered 1 to " + std::to_string(kLastRoom));
      const std::string where = "room." + std::string(name);
      for (auto&& [phase_key, phase_node] : Table(node, where)) {
        const std::string_view phase_name = phase_key.str();
        // 2 stands for neither name and is rejected before it can be used as an index.
        const std::size_t phase = phase_name == kPhaseNames[0]   ? 0
                                  : phase_name == kPhaseNames[1] ? 1
                                                                 : 2;
        if (phase == 2)
          Fail(phase_key.source(), "unknown setting '" + where + "." + Printable(phase_name) +
                                       "' (known: hyphae, mushroom)");
        const std::string table_name = where + "." + std::string(phase_name);
        ClimateLimits own;
        std::array<int, 2> lines{};
        Climate(Table(phase_node, table_name), table_name, own, lines);
        ClimateLimits& l = s.limits[static_cast<std::size_t>(room)][phase];
        std::array<int, 2>& kept = limit_lines_[static_cast<std::size_t>(room)][phase];
        // Merges by quantity, and the line moves with its value so that CheckHysteresis blames the
        // right table. If [mushroom] sets both quantities and [room.2.mushroom] only the humidity,
        // room 2 keeps the temperature and its line from [mushroom].
        if (own.temperature) l.temperature = own.temperature, kept[0] = lines[0];
        if (own.humidity) l.humidity = own.humidity, kept[1] = lines[1];
      }
    }
  }

  std::string path_;
  // The lines the limits and the hysteresis came from, for the check that needs them all.
  mutable std::array<std::array<std::array<int, 2>, kPhases>, kChannels> limit_lines_{};
  // Index 0 is temperature and 1 humidity, as in limit_lines_; 0 means not set in the file.
  // Mutable because the reading methods are const and fill it in.
  mutable std::array<int, 2> hysteresis_lines_{};
};

// Whatever stat can reach counts, a directory too. Any failure of stat counts as absent, so the
// search moves on to the next place.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Settings ReadSettingsFile(const std::string& path) {
  int err = 0;
  std::string_view what;
  const std::optional<std::string> text = ReadWholeFile(path, kMaxFileBytes, err, &what);
  // Tested ahead of the general failure because `what` then describes the thing found, which makes
  // a clearer message than an error number.
  if (!text && err == kNotRegularFile) {
    throw SettingsError(Printable(path) + " is " + std::string(what) + ", not a settings file");
  }
  if (!text) {
    throw SettingsError(Printable(path) + ": cannot read it: " +
                        (err == EFBIG ? "longer than " + std::to_string(kMaxFileBytes) + " bytes"
                                      : ErrnoText(err)));
  }
  toml::table top;
  try {
    // Parse errors are turned into SettingsError, so callers have a single exception type to
    // handle for a bad file.
    top = toml::parse(*text, path);
  } catch (const toml::parse_error& e) {
    throw SettingsError(Printable(path) + ":" + std::to_string(e.source().begin.line) + ": " +
                        Printable(e.description()));
  }
  const Reader reader(path);
  // Starts from the defaults. A fault throws before the return, so a half-read Settings never
  // reaches the caller.
  Settings s;
  reader.Top(top, false, s);
  reader.Top(top, true, s);
  reader.CheckHysteresis(s);
  return s;
}

std::optional<std::string> FindSettingsFile(const std::optional<std::string>& given) {
  // Returned without a look at the disk: a mistyped name then fails when read instead of quietly
  // giving way to another file.
  if (given) return given;
  if (const char* named = std::getenv("DRALVO_CONFIG"); named != nullptr && *named != '\0')
    return std::string(named);
  std::string user;
  // Only an absolute path is used; an unset, empty or relative one falls back to HOME. Once
  // XDG_CONFIG_HOME is taken, the place under HOME is not tried, even if the file is missing
  // there.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    user = std::string(xdg) + "/dralvo/dralvo.conf";
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    user = std::string(home) + "/.config/dralvo/dralvo.conf";
  }
  for (const std::string& path : {user, std::string("/etc/dralvo/dralvo.conf")}) {
    // `user` is empty when neither variable gave an absolute path, which leaves just the file
    // under /etc.
    if (!path.empty() && Exists(path)) return path;
  }
  return std::nullopt;
}

Settings LoadSettings(const std::optional<std::string>& given) {
  const std::optional<std::string> path = FindSettingsFile(given);
  // Defaults apply only when no path was found; a file that was found but is faulty throws.
  return path ? ReadSettingsFile(*path) : Settings{};
}

}  // namespace dralvo
