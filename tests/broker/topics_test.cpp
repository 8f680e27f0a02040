/*
 * Pins down, as literal text, what the broker side writes and reads: topic names, the one-line
 * frame payload, the decoded JSON, log text and UTC times. Most inputs are raw serial bytes put
 * through DecodeFrame, so the expected strings also fix byte offsets, byte order and signs.
 * Payloads go both ways, and the decoder has to refuse what the encoder would not write, apart
 * from a few looser forms tested by name. One test draws the same frame on a TextConsole and holds
 * the JSON to the drawn digits. The tests share no state and can run in any order.
 */
#include "broker/topics.h"

#include <gtest/gtest.h>

#include "screens/layout.h"
#include "screens/meter_view.h"
#include "support/fakes.h"
#include "support/hex.h"

namespace dralvo::broker {
namespace {

using dralvo::testing::Bytes;
using dralvo::testing::RowText;

// LastFrameTopic and SlotOfLastTopic are inverses over channels 0 to 8 and the meter slot. A
// number past 8 or another prefix gives nullopt, so a stray topic is never taken for a slot.
TEST(Topics, AllUnderThePrefix) {
  const Topics t("farm/hall1");
  EXPECT_EQ(t.frame, "farm/hall1/frame");
  EXPECT_EQ(t.log, "farm/hall1/log");
  EXPECT_EQ(t.status, "farm/hall1/status");
  EXPECT_EQ(t.meter, "farm/hall1/meter");
  EXPECT_EQ(t.Channel(3), "farm/hall1/channel/3");
  EXPECT_EQ(LastFrameTopic(t, 8), "farm/hall1/last/channel/8");
  EXPECT_EQ(LastFrameTopic(t, kMeterSlot), "farm/hall1/last/meter");
  EXPECT_EQ(SlotOfLastTopic(t, "farm/hall1/last/channel/0"), 0);
  EXPECT_EQ(SlotOfLastTopic(t, "farm/hall1/last/meter"), kMeterSlot);
  EXPECT_EQ(SlotOfLastTopic(t, "farm/hall1/last/channel/9"), std::nullopt);
  EXPECT_EQ(SlotOfLastTopic(t, "farm/hall1/last/channel/10"), std::nullopt);
  EXPECT_EQ(SlotOfLastTopic(t, "farm/hall2/last/channel/1"), std::nullopt);
}

TEST(Topics, OnlyShownChannelAndPowerFramesHaveARetainedSlot) {
  const auto slot = [](std::string bytes) { return RetainedSlot(DecodeFrame(bytes, 0)); };
  EXPECT_EQ(slot(Bytes({'C', 'H', 0, 0, 0, 0, 20, 0, 0, 1})), 0);
  EXPECT_EQ(slot(Bytes({'C', 'H', 8, 20, 90, 0, 0, 0, 0, 0, 1, 0, 1})), 8);
  // As long as the valid frame for channel 8 above, so it is the channel number alone that rules
  // it out.
  EXPECT_EQ(slot(Bytes({'C', 'H', 9, 20, 90, 0, 0, 0, 0, 0, 1, 0, 1})), std::nullopt);
  EXPECT_EQ(slot(Bytes({'C', 'H', 3, 20, 90, 0, 0, 0, 0})), std::nullopt);  // too short
  // Two letters and seven 16-bit values make 16 bytes; the next case is one byte short. The zeros
  // come from the count constructor, since a string literal would end at the first of them.
  EXPECT_EQ(slot("SP" + std::string(14, '\0')), kMeterSlot);
  EXPECT_EQ(slot("SP" + std::string(13, '\0')), std::nullopt);
  EXPECT_EQ(slot("Controller started"), std::nullopt);
}

TEST(FramePayload, KindTimeAndHexRoundTrip) {
  // Holds an escape, a zero, CR and LF and bytes above 0x7F: as raw text they could break a
  // one-line message, as hex they all survive.
  const std::string bytes = Bytes({'C', 'H', 3, 0xF8, 0x1B, 0, 0x0D, 0x0A, 0xFF, 0x7F});
  const std::string payload = EncodeFramePayload(bytes, 1766400000123);
  EXPECT_EQ(payload, "CH 1766400000123 434803f81b000d0aff7f");
  const auto frame = DecodeFramePayload(payload);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes, bytes);
  EXPECT_EQ(frame->arrival_ms, 1766400000123);
  // With no bytes the kind is LOG and the hex field is empty, but the blank before it stays, and
  // the decoder needs it.
  EXPECT_EQ(EncodeFramePayload("", 5), "LOG 5 ");
  EXPECT_EQ(DecodeFramePayload("LOG 5 ")->bytes, "");
  // Upper-case hex is read although the encoder writes lower case. Two data bytes are far too few
  // for a meter frame, yet the payload decodes: the kind is checked here, not the length.
  EXPECT_EQ(DecodeFramePayload("SP 1 5350ABCD")->bytes, Bytes({'S', 'P', 0xAB, 0xCD}));
}

// The bridge's number of each frame as a fourth field; the form without it still read.
TEST(FramePayload, TheSequenceIsAFourthFieldAndMayBeMissing) {
  const std::string bytes = Bytes({'C', 'H', 3, 0xF8});
  const std::string payload = EncodeFramePayload(bytes, 1766400000123, 42);
  EXPECT_EQ(payload, "CH 1766400000123 434803f8 42");
  const auto frame = DecodeFramePayload(payload);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes, bytes);
  EXPECT_EQ(frame->arrival_ms, 1766400000123);
  EXPECT_EQ(FramePayloadSequence(payload), 42u);
  EXPECT_EQ(FramePayloadSequence("CH 1766400000123 434803f8"), std::nullopt);
  // Two blanks enclose the empty hex field. With one blank the twenty digits would stand in the
  // hex field, where they are valid hex too. The value is the largest that 64 bits hold.
  EXPECT_EQ(FramePayloadSequence("LOG 5  18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(DecodeFramePayload("LOG 5  7")->bytes, "");
  // The hex spells AB, which contradicts the kind CH, so the number is refused although it is well
  // formed itself.
  EXPECT_EQ(FramePayloadSequence("CH 1 4142 7"), std::nullopt);  // not a frame: no sequence
}

TEST(FramePayload, MalformedMessagesAreNotFrames) {
  const std::string cases[] = {
      "",
      "CH",
      "CH 1",
      "XX 1 4142",   // unknown kind
      "LOG 1 4348",  // says LOG, holds CH
      "CH 1 4142",   // says CH, holds a log line
      "LOG -1 41",   // negative time
      "LOG +1 41",
      "LOG 99999999999999999999 41",  // past 64 bits
      "LOG 1x 41",
      "LOG  41",     // no time
      "LOG 1 414",   // odd hex
      "LOG 1 41zz",  // not hex
      "LOG 1 41 ",   // trailing blank
      "LOG 1 41\n",
      "LOG 1 41 -2",  // a sequence that is no decimal number
      "LOG 1 41 +2",
      "LOG 1 41 2x",
      "LOG 1 41 2 3",
      "LOG 1 41 99999999999999999999",                // past 64 bits
      "LOG 1 " + std::string(kMaxFramePayload, '4'),  // far too long
  };
  for (const std::string& payload : cases) {
    // Cut to 40 characters because the last case is longer than kMaxFramePayload and would swamp a
    // failure message.
    SCOPED_TRACE(payload.substr(0, 40));
    EXPECT_FALSE(DecodeFramePayload(payload));
  }
}

// A line that is too long is shortened, not refused: 300 bytes of 'A' go in and the first
// kFrameCapacity come out.
TEST(FramePayload, BytesPastTheLinesCapAreDropped) {
  std::string hex;
  for (int i = 0; i < 300; ++i) hex += "41";
  const auto frame = DecodeFramePayload("LOG 7 " + hex);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes, std::string(kFrameCapacity, 'A'));
}

TEST(DecodedJson, TheExternalChannel) {
  // BE 1, LP 0, HP 5 (not a state), T 255, T1 0, T2 3 (on, forced), T3 2 (off, forced).
  const Frame frame = DecodeFrame(Bytes({'C', 'H', 0, 1, 0, 5, 255, 0, 3, 2}), 1766400000123);
  // In a flag, 0 and 1 are off and on, 2 and 3 the same but forced, so T2 = 3 gives true with
  // override "on". Any other value has no state and becomes null, as the 5 does. Temperature 255
  // shows that the byte is read unsigned.
  EXPECT_EQ(
      DecodedJson(frame, false),
      "{\"schema\":1,\"channel\":0,\"time\":\"2025-12-22T10:40:00.123Z\","
      "\"time_ms\":1766400000123,\"temperature_c\":255,\"breaker\":true,"
      "\"low_pressure\":false,\"high_pressure\":null,"
      "\"tube1\":false,\"tube1_override\":\"none\",\"tube1_override_code\":0,"
      "\"tube2\":true,\"tube2_override\":\"on\",\"tube2_override_code\":3,"
      "\"tube3\":false,\"tube3_override\":\"off\",\"tube3_override_code\":2,\"stale\":false}");
}

TEST(DecodedJson, ARoomAndAShortRoom) {
  // The two 7s stand in bytes that the JSON leaves out, so an offset that slipped by one would
  // show up as a 7. The heater's 9 is no state: its value is null and its override "none", but the
  // code field keeps the raw 9.
  const Frame room = DecodeFrame(Bytes({'C', 'H', 4, 23, 91, 7, 1, 9, 3, 7, 1, 2, 9}), 0);
  EXPECT_EQ(DecodedJson(room, true),
            "{\"schema\":1,\"channel\":4,\"time\":\"1970-01-01T00:00:00.000Z\",\"time_ms\":0,"
            "\"temperature_c\":23,\"humidity_pct\":91,\"operation_mode\":\"mushroom\","
            "\"operation_mode_code\":1,\"control_mode\":\"manual\",\"control_mode_code\":9,"
            "\"breaker\":true,\"lamp\":true,\"lamp_override\":\"none\",\"lamp_override_code\":1,"
            "\"ventilator\":false,\"ventilator_override\":\"off\",\"ventilator_override_code\":2,"
            "\"heater\":null,\"heater_override\":\"none\",\"heater_override_code\":9,"
            "\"stale\":true}");
  // Ten bytes: the outputs are not in the frame, so they are not in the JSON.
  const Frame short_room = DecodeFrame(Bytes({'C', 'H', 2, 18, 80, 0, 5, 0, 0, 0}), 0);
  const std::string json = DecodedJson(short_room, false);
  EXPECT_NE(json.find("\"operation_mode\":\"other\",\"operation_mode_code\":5"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"control_mode\":\"auto\",\"control_mode_code\":0"), std::string::npos)
      << json;
  EXPECT_EQ(json.find("lamp"), std::string::npos) << json;
}

// The meter's values with the screen's decimals, always with a decimal point, whatever the
// value: a consumer sees one type for each field.
TEST(DecodedJson, TheMeterHasTheScreensDecimals) {
  // Puts one raw value into all seven fields, high byte first, so a single call shows the scale
  // and decimals of each.
  const auto meter = [](int raw) {
    std::string bytes = "SP";
    for (int i = 0; i < 7; ++i) {
      bytes.push_back(static_cast<char>((raw >> 8) & 0xFF));
      bytes.push_back(static_cast<char>(raw & 0xFF));
    }
    return DecodedJson(DecodeFrame(bytes, 1000), false);
  };
  EXPECT_EQ(meter(0),
            "{\"schema\":1,\"time\":\"1970-01-01T00:00:01.000Z\",\"time_ms\":1000,"
            "\"voltage_v\":0.00,\"current_a\":0.00,\"power_factor\":0.0000,"
            "\"active_power_w\":0.00,\"reactive_power_var\":0.00,\"apparent_power_va\":0.00,"
            "\"flow_l_min\":0.00,\"stale\":false}");
  // 32767 is the largest signed 16-bit value and gives each field its full scale; other values are
  // in proportion.
  EXPECT_EQ(meter(32767),
            "{\"schema\":1,\"time\":\"1970-01-01T00:00:01.000Z\",\"time_ms\":1000,"
            "\"voltage_v\":367.70,\"current_a\":81.60,\"power_factor\":1.0000,"
            "\"active_power_w\":30000.00,\"reactive_power_var\":30000.00,"
            "\"apparent_power_va\":30000.00,\"flow_l_min\":100.00,\"stale\":false}");
  // Raw -1: the screen shows -0.01 V, but -0.00 A and -0.0000; the JSON has no signed zero.
  const std::string small = meter(-1);
  // The bytes FF FF have to be read as signed. In volts, -1 * 367.70 / 32767 is about -0.011,
  // which rounds to -0.01; in amperes it is about -0.0025, which rounds to zero and loses its
  // sign.
  EXPECT_NE(small.find("\"voltage_v\":-0.01,\"current_a\":0.00,\"power_factor\":0.0000"),
            std::string::npos)
      << small;
  EXPECT_EQ(DecodedJson(DecodeFrame("Controller started", 0), false), "");
}

// Every meter value in the JSON is the text the screen shows for it, over the raw range
// (but for the sign of a zero).
TEST(DecodedJson, EveryMeterValueIsWhatTheScreenShows) {
  // A step of 97 takes 676 values from the range and changes both bytes along the way, without
  // drawing a screen for all 65536.
  for (int raw = -32768; raw <= 32767; raw += 97) {
    std::string bytes = "SP";
    for (int i = 0; i < 7; ++i) {
      bytes.push_back(static_cast<char>((raw >> 8) & 0xFF));
      bytes.push_back(static_cast<char>(raw & 0xFF));
    }
    const Frame frame = DecodeFrame(bytes, 0);
    TextConsole con;
    ShowPowerFrame(con, *frame.power);
    const std::string json = DecodedJson(frame, false);
    const std::pair<const char*, layout::Position> fields[] = {
        {"voltage_v", layout::kVoltageCell},        {"current_a", layout::kCurrentCell},
        {"power_factor", layout::kPowerFactorCell}, {"active_power_w", layout::kActiveCell},
        {"flow_l_min", layout::kFlowCell},
    };
    for (const auto& [name, cell] : fields) {
      std::string shown = RowText(con, cell.row, cell.column, cell.column + 11);
      // The cell is read wider than its number; what follows the first blank is not part of the
      // value.
      shown = shown.substr(0, shown.find(' '));
      // Text made of nothing but '-', '0' and '.' is a negative zero, so -0.00 is compared as 0.00
      // while -0.01 keeps its sign.
      if (shown[0] == '-' && shown.find_first_not_of("-0.") == std::string::npos) shown.erase(0, 1);
      const std::string field = "\"" + std::string(name) + "\":" + shown;
      const std::size_t at = json.find(field);
      // Has to stop the test here, as the next line uses the position as an index.
      ASSERT_NE(at, std::string::npos) << json << " wants " << field;
      // The search also matches the start of a longer number: a shown 12.3 would be found in
      // 12.34. The character after it proves that the number ends there.
      EXPECT_TRUE(json[at + field.size()] == ',' || json[at + field.size()] == '}') << json;
    }
  }
}

TEST(LogText, NoByteActsOnATerminal) {
  EXPECT_EQ(LogText("Room 4: lamp on"), "Room 4: lamp on");
  // The backslash is escaped as well, so a line that really contains the text \x1b cannot be
  // confused with an escaped byte.
  EXPECT_EQ(LogText(Bytes({'a', 0x1B, '[', '2', 'J', 0x07, 0x0D, 0x9B, 0xF8, '\\', 0x7F})),
            "a\\x1b[2J\\x07\\x0d\\x9b\\xf8\\x5c\\x7f");
}

TEST(IsoTimeUtc, MillisecondsAndUtc) {
  EXPECT_EQ(IsoTimeUtc(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(IsoTimeUtc(1766400000999), "2025-12-22T10:40:00.999Z");
  // A time before 1970 has to round down to the second: -1 ms is second -1 plus 999 ms, where
  // plain division would give second 0 and a negative remainder.
  EXPECT_EQ(IsoTimeUtc(-1), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace dralvo::broker
