// A live writer of a history store on a fast-forwarded clock, for the test that kills it
// with SIGKILL mid-write: `history_writer DB FIRST_MINUTE` writes minute after minute, six
// frames a minute for every channel and the meter, one transaction a minute, and prints
// "committed M" once minute M is in the store. Exit 2 when the store cannot be used.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "history/history_writer.h"
#include "history/store.h"
#include "protocol/frame.h"

namespace {

std::string RoomBytes(int channel, int value) {
  std::string b = "CH";
  b += static_cast<char>(channel);
  b += static_cast<char>(value);
  b += static_cast<char>(80);
  b += std::string(8, '\0');
  return b;
}

std::string MeterBytes(int value) {
  std::string b = "SP";
  for (int i = 0; i < 7; ++i) {
    b += static_cast<char>((value >> 8) & 0xff);
    b += static_cast<char>(value & 0xff);
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  try {
    dralvo::history::Store store(argv[1], dralvo::history::Store::Access::kWrite);
    dralvo::history::HistoryWriter writer(store, dralvo::history::kDefaultHistoryDays);
    for (std::int64_t minute = std::atoll(argv[2]);; ++minute) {
      const std::int64_t start = minute * dralvo::history::kMinuteMs;
      for (int frame = 0; frame < 6; ++frame) {
        const std::int64_t ms = start + frame * 10'000;
        for (int channel = 0; channel < dralvo::kChannels; ++channel) {
          writer.OnFrame(dralvo::DecodeFrame(RoomBytes(channel, 10 + frame), ms + channel));
        }
        writer.OnFrame(dralvo::DecodeFrame(MeterBytes(12'000 + frame), ms + 50));
      }
      writer.Tick(start + dralvo::history::kMinuteMs);
      if (writer.Failing()) {
        std::fprintf(stderr, "%s\n", writer.TakeEvent().c_str());
        return 2;
      }
      std::printf("committed %lld\n", static_cast<long long>(minute));
      std::fflush(stdout);
    }
  } catch (const dralvo::history::StoreError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
