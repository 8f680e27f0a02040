// dralvo-history: the farm's history store from the command line (man/dralvo-history.1).
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <exception>
#include <string>
#include <string_view>

#include "base/posix.h"
#include "history/history_export.h"
#include "history/history_options.h"
#include "history/recording_import.h"
#include "history/store.h"
#include "protocol/text.h"
#include "settings/settings_file.h"

namespace {

constexpr std::string_view kName = "dralvo-history: ";

// For notes and errors, kept on standard error so that they do not mix with exported data on
// standard output.
void Tell(const std::string& text) {
  dralvo::WriteAll(STDERR_FILENO, std::string(kName) + text + "\n");
}

// Standard output, written in large pieces; a write that fails ends the command.
class Out {
 public:
  // Not derived from std::exception, so main needs a handler of its own for it.
  struct Failed {
    int err;
  };
  // Has work left only when an exception cuts the output short: what was gathered so far is still
  // written. The result is ignored, as a destructor must not throw here.
  ~Out() {
    if (!buffer_.empty()) dralvo::WriteAll(STDOUT_FILENO, buffer_);
  }
  void operator()(std::string_view text) {
    buffer_ += text;
    // Tested after the text is added, so a piece is at least 65536 bytes and may be longer; a text
    // is never split.
    if (buffer_.size() >= kChunk) Flush();
  }
  void Flush() {
    if (!buffer_.empty() && !dralvo::WriteAll(STDOUT_FILENO, buffer_)) throw Failed{errno};
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kChunk = 1 << 16;
  std::string buffer_;
};

// Settings are read before the store is opened, so a bad settings file leaves the store alone.
// Store errors are left to main's handlers.
int Import(const dralvo::history::HistoryOptions& o) {
  dralvo::Settings settings;
  try {
    settings = dralvo::LoadSettings(o.config);
  } catch (const dralvo::SettingsError& e) {
    Tell(e.what());  // escaped there
    return dralvo::history::kExitStore;
  }
  dralvo::history::Store store(o.db, dralvo::history::Store::Access::kWrite);
  const dralvo::history::ImportCounts counts = dralvo::history::ImportRecordings(
      store, o.paths, settings, settings.history_days, dralvo::WallMs(),
      [](const std::string& line) { Tell(line); });
  std::string summary = "imported " + std::to_string(counts.files) + " file(s) into " +
                        dralvo::Printable(o.db) + ": " + std::to_string(counts.frames) +
                        " frames, " + std::to_string(counts.minute_rows) + " value minutes, " +
                        std::to_string(counts.journal) + " alarm events, " +
                        std::to_string(counts.silences) + " silences";
  if (counts.bad_lines > 0) {
    summary += "; " + std::to_string(counts.bad_lines) + " lines that are no recording's skipped";
  }
  if (counts.pruned_rows > 0) {
    summary += "; " + std::to_string(counts.pruned_rows) + " value minutes older than " +
               std::to_string(settings.history_days) + " days (history_days) pruned";
  }
  dralvo::WriteAll(STDOUT_FILENO, summary + "\n");
  // One unreadable file is enough for a failing status, even though the other files were imported
  // and the summary was printed.
  return counts.unreadable > 0 ? dralvo::history::kExitStore : dralvo::history::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  dralvo::history::HistoryOptions options;
  std::string error;
  if (!dralvo::history::ParseHistoryOptions(argc, argv, options, error)) {
    dralvo::WriteAll(STDERR_FILENO, std::string(kName) + error +
                                        "\nTry 'dralvo-history --help' for more information.\n");
    return dralvo::history::kExitUsage;
  }
  if (options.help) {
    dralvo::WriteAll(STDOUT_FILENO, dralvo::history::kHistoryUsage);
    return dralvo::history::kExitOk;
  }
  try {
    using dralvo::history::Command;
    // Import comes first because it opens the store itself, for writing; the other commands only
    // read.
    if (options.command == Command::kImport) return Import(options);
    dralvo::history::Store store(options.db, dralvo::history::Store::Access::kRead);
    // Declared inside the try block, so its destructor writes the rows gathered so far before a
    // handler prints its message.
    Out out;
    const auto write = [&out](std::string_view text) { out(text); };
    if (options.command == Command::kExport) {
      dralvo::history::ExportMinutes(store, options.slot, options.from_ms, options.to_ms,
                                     options.format, write);
    } else {
      dralvo::history::ListAlarms(store, options.from_ms, options.to_ms, write);
    }
    // The last piece must be flushed here: a failure then throws and reaches the exit status,
    // while the destructor would ignore it.
    out.Flush();
    return dralvo::history::kExitOk;
  } catch (const dralvo::history::StoreError& e) {
    Tell("cannot use the store " + dralvo::Printable(e.path) + ": " + e.reason);
    return dralvo::history::kExitStore;
  } catch (const Out::Failed& f) {
    Tell("cannot write the output: " + dralvo::ErrnoText(f.err));
    return dralvo::history::kExitStore;
  } catch (const std::exception& e) {
    Tell(e.what());
    return dralvo::history::kExitStore;
  }
}
