// The farm's past in one SQLite file, one file a controller: every numeric value's minute
// (min, mean, max, count) by its JSON key, the alarm journal, and the silences.
//
// The file is marked as ours (PRAGMA application_id) and versioned (PRAGMA user_version);
// it is written in WAL mode with a full sync at each commit, so a writer that is killed or
// loses power loses at most its last transaction (a live writer commits once a minute) and
// never the file. A file it cannot use is refused before anything is written to it:
// StoreError names the path and what is wrong, and the file stays byte for byte as it was.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace dralvo::history {

// The file cannot be used, or a write failed: `path` as given (outside text: quote it with
// Printable) and the reason in a few words ("damaged: database disk image is malformed",
// "read-only", "the disk is full"). `retryable`: a write that failed on a store that was
// fine (the disk full, an I/O error), which a writer tries again.
class StoreError : public std::runtime_error {
 public:
  StoreError(std::string store_path, std::string why, bool can_retry = false);
  std::string path;
  std::string reason;
  bool retryable = false;
};

// One value's minute: the minute's frames' min, mean and max, and how many there were.
struct MinuteRow {
  int slot = 0;             // 0-8 the channels, kMeterSlot the meter
  std::int64_t minute = 0;  // minutes since the epoch (UTC): its first ms is minute * 60000
  std::string key;          // the field's JSON key
  double min = 0, mean = 0, max = 0;
  std::int64_t count = 0;
};

enum class JournalEvent { kRaised, kCleared, kChattering, kAcknowledged, kShelved };
std::string_view JournalEventName(JournalEvent event);  // "raised", "cleared", ...
std::optional<JournalEvent> JournalEventFromName(std::string_view name);

// One event of an alarm. The same event (time, slot, alarm, event) is kept once.
struct JournalEntry {
  std::int64_t time_ms = 0;
  int slot = 0;
  JournalEvent event = JournalEvent::kRaised;
  std::string alarm;                     // "breaker", "temperature_high", ...
  std::optional<double> value;           // the value that raised or cleared it
  std::optional<double> limit;           // the limit it crossed; none for a flag
  std::string by;                        // who acknowledged or shelved it; empty otherwise
  std::optional<std::int64_t> until_ms;  // a shelving's end
};

// A span without fresh values: a slot's values stale ("stale"), the whole source silent
// ("silent", slot kSourceSlot) or the serial line lost ("line"). `to_ms` none: still on.
inline constexpr int kSourceSlot = -1;
struct Silence {
  int slot = 0;
  std::string kind;
  std::int64_t from_ms = 0;
  std::optional<std::int64_t> to_ms;
};

// What one transaction writes. A minute already in the store is replaced (so writing the
// same minutes again changes nothing), a journal event already there is kept as it is, a
// silence with the same start takes the new end; then, with `prune_before_ms`, what is
// older is pruned in the same transaction.
struct Batch {
  std::vector<MinuteRow> minutes;
  std::vector<JournalEntry> journal;
  std::vector<Silence> silences;
  std::optional<std::int64_t> prune_before_ms;
  bool empty() const { return minutes.empty() && journal.empty() && silences.empty(); }
};

class Store {
 public:
  static constexpr std::int32_t kApplicationId = 0x64726c76;  // "drlv"
  static constexpr int kSchemaVersion = 1;
  // A new store is readable by its user's group, like the recordings, and nobody else.
  static constexpr mode_t kFileMode = 0640;

  enum class Access {
    kWrite,  // created when missing; refused when it cannot be written
    kRead,   // must exist; opened read-only
  };
  // Opens and checks the store (its mark, its version, its tables, SQLite's quick check);
  // throws StoreError. `vfs`: SQLite's file layer by name, none for the default (tests give
  // one that fails on demand).
  Store(std::string path, Access access, const char* vfs = nullptr);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // In one transaction, all or nothing; the number of minute rows pruned. Throws
  // StoreError (retryable for a write that may work later).
  std::int64_t Write(const Batch& batch);
  // Deletes minutes, journal events and ended silences older than `before_ms`; the number
  // of minute rows deleted. Throws StoreError.
  std::int64_t Prune(std::int64_t before_ms);

  // Reads in time order, `from_ms` included and `to_ms` not; `slot` none for every slot.
  // `each` returns false to stop. Throw StoreError.
  void ForEachMinute(std::optional<int> slot, std::optional<std::int64_t> from_ms,
                     std::optional<std::int64_t> to_ms,
                     const std::function<bool(const MinuteRow&)>& each);
  void ForEachJournal(std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms,
                      const std::function<bool(const JournalEntry&)>& each);
  // The silences that overlap the span, by their start.
  void ForEachSilence(std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms,
                      const std::function<bool(const Silence&)>& each);

  // PRAGMA integrity_check's answer: "ok", or its first complaint.
  std::string IntegrityCheck();
  const std::string& path() const { return path_; }

 private:
  class Statement;
  void Check(int rc);  // throws StoreError unless rc is SQLITE_OK/DONE/ROW
  void Exec(const char* sql);
  void Validate(Access access);
  void CreateSchema();
  std::int64_t PruneInTransaction(std::int64_t before_ms);
  std::int64_t FieldId(const std::string& key);
  std::string KeyOf(std::int64_t id);

  std::string path_;
  sqlite3* db_ = nullptr;
  std::map<std::string, std::int64_t, std::less<>> field_ids_;
  std::map<std::int64_t, std::string> field_keys_;
};

}  // namespace dralvo::history
