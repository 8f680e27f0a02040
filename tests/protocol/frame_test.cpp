// A frame as data: which fields each frame holds, under the names the recording and the
// broker read them by, and the bytes kept exactly as they came.
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/hex.h"

namespace dralvo {
namespace {

using dralvo::testing::Hex;
using Byte = std::optional<std::uint8_t>;

// The head counts towards the length: eight values after "CH" make the 10 characters a case name
// speaks of. Values above 127 keep their bits in the cast, so 250 comes back as 250 when read
// unsigned.
std::string Bytes(std::initializer_list<int> values, std::string head = "CH") {
  for (int v : values) head.push_back(static_cast<char>(v));
  return head;
}

// Every field of ChannelFields, in declaration order, for one comparison.
struct Fields {
  Byte temperature, breaker, low_pressure, high_pressure, tube1, tube2, tube3, humidity,
      operation_mode, control_mode, lamp, ventilator, heater;
  // Member by member, and an absent value differs from a present 0, which is how a field wrongly
  // filled with zero is caught.
  friend bool operator==(const Fields&, const Fields&) = default;
};
// The order here must be that of the members of Fields: they share one type, so two swapped
// entries would compile and compare the wrong values.
Fields Of(const ChannelFields& f) {
  return {f.temperature, f.breaker,    f.low_pressure, f.high_pressure,  f.tube1,
          f.tube2,       f.tube3,      f.humidity,     f.operation_mode, f.control_mode,
          f.lamp,        f.ventilator, f.heater};
}

struct ChannelCase {
  const char* name;
  std::string bytes;
  std::optional<std::uint8_t> channel;  // none: the frame has no fields
  Fields fields;
};

// The same position means different things by channel. For channel 0, positions 3 to 5 are breaker
// and pressures, 6 the temperature, 7 to 9 the tubes. For rooms 1 to 8, 3 is the temperature, 4
// the humidity, 6 and 7 the modes, 8 the breaker, and 10 to 12 the outputs. The odd bytes 0xAA and
// 0x55 sit at positions 5 and 9, which no room field reads.
TEST(DecodeFrame, ChannelFieldsArePresentOnlyWhereTheFrameHoldsThem) {
  const std::nullopt_t none = std::nullopt;
  const ChannelCase cases[] = {
      {"external, 10 characters",
       Bytes({0, 1, 2, 3, 250, 0, 1, 3}),
       0,
       {250, 1, 2, 3, 0, 1, 3, none, none, none, none, none, none}},
      {"external, past position 10 ignored",
       Bytes({0, 1, 2, 3, 250, 0, 1, 3, 9, 9}),
       0,
       {250, 1, 2, 3, 0, 1, 3, none, none, none, none, none, none}},
      {"room, 13 characters",
       Bytes({8, 21, 85, 0xAA, 1, 0, 1, 0x55, 2, 0, 3}),
       8,
       {21, 1, none, none, none, none, none, 85, 1, 0, 2, 0, 3}},
      {"room, 10 characters: no outputs",
       Bytes({1, 128, 0, 9, 0, 1, 3, 9}),
       1,
       {128, 3, none, none, none, none, none, 0, 0, 1, none, none, none}},
      {"room, 11 characters: the lamp",
       Bytes({1, 5, 6, 0, 2, 1, 0, 0, 3}),
       1,
       {5, 0, none, none, none, none, none, 6, 2, 1, 3, none, none}},
      {"room, 12 characters: lamp and ventilator",
       Bytes({2, 5, 6, 0, 1, 0, 0, 0, 3, 2}),
       2,
       {5, 0, none, none, none, none, none, 6, 1, 0, 3, 2, none}},
      {"9 characters: no fields", Bytes({0, 1, 1, 1, 20, 1, 1}), none, {}},
      {"channel 9: no fields", Bytes({9, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}), none, {}},
      {"channel 255: no fields", Bytes({255, 1, 1, 1, 1, 1, 1, 1, 1}), none, {}},
  };
  for (const ChannelCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + Hex(c.bytes));
    const Frame f = DecodeFrame(c.bytes, 1'700'000'000'123);
    // Holds for the cases without fields too: the head decides the kind, length and channel only
    // whether there are fields.
    EXPECT_EQ(f.kind, FrameKind::ChannelFrame);
    EXPECT_EQ(f.bytes, c.bytes);
    EXPECT_EQ(f.arrival_ms, 1'700'000'000'123);
    EXPECT_FALSE(f.power);
    ASSERT_EQ(f.channel.has_value(), c.channel.has_value());
    // The assertion above made both sides agree, so past this point the expected channel is
    // present and can be dereferenced.
    if (!f.channel) continue;
    EXPECT_EQ(f.channel->channel, *c.channel);
    EXPECT_TRUE(Of(*f.channel) == c.fields);
  }
}

TEST(DecodeFrame, PowerValuesFromSixteenCharactersOnScaleInScreenOrder) {
  // Seventeen characters: seven signed big-endian pairs and one byte more, which must change
  // nothing. 0x8000 is -32768 and 0xFFFF is -1, so reactive and apparent power come out negative,
  // about -30000.9 and -0.92, while 0x4000 gives an active power of about 15000.5.
  const std::string full = Bytes(
      {0x7F, 0xFF, 0x7F, 0xFF, 0x40, 0x00, 0x80, 0x00, 0xFF, 0xFF, 0x40, 0x00, 0x7F, 0xFF, 0x01},
      "SP");
  const Frame f = DecodeFrame(full, 5);
  EXPECT_EQ(f.kind, FrameKind::PowerFrame);
  EXPECT_EQ(f.bytes, full);
  EXPECT_FALSE(f.channel);
  ASSERT_TRUE(f.power);
  EXPECT_DOUBLE_EQ(f.power->voltage, 367.7);
  EXPECT_DOUBLE_EQ(f.power->current, 81.6);
  EXPECT_DOUBLE_EQ(f.power->active, 16384.0 * 3000 / 32767 * 10);
  EXPECT_DOUBLE_EQ(f.power->reactive, -32768.0 * 3000 / 32767 * 10);
  EXPECT_DOUBLE_EQ(f.power->apparent, -3000.0 / 32767 * 10);
  EXPECT_DOUBLE_EQ(f.power->power_factor, 16384.0 / 32767);
  EXPECT_DOUBLE_EQ(f.power->flow, 100.0);

  // At 15 characters only the last pair is cut short, yet no value at all is given, not the six
  // that are whole.
  EXPECT_FALSE(DecodeFrame(full.substr(0, 15), 5).power);
}

// The head must match exactly: an empty frame, a lone "C" and a lower-case "ch" with enough bytes
// for fields all end up here.
TEST(DecodeFrame, EveryOtherFrameIsALogFrameKeptByteForByte) {
  for (const std::string& bytes :
       {std::string(), std::string("C"), std::string("ch\x03\x01\x02\x03\x04\x05\x06\x07"),
        std::string("\0\r\n\x1B[2J\xFF", 7), std::string(255, 'x')}) {
    const Frame f = DecodeFrame(bytes, 0);
    EXPECT_EQ(f.kind, FrameKind::LogFrame) << Hex(bytes);
    EXPECT_EQ(f.bytes, bytes);
    EXPECT_FALSE(f.channel || f.power) << Hex(bytes);
  }
}

}  // namespace
}  // namespace dralvo
