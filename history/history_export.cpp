/*
 * Writes the store's minutes as CSV or JSON and its journal and silences as aligned text, passing
 * the pieces to the caller's output function. ExportMinutes gathers the rows of one minute and
 * slot into a group and writes it when a row of another group arrives, so it holds one group at a
 * time. ListAlarms must instead collect all its lines first, because they come from two separate
 * reads and have to be sorted together.
 */
#include "history/history_export.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "history/history_fields.h"
#include "history/history_writer.h"
#include "protocol/catalogue.h"
#include "protocol/text.h"

namespace dralvo::history {
namespace {

// Text for a cell: "-0.00" becomes "0.00", while "-0.05" keeps its sign. NAN and infinities give
// an empty string, which stays an empty cell in CSV and becomes null in JSON.
std::string Number(double value, int decimals) {
  std::string text = DecimalText(value, decimals);
  // A signed zero is no value for a spreadsheet.
  if (text.starts_with('-') && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
  if (text == "NAN" || text.ends_with("INF")) return {};
  return text;
}

// A whole number as it is, else with two decimals: the journal's values are degrees,
// percents and flags.
std::string Short(double value) {
  // So 31 is written as "31" and 31.5 as "31.50".
  return Number(value, std::isfinite(value) && value == std::floor(value) ? 0 : 2);
}

// "2026-12-22 20:31:10": the local time a line of the journal begins with.
std::string LocalClock(std::int64_t epoch_ms) {
  std::string text = LocalIsoSeconds(epoch_ms);
  if (text.size() < 19) return text;  // a time past what a date can say
  text[10] = ' ';
  return text.substr(0, 19);
}

std::string SlotLabel(int slot) {
  // The range is tested before ChannelName is asked, so a slot number outside it shows as "?".
  return slot == kSourceSlot ? "Source" : (slot >= 0 && slot < kSlots) ? ChannelName(slot) : "?";
}

std::string Pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// One minute of one slot, as its rows come in.
struct Group {
  std::int64_t minute = 0;
  int slot = 0;
  // The transparent comparison lets find take a string_view key without building a string.
  std::map<std::string, MinuteRow, std::less<>> rows;
};

}  // namespace

std::string LocalIsoSeconds(std::int64_t epoch_ms) {
  std::string text = FormatLocalTime(epoch_ms);
  // The date and time to the second fill the first 19 characters, so the search starts behind
  // them. The point and three digits go and the offset stays: "20:21:00.000+01:00" becomes
  // "20:21:00+01:00".
  const std::size_t dot = text.find('.', 19);
  if (dot != std::string::npos) text.erase(dot, 4);
  return text;
}

std::uint64_t ExportMinutes(Store& store, std::optional<int> slot,
                            std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms,
                            Format format, const Output& out) {
  // Fixes the columns for the whole export: the header and the lines below walk the same list,
  // which keeps the cells under their names.
  const std::vector<std::string_view> keys = KeysOfSlot(slot);
  std::uint64_t written = 0;
  if (format == Format::kCsv) {
    std::string header = "time,channel";
    for (const std::string_view key : keys) {
      for (const char* part : {"_min", "_mean", "_max", "_count"}) {
        header += ',';
        header += key;
        header += part;
      }
    }
    out(header + "\n");
  } else {
    out("[");
  }
  std::optional<Group> group;
  const auto emit = [&] {
    if (!group) return;
    const std::int64_t ms = group->minute * kMinuteMs;
    std::string line;
    if (format == Format::kCsv) {
      line = LocalIsoSeconds(ms) + "," +
             (group->slot == kMeterSlot ? std::string("meter") : std::to_string(group->slot));
      for (const std::string_view key : keys) {
        const auto it = group->rows.find(key);
        if (it == group->rows.end()) {
          // Four empty cells, for min, mean, max and count, keep the later columns in place.
          line += ",,,,";
          continue;
        }
        const int decimals = FieldDecimals(key);
        const MinuteRow& r = it->second;
        line += "," + Number(r.min, decimals) + "," +
                Number(r.mean, decimals + kMeanExtraDecimals) + "," + Number(r.max, decimals) +
                "," + std::to_string(r.count);
      }
      line += "\n";
    } else {
      // The first object follows the bracket on a new line; later ones put the comma before
      // themselves, so none is left hanging at the end.
      line = std::string(written == 0 ? "\n" : ",\n") +
             "{\"time\":" + JsonString(LocalIsoSeconds(ms)) + ",\"time_ms\":" + std::to_string(ms);
      line += group->slot == kMeterSlot ? std::string(",\"meter\":true")
                                        : ",\"channel\":" + std::to_string(group->slot);
      for (const std::string_view key : keys) {
        const auto it = group->rows.find(key);
        if (it == group->rows.end()) continue;
        const int decimals = FieldDecimals(key);
        const MinuteRow& r = it->second;
        const auto json_number = [](std::string text) {
          return text.empty() ? std::string("null") : text;
        };
        line += "," + JsonString(key) + ":{\"min\":" + json_number(Number(r.min, decimals)) +
                ",\"mean\":" + json_number(Number(r.mean, decimals + kMeanExtraDecimals)) +
                ",\"max\":" + json_number(Number(r.max, decimals)) +
                ",\"count\":" + std::to_string(r.count) + "}";
      }
      line += "}";
    }
    out(line);
    ++written;
  };
  store.ForEachMinute(slot, from_ms, to_ms, [&](const MinuteRow& row) {
    // Relies on the store giving the rows of one minute and slot next to each other; a pair that
    // came back later would be written as a second line.
    if (!group || group->minute != row.minute || group->slot != row.slot) {
      emit();
      group = Group{row.minute, row.slot, {}};
    }
    group->rows.emplace(row.key, row);
    return true;
  });
  // The last group has no following row to push it out. With no rows at all this does nothing, and
  // the JSON comes out as "[]".
  emit();
  if (format == Format::kJson) out(written == 0 ? "]\n" : "\n]\n");
  return written;
}

std::uint64_t ListAlarms(Store& store, std::optional<std::int64_t> from_ms,
                         std::optional<std::int64_t> to_ms, const Output& out) {
  struct Line {
    std::int64_t time_ms;
    std::string text;
  };
  std::vector<Line> lines;
  store.ForEachJournal(from_ms, to_ms, [&](const JournalEntry& e) {
    // The padded widths line up the columns; a silence uses the same first two, so its kind stands
    // under the alarm names.
    std::string text = LocalClock(e.time_ms) + "  " + Pad(SlotLabel(e.slot), 18) +
                       Pad(Printable(e.alarm), 17) +
                       Pad(std::string(JournalEventName(e.event)), 13);
    std::string details;
    const auto add = [&](const std::string& part) {
      details += (details.empty() ? "" : ", ") + part;
    };
    if (e.value) add("value " + Short(*e.value));
    if (e.limit) add("limit " + Short(*e.limit));
    if (!e.by.empty()) add("by " + Printable(e.by));
    if (e.until_ms) add("until " + LocalClock(*e.until_ms));
    text += details;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    lines.push_back({e.time_ms, text + "\n"});
    return true;
  });
  store.ForEachSilence(from_ms, to_ms, [&](const Silence& s) {
    std::string text = LocalClock(s.from_ms) + "  " + Pad(SlotLabel(s.slot), 18) +
                       Pad(Printable(s.kind), 17) + "until " +
                       (s.to_ms ? LocalClock(*s.to_ms) : std::string("now"));
    lines.push_back({s.from_ms, text + "\n"});
    return true;
  });
  // The stable sort keeps the order of collection for equal times, so a journal event comes before
  // a silence that began in the same millisecond.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.time_ms < b.time_ms; });
  for (const Line& line : lines) out(line.text);
  return lines.size();
}

}  // namespace dralvo::history
