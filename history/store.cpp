/*
 * Keeps the history in one SQLite file: minute rows, journal events and silences. Opening checks
 * the path, makes the file if a writer finds none, and validates or creates the schema before
 * anything else may use the connection. Write puts a whole batch and its prune into one
 * transaction, and the ForEach methods stream rows to a callback until it returns false. SQLite's
 * result codes go through Check, which turns failures into StoreError; prepared statements are
 * wrapped in Statement, so an exception still finalizes them.
 */
#include "history/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/posix.h"
#include "protocol/frame.h"
#include "protocol/text.h"

namespace dralvo::history {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE field(id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE);
CREATE TABLE minute(
  slot INTEGER NOT NULL,
  minute INTEGER NOT NULL,
  field INTEGER NOT NULL REFERENCES field(id),
  min REAL NOT NULL, mean REAL NOT NULL, max REAL NOT NULL, count INTEGER NOT NULL,
  PRIMARY KEY(minute, slot, field)) WITHOUT ROWID;
CREATE TABLE journal(
  time_ms INTEGER NOT NULL, slot INTEGER NOT NULL, alarm TEXT NOT NULL, event TEXT NOT NULL,
  value REAL, limit_value REAL, by_whom TEXT, until_ms INTEGER,
  PRIMARY KEY(time_ms, slot, alarm, event)) WITHOUT ROWID;
CREATE TABLE silence(
  slot INTEGER NOT NULL, kind TEXT NOT NULL, from_ms INTEGER NOT NULL, to_ms INTEGER,
  PRIMARY KEY(slot, kind, from_ms)) WITHOUT ROWID;
)sql";
constexpr const char* kTables[] = {"meta", "field", "minute", "journal", "silence"};

// Indexed by the JournalEvent value, so the order must match the enum. These words are stored in
// the journal; changing one would make older rows unreadable under it.
constexpr std::string_view kEventNames[] = {"raised", "cleared", "chattering", "acknowledged",
                                            "shelved"};

constexpr std::int64_t kMinuteMs = 60'000;

// What an SQLite failure means for the farm's store, in a few words.
std::string Why(int rc, sqlite3* db) {
  const int err = db != nullptr ? sqlite3_system_errno(db) : 0;
  // SQLite's words may quote the file (a table's name): outside text.
  const std::string detail = Printable(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  const std::string cause = err != 0 ? ErrnoText(err) : detail;
  // The low byte is the primary code; the extended codes switched on in the constructor keep their
  // detail above it. A failed write, 778, gives 10, SQLITE_IOERR.
  switch (rc & 0xff) {
    case SQLITE_NOTADB: return "not an SQLite database (damaged, or another program's file)";
    case SQLITE_CORRUPT: return "damaged (" + detail + ")";
    case SQLITE_FULL: return "the disk is full";
    case SQLITE_READONLY: return "read-only (" + detail + ")";
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "in use by another program (locked)";
    case SQLITE_PERM:
    case SQLITE_AUTH: return "permission denied";
    case SQLITE_CANTOPEN: return "cannot open it: " + cause;
    case SQLITE_IOERR: return "cannot read or write it: " + cause;
    default: return detail;
  }
}

// Failures of a write that a later try may get past; a damaged or foreign file never is.
bool Retryable(int rc) {
  switch (rc & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY: return true;
    default: return false;
  }
}

std::string Hex32(std::int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
  return text;
}

}  // namespace

// The base class is built first, so the message copies both strings before the members below move
// them away.
StoreError::StoreError(std::string store_path, std::string why, bool can_retry)
    : std::runtime_error(store_path + ": " + why),
      path(std::move(store_path)),
      reason(std::move(why)),
      retryable(can_retry) {}

std::string_view JournalEventName(JournalEvent event) {
  return kEventNames[static_cast<std::size_t>(event)];
}

std::optional<JournalEvent> JournalEventFromName(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kEventNames); ++i) {
    if (kEventNames[i] == name) return static_cast<JournalEvent>(i);
  }
  return std::nullopt;
}

// A prepared statement, finalized on every way out.
class Store::Statement {
 public:
  // If the prepare fails, Check throws and the destructor does not run, but SQLite has then left
  // stmt_ null and there is nothing to finalize.
  Statement(Store& store, const char* sql) : store_(store) {
    store_.Check(sqlite3_prepare_v2(store.db_, sql, -1, &stmt_, nullptr));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int i, std::int64_t v) { return Did(sqlite3_bind_int64(stmt_, i, v)); }
  Statement& Bind(int i, double v) { return Did(sqlite3_bind_double(stmt_, i, v)); }
  Statement& Bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string need not live until the
    // statement runs.
    return Did(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  template <typename T>
  Statement& Bind(int i, const std::optional<T>& v) {
    return v ? Bind(i, *v) : Did(sqlite3_bind_null(stmt_, i));
  }
  // True while it gives a row.
  bool Step() {
    // SQLITE_DONE passes Check and gives false; an error throws, so false means the rows are truly
    // at their end.
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    store_.Check(rc);
    return false;
  }
  void Run() {
    while (Step()) {
    }
    // Ready to be bound and run again. A reset keeps the old bindings, so a loop must bind each
    // parameter anew, with null for an absent value.
    sqlite3_reset(stmt_);
  }
  std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  double Real(int col) const { return sqlite3_column_double(stmt_, col); }
  bool Null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string Text(int col) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                : std::string();
  }

 private:
  Statement& Did(int rc) {
    store_.Check(rc);
    return *this;
  }
  Store& store_;
  sqlite3_stmt* stmt_ = nullptr;
};

Store::Store(std::string path, Access access, const char* vfs) : path_(std::move(path)) {
  struct stat st {};
  bool created = false;
  if (::stat(path_.c_str(), &st) != 0) {
    const int err = errno;
    // Only a missing file may be made, and only by a writer; a reader gets the error.
    if (err != ENOENT || access == Access::kRead) throw StoreError(path_, ErrnoText(err));
    created = true;
  } else if (!S_ISREG(st.st_mode)) {
    throw StoreError(path_,
                     S_ISDIR(st.st_mode) ? "is a directory, not a store" : "is not a regular file");
  } else if (access == Access::kWrite && ::access(path_.c_str(), W_OK) != 0) {
    throw StoreError(path_, "read-only: " + ErrnoText(errno));
  }
  if (access == Access::kWrite) {
    // The write-ahead log and its index are made beside the file.
    const std::size_t slash = path_.rfind('/');
    // "store.db" gives ".", "/store.db" gives "/" and "/data/store.db" gives "/data".
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path_.substr(0, slash);
    if (::access(dir.c_str(), W_OK) != 0) {
      throw StoreError(path_, "its folder cannot be written (" + ErrnoText(errno) +
                                  "): the store's log is kept beside it");
    }
  }
  if (created) {
    // Made here and only here (O_EXCL), so a failure below takes away no one else's file.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0) throw StoreError(path_, "cannot make it: " + ErrnoText(errno));
    ::close(fd);
  }
  // SQLITE_OPEN_CREATE is left out because the file was made above with its mode; should it vanish
  // in between, the open fails instead of making another. NOMUTEX leaves locking to the caller:
  // two threads must not use this connection at once.
  const int flags = access == Access::kRead ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  const int rc = sqlite3_open_v2(path_.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, vfs);
  if (rc != SQLITE_OK) {
    // SQLite usually gives a handle even when the open fails. It holds the message, so the reason
    // is read first, and it must still be closed.
    const std::string why = Why(rc, db_);
    sqlite3_close(db_);
    db_ = nullptr;
    if (created) ::unlink(path_.c_str());
    throw StoreError(path_, why);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 5000);
  try {
    Validate(access);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the connection is closed by hand.
    sqlite3_close(db_);
    db_ = nullptr;
    // Only a file this call made is taken away again; anything else stays as it was.
    if (created) ::unlink(path_.c_str());
    throw;
  }
}

Store::~Store() { sqlite3_close(db_); }

void Store::Check(int rc) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  throw StoreError(path_, Why(rc, db_), Retryable(rc));
}

void Store::Exec(const char* sql) { Check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }

void Store::Validate(Access access) {
  std::int64_t application_id = 0, version = 0, tables = 0;
  {
    // Each of these reads has its own block and is finalized at its end; a read left open would
    // stand in the way of the switch to WAL below.
    Statement s(*this, "PRAGMA application_id");
    if (s.Step()) application_id = s.Int(0);
  }
  {
    Statement s(*this, "PRAGMA user_version");
    if (s.Step()) version = s.Int(0);
  }
  {
    Statement s(*this, "SELECT count(*) FROM sqlite_schema");
    if (s.Step()) tables = s.Int(0);
  }
  // All three at zero is a file with nothing in it, as the constructor has just made. With a table
  // or a version but no mark, it falls through to the refusal below.
  if (application_id == 0 && tables == 0 && version == 0) {
    if (access == Access::kRead) throw StoreError(path_, "holds no history (an empty database)");
    CreateSchema();
  } else if (application_id != kApplicationId) {
    throw StoreError(path_, application_id == 0
                                ? "another program's database (it has no dralvo mark)"
                                : "another program's database (application id " +
                                      Hex32(static_cast<std::int32_t>(application_id)) + ")");
  } else if (version > kSchemaVersion) {
    throw StoreError(path_, "written by a newer dralvo (schema " + std::to_string(version) +
                                "; this one knows up to " + std::to_string(kSchemaVersion) +
                                "): use the newer dralvo-history");
  } else if (version < 1) {
    throw StoreError(path_, "damaged (no schema version)");
  } else {
    for (const char* table : kTables) {
      Statement s(*this, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = ?");
      s.Bind(1, std::string_view(table));
      if (!s.Step() || s.Int(0) != 1) {
        throw StoreError(path_, std::string("damaged (its table '") + table + "' is missing)");
      }
    }
    // A damaged page is found before anything is written over it.
    Statement s(*this, "PRAGMA quick_check(1)");
    // quick_check gives the single row "ok" or the first problem. It goes through the whole file,
    // so opening takes longer as the store grows.
    const std::string answer = s.Step() ? s.Text(0) : "no answer";
    if (answer != "ok") throw StoreError(path_, "damaged (" + Printable(answer) + ")");
  }
  if (access == Access::kWrite) {
    // SQLite may open a file read-only although writing was asked for, without an error, so the
    // outcome is checked.
    if (sqlite3_db_readonly(db_, "main") == 1) throw StoreError(path_, "read-only");
    Statement mode(*this, "PRAGMA journal_mode = WAL");
    const std::string answer = mode.Step() ? mode.Text(0) : "";
    if (answer != "wal") {
      throw StoreError(path_, "cannot keep a write-ahead log here (journal mode '" + answer + "')");
    }
    // Each commit synced: a power cut loses at most the transaction that was being written.
    Exec("PRAGMA synchronous = FULL");
  }
}

void Store::CreateSchema() {
  // Tables, mark and version are set in one transaction: a failure part way leaves the database
  // empty, not a half-made store that Validate would refuse next time.
  Exec("BEGIN IMMEDIATE");
  try {
    Exec(kSchema);
    Exec(("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str());
    Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    Exec("INSERT INTO meta(key, value) VALUES('program', 'dralvo')");
    Exec("COMMIT");
  } catch (...) {
    // Called directly and not through Exec, so a failing rollback cannot replace the exception
    // being passed on.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::int64_t Store::FieldId(const std::string& key) {
  if (const auto it = field_ids_.find(key); it != field_ids_.end()) return it->second;
  // The key may be there from an earlier run; the insert is then ignored and gives no id, so the
  // id is read back in both cases.
  Statement insert(*this, "INSERT OR IGNORE INTO field(key) VALUES(?)");
  insert.Bind(1, std::string_view(key)).Run();
  Statement select(*this, "SELECT id FROM field WHERE key = ?");
  select.Bind(1, std::string_view(key));
  if (!select.Step()) throw StoreError(path_, "damaged (field '" + key + "' lost)");
  const std::int64_t id = select.Int(0);
  field_ids_.emplace(key, id);
  field_keys_.emplace(id, key);
  return id;
}

std::string Store::KeyOf(std::int64_t id) {
  if (const auto it = field_keys_.find(id); it != field_keys_.end()) return it->second;
  Statement select(*this, "SELECT key FROM field WHERE id = ?");
  select.Bind(1, id);
  // An id without a key still gets a name, such as "field7", so its minutes can be read.
  std::string key = select.Step() ? select.Text(0) : "field" + std::to_string(id);
  field_keys_.emplace(id, key);
  return key;
}

std::int64_t Store::Write(const Batch& batch) {
  if (batch.empty() && !batch.prune_before_ms) return 0;
  std::int64_t pruned = 0;
  Exec("BEGIN IMMEDIATE");
  try {
    {
      // A minute already stored for the slot and field is replaced, not added to, so the row must
      // hold the whole minute. Writing the same rows again changes nothing.
      Statement s(*this,
                  "INSERT OR REPLACE INTO minute(slot, minute, field, min, mean, max, count) "
                  "VALUES(?, ?, ?, ?, ?, ?, ?)");
      for (const MinuteRow& m : batch.minutes) {
        // A plain int would fit the integer and the double Bind equally well and not compile,
        // hence the explicit type.
        s.Bind(1, std::int64_t{m.slot}).Bind(2, m.minute).Bind(3, FieldId(m.key));
        s.Bind(4, m.min).Bind(5, m.mean).Bind(6, m.max).Bind(7, m.count).Run();
      }
    }
    {
      // The key is time, slot, alarm and event. A second entry with the same four is ignored and
      // the first keeps its value and limit.
      Statement s(*this,
                  "INSERT OR IGNORE INTO journal(time_ms, slot, alarm, event, value, limit_value, "
                  "by_whom, until_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
      for (const JournalEntry& j : batch.journal) {
        s.Bind(1, j.time_ms).Bind(2, std::int64_t{j.slot}).Bind(3, std::string_view(j.alarm));
        s.Bind(4, JournalEventName(j.event)).Bind(5, j.value).Bind(6, j.limit);
        s.Bind(7, j.by.empty() ? std::optional<std::string_view>() : std::string_view(j.by));
        s.Bind(8, j.until_ms).Run();
      }
    }
    {
      // A silence is first written with a null end, then again with the same slot, kind and start
      // to fill the end in. The later entry wins even when its end is null, so the batch must keep
      // the order in which they came.
      Statement s(*this,
                  "INSERT INTO silence(slot, kind, from_ms, to_ms) VALUES(?, ?, ?, ?) "
                  "ON CONFLICT(slot, kind, from_ms) DO UPDATE SET to_ms = excluded.to_ms");
      for (const Silence& g : batch.silences) {
        s.Bind(1, std::int64_t{g.slot}).Bind(2, std::string_view(g.kind)).Bind(3, g.from_ms);
        s.Bind(4, g.to_ms).Run();
      }
    }
    // After the inserts, so rows of this very batch that are older than the limit go too, as when
    // old recordings are imported.
    if (batch.prune_before_ms) pruned = PruneInTransaction(*batch.prune_before_ms);
    Exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  return pruned;
}

std::int64_t Store::Prune(std::int64_t before_ms) {
  Exec("BEGIN IMMEDIATE");
  try {
    const std::int64_t deleted = PruneInTransaction(before_ms);
    Exec("COMMIT");
    return deleted;
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// The caller must have begun a transaction and commits or rolls it back.
std::int64_t Store::PruneInTransaction(std::int64_t before_ms) {
  // The oldest range of each key: a prune reads only what it deletes.
  Statement minutes(*this, "DELETE FROM minute WHERE minute < ?");
  // The minute holding the limit stays: 120,500 / 60,000 = 2 deletes minutes 0 and 1 and keeps 2.
  minutes.Bind(1, before_ms / kMinuteMs).Run();
  // Read before the next DELETE, which would overwrite it; the result counts minute rows, not
  // events or silences.
  const std::int64_t deleted = sqlite3_changes(db_);
  Statement journal(*this, "DELETE FROM journal WHERE time_ms < ?");
  journal.Bind(1, before_ms).Run();
  // A silence still open is kept however old its start; an ended one goes by its end.
  Statement silences(*this, "DELETE FROM silence WHERE to_ms IS NOT NULL AND to_ms < ?");
  silences.Bind(1, before_ms).Run();
  return deleted;
}

void Store::ForEachMinute(std::optional<int> slot, std::optional<std::int64_t> from_ms,
                          std::optional<std::int64_t> to_ms,
                          const std::function<bool(const MinuteRow&)>& each) {
  // Minutes that start at or after `from` and before `to`: a bound inside a minute takes
  // the minutes that begin in the span.
  const std::int64_t from_minute = from_ms ? (*from_ms + kMinuteMs - 1) / kMinuteMs : INT64_MIN;
  // Both bounds round up. From 60,001 to 180,000 ms gives minutes 2 to 3, the end left out: minute
  // 1 began before the span, and minute 3 begins at its end.
  const std::int64_t to_minute = to_ms ? (*to_ms + kMinuteMs - 1) / kMinuteMs : INT64_MAX;
  Statement s(*this,
              "SELECT slot, minute, field, min, mean, max, count FROM minute "
              "WHERE (?1 IS NULL OR slot = ?1) AND minute >= ?2 AND minute < ?3 "
              "ORDER BY minute, slot, field");
  // ?1 stands twice in the query but is bound once; null takes the rows of all slots.
  s.Bind(1, slot ? std::optional<std::int64_t>(*slot) : std::nullopt);
  s.Bind(2, from_minute).Bind(3, to_minute);
  while (s.Step()) {
    MinuteRow row;
    row.slot = static_cast<int>(s.Int(0));
    row.minute = s.Int(1);
    // A minute no time in ms can hold is no minute of ours.
    if (row.minute > INT64_MAX / kMinuteMs || row.minute < INT64_MIN / kMinuteMs) continue;
    row.key = KeyOf(s.Int(2));
    row.min = s.Real(3);
    row.mean = s.Real(4);
    row.max = s.Real(5);
    row.count = s.Int(6);
    if (!each(row)) return;
  }
}

void Store::ForEachJournal(std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms,
                           const std::function<bool(const JournalEntry&)>& each) {
  Statement s(*this,
              "SELECT time_ms, slot, alarm, event, value, limit_value, by_whom, until_ms "
              "FROM journal WHERE time_ms >= ? AND time_ms < ? ORDER BY time_ms, slot, alarm");
  s.Bind(1, from_ms.value_or(INT64_MIN)).Bind(2, to_ms.value_or(INT64_MAX));
  while (s.Step()) {
    JournalEntry e;
    e.time_ms = s.Int(0);
    e.slot = static_cast<int>(s.Int(1));
    e.alarm = s.Text(2);
    // An event of a later version that this one has no word for is left out.
    const auto event = JournalEventFromName(s.Text(3));
    if (!event) continue;
    e.event = *event;
    // SQLite reads a NULL number as 0, so it is tested first: an absent value must stay absent and
    // not become a measured 0.
    if (!s.Null(4)) e.value = s.Real(4);
    if (!s.Null(5)) e.limit = s.Real(5);
    e.by = s.Text(6);
    if (!s.Null(7)) e.until_ms = s.Int(7);
    if (!each(e)) return;
  }
}

void Store::ForEachSilence(std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms,
                           const std::function<bool(const Silence&)>& each) {
  Statement s(*this,
              "SELECT slot, kind, from_ms, to_ms FROM silence "
              "WHERE from_ms < ? AND (to_ms IS NULL OR to_ms > ?) ORDER BY from_ms, slot");
  // The end of the span is bound first, then its start: a silence is taken when it overlaps the
  // span. For 150 to 300, one from 100 to 200 is taken and one that ended at 150 is not. One still
  // open counts as reaching past any start.
  s.Bind(1, to_ms.value_or(INT64_MAX)).Bind(2, from_ms.value_or(INT64_MIN));
  while (s.Step()) {
    Silence g;
    g.slot = static_cast<int>(s.Int(0));
    g.kind = s.Text(1);
    g.from_ms = s.Int(2);
    if (!s.Null(3)) g.to_ms = s.Int(3);
    if (!each(g)) return;
  }
}

std::string Store::IntegrityCheck() {
  // Unlike the quick_check at opening, this also compares the indexes with their tables, so it
  // takes longer. It returns "ok" or the first problem found.
  Statement s(*this, "PRAGMA integrity_check(1)");
  return s.Step() ? s.Text(0) : "no answer";
}

}  // namespace dralvo::history
