// The framer as a table: chunks of bytes with their arrival times, and the frames they make
// when the line is watched as the waits watch it.
#include "core/framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dralvo {
namespace {

constexpr std::uint64_t kMs = 1000000;

struct Chunk {
  unsigned long at;  // ms
  std::string bytes;
};
struct Made {
  std::string bytes;
  unsigned long arrival;  // ms
  friend bool operator==(const Made&, const Made&) = default;
};
std::ostream& operator<<(std::ostream& out, const Made& m) {
  return out << '"' << m.bytes << "\"@" << m.arrival;
}

// Bytes one after another from `at`, 1 ms apart: 9600 baud delivered a byte at a time.
std::vector<Chunk> Trickle(unsigned long at, const std::string& bytes) {
  std::vector<Chunk> chunks;
  for (char c : bytes) chunks.push_back({at++, std::string(1, c)});
  return chunks;
}

std::vector<Chunk> Join(std::vector<std::vector<Chunk>> parts) {
  std::vector<Chunk> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The line as the waits watch it: each chunk read when it arrives, a look at the line when
// the open frame's silence is due (before a chunk arriving at that same time), nothing while
// stopped; after a stop, all that waited is read as one chunk.
std::vector<Made> Watch(const std::vector<Chunk>& chunks,
                        const std::vector<std::pair<unsigned long, unsigned long>>& stops) {
  Framer framer;
  std::vector<Made> made;
  std::size_t next = 0;
  for (;;) {
    std::optional<unsigned long> due;
    if (const auto deadline = framer.Deadline()) due = static_cast<unsigned long>(*deadline / kMs);
    if (next == chunks.size() && !due) break;
    const bool look = due && (next == chunks.size() || *due <= chunks[next].at);
    const unsigned long planned = look ? *due : chunks[next].at;
    unsigned long t = planned;
    for (const auto& [from, to] : stops)
      if (t >= from && t < to) t = to;
    // A look on time comes before a chunk of that same time; a late one reads what waited.
    std::string read;
    if (!look || t != planned)
      while (next < chunks.size() && chunks[next].at <= t) read += chunks[next++].bytes;
    if (!read.empty()) framer.Feed(read, t * kMs);
    else framer.LineEmpty(t * kMs);
    while (auto frame = framer.Take())
      made.push_back({frame->bytes, static_cast<unsigned long>(frame->first_ns / kMs)});
  }
  return made;
}

TEST(Framer, CutsAtSilencesOfMoreThan200Ms) {
  const std::string long300 = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
  }();
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<std::pair<unsigned long, unsigned long>> stops;
    std::vector<Made> frames;
  };
  const Case cases[] = {
      {"one chunk", {{0, "CH\x01"}}, {}, {{"CH\x01", 0}}},
      {"bytes a millisecond apart", Trickle(5, "abc"), {}, {{"abc", 5}}},
      {"a gap of 200 ms is inside a frame", {{0, "a"}, {200, "b"}}, {}, {{"ab", 0}}},
      {"a gap of 201 ms ends it", {{0, "a"}, {201, "b"}}, {}, {{"a", 0}, {"b", 201}}},
      {"a gap of 202 ms ends it", {{0, "a"}, {202, "b"}}, {}, {{"a", 0}, {"b", 202}}},
      {"silence counts from the last read, not from the frame's first byte",
       Join({Trickle(0, "abcdefghij"), {{209, "k"}, {411, "l"}}}), {},
       {{"abcdefghijk", 0}, {"l", 411}}},
      // A USB adapter hands over up to 62 bytes at once: the silence runs from that read.
      {"a 62-byte chunk", {{0, std::string(62, 'x')}, {201, "y"}}, {},
       {{std::string(62, 'x'), 0}, {"y", 201}}},
      {"frames in chunks", {{0, "CH"}, {3, "\x01\x02"}, {300, "SP"}, {302, "\x05"}}, {},
       {{"CH\x01\x02", 0}, {"SP\x05", 300}}},
      // Stopped 300 ms while "def" came: it waited in the kernel, and no silence was watched.
      {"a stop inside a frame", {{0, "abc"}, {150, "def"}}, {{50, 350}}, {{"abcdef", 0}}},
      {"a stop over what would have been a frame end", {{0, "abc"}, {250, "def"}}, {{100, 400}},
       {{"abcdef", 0}}},
      {"a stop on a line that stayed quiet", {{0, "abc"}, {600, "def"}}, {{50, 350}},
       {{"abc", 0}, {"def", 600}}},
      {"a long frame keeps its first 255 bytes", Trickle(0, long300), {}, {{long300.substr(0, 255), 0}}},
      {"bytes beyond the cap still hold the frame open",
       {{0, std::string(255, 'x')}, {150, "y"}, {300, "z"}, {700, "w"}}, {},
       {{std::string(255, 'x'), 0}, {"w", 700}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Watch(c.chunks, c.stops), c.frames) << c.name;
}

TEST(Framer, EndsOnlyWhenTheLineIsFoundEmpty) {
  Framer framer;
  framer.Feed("ab", 10 * kMs);
  EXPECT_EQ(framer.Deadline(), 211 * kMs);
  // Time alone ends nothing: a look at the line must find it empty.
  EXPECT_FALSE(framer.Take());
  EXPECT_FALSE(framer.LineEmpty(210 * kMs));
  framer.Feed("", 300 * kMs);  // an empty read is no news
  EXPECT_EQ(framer.Deadline(), 211 * kMs);
  EXPECT_TRUE(framer.LineEmpty(211 * kMs));
  EXPECT_FALSE(framer.Deadline());
  EXPECT_FALSE(framer.LineEmpty(900 * kMs)) << "no frame open, none to end";
  const auto frame = framer.Take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes, "ab");
  EXPECT_EQ(frame->first_ns, 10 * kMs);
  EXPECT_FALSE(framer.Take());
}

TEST(Framer, KeepsTheNewestCompletedFramesInOrder) {
  Framer framer;
  const std::size_t sent = kMaxCompletedFrames + 5;
  for (std::size_t i = 0; i < sent; ++i) {
    framer.Feed(std::to_string(i), i * 300 * kMs);
    framer.LineEmpty((i * 300 + 201) * kMs);
  }
  EXPECT_EQ(framer.Completed(), kMaxCompletedFrames);
  for (std::size_t i = sent - kMaxCompletedFrames; i < sent; ++i) {
    const auto frame = framer.Take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->bytes, std::to_string(i));
  }
  EXPECT_FALSE(framer.Take());
}

}  // namespace
}  // namespace dralvo
