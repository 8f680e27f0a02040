// bench_history: a history store written a minute at a time on a fast-forwarded clock, as
// a bridge or monitor with a line writes it, for longer than it keeps (so the prune runs),
// with the CPU time, the memory and the file's size every 30 simulated days.
//
//   bench_history [--days N] [--keep DAYS] [--dir DIR]
//
// Every minute: six frames of the external channel, the eight rooms and the meter (what a
// controller sends on a 10 s cycle), each decoded, one transaction; four alarm events and a
// silence a day. Defaults: 430 days, kept 400 (history_days' default), in /dev/shm (a tmpfs:
// the figures are the program's, not the disk's syncs; give --dir for a real disk).
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "history/history_writer.h"
#include "history/store.h"
#include "protocol/frame.h"

namespace {

using dralvo::history::kDayMs;
using dralvo::history::kMinuteMs;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long PeakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

long RssKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double FileMb(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / 1e6 : 0;
}

std::string Channel(int n, int temperature, int humidity) {
  std::string b = "CH";
  b += static_cast<char>(n);
  if (n == 0) {
    b += std::string(3, '\0');
    b += static_cast<char>(temperature);
    b += std::string(3, '\0');
  } else {
    b += static_cast<char>(temperature);
    b += static_cast<char>(humidity);
    b += '\0';
    b += '\1';
    b += std::string(6, '\0');
  }
  return b;
}

std::string Meter(int raw) {
  std::string b = "SP";
  for (int i = 0; i < 7; ++i) {
    const int v = raw + 97 * i;
    b += static_cast<char>((v >> 8) & 0xff);
    b += static_cast<char>(v & 0xff);
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  int days = 430, keep = dralvo::history::kDefaultHistoryDays;
  std::string dir = "/dev/shm";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--days") == 0)
      days = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--keep") == 0)
      keep = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--dir") == 0)
      dir = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: bench_history [--days N] [--keep DAYS] [--dir DIR]\n");
      return 1;
    }
  }
  char pattern[4096];
  std::snprintf(pattern, sizeof pattern, "%s/bench-history-XXXXXX", dir.c_str());
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string folder = pattern;
  const std::string db = folder + "/farm.db";
  constexpr std::int64_t kStart = 1'767'225'600'000;  // 2026-01-01 00:00 UTC

  std::printf("%5s %12s %14s %9s %9s %10s\n", "day", "cpu s/30 d", "us/minute", "rss KB", "peak KB",
              "file MB");
  double size_at_year = 0;
  {
    dralvo::history::Store store(db, dralvo::history::Store::Access::kWrite);
    dralvo::history::HistoryWriter writer(store, keep);
    double period_cpu = CpuSeconds();
    std::uint64_t rng = 7;
    const auto next = [&rng] {
      rng = rng * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<int>((rng >> 33) % 5);
    };
    for (int day = 0; day < days; ++day) {
      for (int minute = 0; minute < 24 * 60; ++minute) {
        const std::int64_t start = kStart + day * kDayMs + minute * kMinuteMs;
        for (int cycle = 0; cycle < 6; ++cycle) {
          const std::int64_t ms = start + cycle * 10'000;
          for (int n = 0; n < dralvo::kChannels; ++n) {
            writer.OnFrame(
                dralvo::DecodeFrame(Channel(n, 15 + n + next(), 80 + next()), ms + 90 * n));
          }
          writer.OnFrame(dralvo::DecodeFrame(Meter(20'000 + 10 * next()), ms + 900));
        }
        if (minute % 360 == 0) {
          writer.OnJournal({start,
                            1 + minute / 360,
                            minute % 720 == 0 ? dralvo::history::JournalEvent::kRaised
                                              : dralvo::history::JournalEvent::kCleared,
                            "temperature_high",
                            20.0,
                            19.0,
                            "",
                            {}});
        }
        if (minute == 600) writer.OnSilence({5, "stale", start, start + 7 * kMinuteMs});
        writer.Tick(start + kMinuteMs);
        if (writer.Failing()) {
          std::fprintf(stderr, "%s\n", writer.TakeEvent().c_str());
          return 2;
        }
      }
      if ((day + 1) % 30 == 0 || day + 1 == days) {
        const double cpu = CpuSeconds();
        const int span = (day + 1) % 30 == 0 ? 30 : (day + 1) % 30;
        std::printf("%5d %12.2f %14.1f %9ld %9ld %10.1f\n", day + 1, cpu - period_cpu,
                    (cpu - period_cpu) * 1e6 / (span * 24 * 60), RssKb(), PeakRssKb(),
                    FileMb(db) + FileMb(db + "-wal"));
        std::fflush(stdout);
        period_cpu = cpu;
      }
      if (day + 1 == 365) size_at_year = FileMb(db) + FileMb(db + "-wal");
    }
  }
  // What a start costs on a store of that size: the checks before anything is written.
  const auto t0 = std::chrono::steady_clock::now();
  { dralvo::history::Store store(db, dralvo::history::Store::Access::kRead); }
  const double open_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (days >= 365) std::printf("size after 365 days: %.1f MB\n", size_at_year);
  std::printf("open and check at the end (%.1f MB): %.2f s\n", FileMb(db), open_s);
  std::remove((db + "-wal").c_str());
  std::remove((db + "-shm").c_str());
  std::remove(db.c_str());
  rmdir(folder.c_str());
  return 0;
}
