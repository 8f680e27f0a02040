#include "broker/topics.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/hex.h"

namespace dralvo::broker {
namespace {

using dralvo::testing::Bytes;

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
  EXPECT_EQ(slot(Bytes({'C', 'H', 9, 20, 90, 0, 0, 0, 0, 0, 1, 0, 1})), std::nullopt);
  EXPECT_EQ(slot(Bytes({'C', 'H', 3, 20, 90, 0, 0, 0, 0})), std::nullopt);  // too short
  EXPECT_EQ(slot("SP" + std::string(14, '\0')), kMeterSlot);
  EXPECT_EQ(slot("SP" + std::string(13, '\0')), std::nullopt);
  EXPECT_EQ(slot("Controller started"), std::nullopt);
}

TEST(FramePayload, KindTimeAndHexRoundTrip) {
  const std::string bytes = Bytes({'C', 'H', 3, 0xF8, 0x1B, 0, 0x0D, 0x0A, 0xFF, 0x7F});
  const std::string payload = EncodeFramePayload(bytes, 1766400000123);
  EXPECT_EQ(payload, "CH 1766400000123 434803f81b000d0aff7f");
  const auto frame = DecodeFramePayload(payload);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes, bytes);
  EXPECT_EQ(frame->arrival_ms, 1766400000123);
  EXPECT_EQ(EncodeFramePayload("", 5), "LOG 5 ");
  EXPECT_EQ(DecodeFramePayload("LOG 5 ")->bytes, "");
  EXPECT_EQ(DecodeFramePayload("SP 1 5350ABCD")->bytes, Bytes({'S', 'P', 0xAB, 0xCD}));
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
      "LOG 1 " + std::string(kMaxFramePayload, '4'),  // far too long
  };
  for (const std::string& payload : cases) {
    SCOPED_TRACE(payload.substr(0, 40));
    EXPECT_FALSE(DecodeFramePayload(payload));
  }
}

TEST(FramePayload, BytesPastTheLinesCapAreDropped) {
  std::string hex;
  for (int i = 0; i < 300; ++i) hex += "41";
  const auto frame = DecodeFramePayload("LOG 7 " + hex);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes, std::string(kFrameCapacity, 'A'));
}

double JsonNumber(const std::string& json, const std::string& name) {
  const std::size_t at = json.find("\"" + name + "\":");
  if (at == std::string::npos) return -12345;
  return std::strtod(json.c_str() + at + name.size() + 3, nullptr);
}

TEST(DecodedJson, TheExternalChannel) {
  // BE 1, LP 0, HP 5 (not a state), T 255, T1 0, T2 3 (on, forced), T3 2 (off, forced).
  const Frame frame = DecodeFrame(Bytes({'C', 'H', 0, 1, 0, 5, 255, 0, 3, 2}), 1766400000123);
  EXPECT_EQ(DecodedJson(frame),
            "{\"channel\":0,\"time\":\"2025-12-22T10:40:00.123Z\",\"time_ms\":1766400000123,"
            "\"temperature_c\":255,\"breaker\":1,\"low_pressure\":0,\"high_pressure\":null,"
            "\"tube1\":0,\"tube1_override\":\"none\",\"tube2\":1,\"tube2_override\":\"on\","
            "\"tube3\":0,\"tube3_override\":\"off\"}");
}

TEST(DecodedJson, ARoomAndAShortRoom) {
  const Frame room = DecodeFrame(Bytes({'C', 'H', 4, 23, 91, 7, 1, 9, 3, 7, 1, 2, 9}), 0);
  EXPECT_EQ(DecodedJson(room),
            "{\"channel\":4,\"time\":\"1970-01-01T00:00:00.000Z\",\"time_ms\":0,"
            "\"temperature_c\":23,\"humidity_pct\":91,\"operation_mode\":\"mushroom\","
            "\"operation_mode_code\":1,\"control_mode\":\"manual\",\"breaker\":1,"
            "\"lamp\":1,\"lamp_override\":\"none\",\"ventilator\":0,"
            "\"ventilator_override\":\"off\",\"heater\":null,\"heater_override\":\"none\"}");
  // Ten bytes: the outputs are not in the frame, so they are not in the JSON.
  const Frame short_room = DecodeFrame(Bytes({'C', 'H', 2, 18, 80, 0, 5, 0, 0, 0}), 0);
  const std::string json = DecodedJson(short_room);
  EXPECT_NE(json.find("\"operation_mode\":\"other\",\"operation_mode_code\":5"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"control_mode\":\"auto\""), std::string::npos) << json;
  EXPECT_EQ(json.find("lamp"), std::string::npos) << json;
}

TEST(DecodedJson, TheMeterHoldsTheDecodedValuesExactly) {
  for (const int raw : {0, 1, -1, 16384, 32767, -32768, 12345}) {
    std::string bytes = "SP";
    for (int i = 0; i < 7; ++i) {
      bytes.push_back(static_cast<char>((raw >> 8) & 0xFF));
      bytes.push_back(static_cast<char>(raw & 0xFF));
    }
    const Frame frame = DecodeFrame(bytes, 1000);
    ASSERT_TRUE(frame.power);
    const std::string json = DecodedJson(frame);
    SCOPED_TRACE(json);
    EXPECT_EQ(JsonNumber(json, "voltage_v"), frame.power->voltage);
    EXPECT_EQ(JsonNumber(json, "current_a"), frame.power->current);
    EXPECT_EQ(JsonNumber(json, "power_factor"), frame.power->power_factor);
    EXPECT_EQ(JsonNumber(json, "active_power_w"), frame.power->active);
    EXPECT_EQ(JsonNumber(json, "reactive_power_var"), frame.power->reactive);
    EXPECT_EQ(JsonNumber(json, "apparent_power_va"), frame.power->apparent);
    EXPECT_EQ(JsonNumber(json, "flow_l_min"), frame.power->flow);
  }
  EXPECT_EQ(DecodedJson(DecodeFrame("Controller started", 0)), "");
}

TEST(LogText, NoByteActsOnATerminal) {
  EXPECT_EQ(LogText("Room 4: lamp on"), "Room 4: lamp on");
  EXPECT_EQ(LogText(Bytes({'a', 0x1B, '[', '2', 'J', 0x07, 0x0D, 0x9B, 0xF8, '\\', 0x7F})),
            "a\\x1b[2J\\x07\\x0d\\x9b\\xf8\\x5c\\x7f");
}

TEST(IsoTimeUtc, MillisecondsAndUtc) {
  EXPECT_EQ(IsoTimeUtc(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(IsoTimeUtc(1766400000999), "2025-12-22T10:40:00.999Z");
  EXPECT_EQ(IsoTimeUtc(-1), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace dralvo::broker
