// The simulator's frame encoders against the bytes the decoders read, and a round trip
// through ShowChannelFrame and ShowPowerFrame.
#include "sim/frames.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "screens/channel_view.h"
#include "screens/meter_view.h"
#include "support/constants.h"
#include "support/fakes.h"
#include "support/hex.h"
#include "support/screen_checks.h"

namespace dralvo::sim {
namespace {

using dralvo::testing::Bytes;
using dralvo::testing::Hex;
using dralvo::testing::kDegree;
using dralvo::testing::RowText;

// A switch pair becomes one byte with its first member as bit 0 and its second as bit 1, so the
// three pairs give 1, 2 and 3. An external frame has 10 bytes and a room frame 13.
TEST(SimFrames, ChannelFramesHaveTheDecodersLayout) {
  ExternalChannel ext;
  ext.breaker_error = true;
  ext.high_pressure = true;
  ext.temperature = 200;
  ext.tubes[0] = {true, false};
  ext.tubes[1] = {false, true};
  ext.tubes[2] = {true, true};

  // Temperature and humidity go out as plain bytes; 255, like the 200 above, would go wrong if a
  // byte were treated as signed. The two 1s in the middle of the expected frame come from the
  // operation and control modes, since a default room encodes to zeros.
  RoomChannel room;
  room.temperature = 18;
  room.humidity = 255;
  room.operation = OperationMode::kMushroom;
  room.control = ControlMode::kManual;
  room.lamp = {true, false};
  room.ventilator = {false, true};
  room.heater = {true, true};

  const struct {
    std::string encoded, expected;
  } cases[] = {
      {EncodeExternalFrame(ext), Bytes({'C', 'H', 0, 1, 0, 1, 200, 1, 2, 3})},
      {EncodeExternalFrame(ExternalChannel{}), Bytes({'C', 'H', 0, 0, 0, 0, 0, 0, 0, 0})},
      {EncodeRoomFrame(8, room), Bytes({'C', 'H', 8, 18, 255, 0, 1, 1, 0, 0, 1, 2, 3})},
      {EncodeRoomFrame(1, RoomChannel{}), Bytes({'C', 'H', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.encoded, c.expected) << "got " << Hex(c.encoded) << "\nwant " << Hex(c.expected);
}

TEST(SimFrames, PowerFrameRawValuesAreBigEndianAndHeldToSixteenBits) {
  const struct {
    PowerReading reading;
    std::string expected;
  } cases[] = {
      {{}, Bytes({'S', 'P', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      // Full scale on the monitor's screen is raw 32767.
      {{367.7, 81.6, 30000, 30000, 30000, 1.0, 100},
       Bytes({'S', 'P', 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF,
              0x7F, 0xFF})},
      // Beyond it the value is held at the ends of the range.
      {{1000, -1000, 1e6, -1e6, 0, -1.0, -100},
       Bytes({'S', 'P', 0x7F, 0xFF, 0x80, 0x00, 0x7F, 0xFF, 0x80, 0x00, 0, 0, 0x80, 0x01, 0x80,
              0x01})},
      // Half of full scale is raw 16383.5, which rounds away from zero.
      {{0, 0, 0, 0, 0, 0.5, -50},
       Bytes({'S', 'P', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x00, 0xC0, 0x00})},
  };
  for (const auto& c : cases) {
    const std::string got = EncodePowerFrame(c.reading);
    EXPECT_EQ(got, c.expected) << "got " << Hex(got) << "\nwant " << Hex(c.expected);
  }
}

// Encodes, decodes and draws both kinds of channel frame on one console, then reads single cells
// back. The checks come after both are drawn, so the second must leave the first one's cells
// alone.
TEST(SimFrames, ChannelFramesShowAsEncoded) {
  TextConsole con;
  ExternalChannel ext;
  ext.low_pressure = true;
  ext.temperature = 9;
  ext.tubes[0] = {true, true};
  ext.tubes[2] = {true, false};
  RoomChannel room;
  room.temperature = 24;
  room.humidity = 93;
  room.operation = OperationMode::kHyphae;
  room.control = ControlMode::kAuto;
  room.breaker_error = true;
  room.ventilator = {false, true};
  room.heater = {true, false};

  ShowChannelFrame(con, *DecodeFrame(EncodeExternalFrame(ext), 0).channel);
  ShowChannelFrame(con, *DecodeFrame(EncodeRoomFrame(3, room), 0).channel);

  // In rows 13 to 15 the second member of a pair decides whether the first one counts: {true,
  // true} reads "on", {false, true} reads "off", and {true, false} or an unset pair reads "neut.".
  // Rows 8 to 10 follow the first member alone. The blanks after "on" and "off" are part of the
  // check, as they cover a longer word left in the cell.
  const struct {
    int column, row;
    std::string text;
  } cells[] = {
      {8, 3, "9 " + kDegree + "C "},
      {8, 5, "0"},
      {8, 6, "1"},
      {8, 7, "0"},
      {8, 8, "1"},
      {8, 9, "0"},
      {8, 10, "1"},
      {8, 13, "on   "},
      {8, 14, "neut."},
      {8, 15, "neut."},
      {38, 3, "24 " + kDegree + "C"},
      {38, 4, "93%"},
      {38, 5, "H"},
      {38, 6, "A"},
      {38, 7, "1"},
      {38, 8, "0"},
      {38, 9, "0"},
      {38, 10, "1"},
      {38, 13, "neut."},
      {38, 14, "off  "},
      {38, 15, "neut."},
  };
  for (const auto& c : cells) {
    // RowText takes its last column as included, hence the -1: "93%" at column 38 ends at column
    // 40.
    const int last = c.column + static_cast<int>(c.text.size()) - 1;
    EXPECT_EQ(RowText(con, c.row, c.column, last), c.text)
        << "cell (" << c.column << ", " << c.row << ")";
  }
}

TEST(SimFrames, PowerFrameShowsTheReadingWithinOneRawStep) {
  // These values are well inside full scale, so none is held at an end and the only differences
  // left come from rounding.
  const PowerReading reading{231.4, 27.35, 6210.0, 1200.0, 6325.0, 0.9818, 22.5};
  TextConsole con;
  ShowPowerFrame(con, *DecodeFrame(EncodePowerFrame(reading), 0).power);

  const struct {
    int column, row;
    double value, full_scale;
    const char* unit;
  } cells[] = {
      {9, 17, reading.voltage, kVoltageFullScale, " V"},
      {9, 18, reading.current, kCurrentFullScale, " A"},
      {30, 18, reading.active, kPowerFullScale, " W"},
      {46, 17, reading.reactive, kPowerFullScale, " VAr"},
      {46, 18, reading.apparent, kPowerFullScale, " VA"},
      {30, 17, reading.power_factor, kPowerFactorFullScale, ""},
      {67, 17, reading.flow, kFlowFullScale, " l/min"},
  };
  for (const auto& c : cells) {
    // The window of 14 cells takes in the number, its unit and whatever follows them. strtod skips
    // leading blanks and leaves end where the number stops, which is where the unit must begin.
    const std::string text = RowText(con, c.row, c.column, c.column + 13);
    char* end = nullptr;
    // The allowance grows with the full scale: for 30000 it is 30000 / 32767 / 2 + 0.005, about
    // 0.463.
    const double shown = std::strtod(text.c_str(), &end);
    // Half a raw step from encoding, half a last decimal from printing.
    EXPECT_NEAR(shown, c.value, c.full_scale / 32767 / 2 + 0.005)
        << "cell (" << c.column << ", " << c.row << ") reads '" << text << "'";
    // Only as many characters as the unit has are compared, so padding after it does not matter.
    EXPECT_EQ(std::string(end).substr(0, std::string(c.unit).size()), c.unit) << text;
  }
}

// Log text carries no marker of its own, so it may not start with "CH" or "SP", the first two
// bytes of the other kinds. Case matters, as "Sp ch" passes, and so does a lone "C". The length
// must be 1 to 255, and control bytes and bytes above ASCII are refused.
TEST(SimFrames, LogTextIsPrintableAndNotAnotherKind) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"Room 3: lamp switched on", true},
      {"Controller heartbeat 12:00:05", true},
      {"C", true},
      {"Sp ch", true},
      {"", false},
      {"CH0 looks like a channel frame", false},
      {"SP", false},
      {"tab\there", false},
      {"\x1b[2J", false},
      {"degree \xF8", false},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
  };
  // The text is reported in hex because some cases hold control bytes that would act on the
  // terminal.
  for (const auto& c : cases) EXPECT_EQ(IsLogText(c.text), c.ok) << Hex(c.text);
}

}  // namespace
}  // namespace dralvo::sim
