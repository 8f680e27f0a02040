// The catalogue of fields: the flag rule, and every field read through the catalogue as
// DecodeFrame keeps it.
#include "protocol/catalogue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/hex.h"

namespace dralvo {
namespace {

using dralvo::testing::Bytes;

TEST(FlagState, TheLowBitUpToThreeAndNothingAbove) {
  const std::pair<int, std::optional<bool>> cases[] = {
      {0, false}, {1, true}, {2, false}, {3, true}, {4, std::nullopt}, {255, std::nullopt}};
  for (const auto& [byte, state] : cases) {
    EXPECT_EQ(FlagState(static_cast<std::uint8_t>(byte)), state) << byte;
  }
}

// Each field the views read through FieldByte or FieldValue is the one DecodeFrame keeps,
// and a frame of another group or too short has none of it.
TEST(Catalogue, EveryFieldReadsAsDecodeFrameKeepsIt) {
  const Frame frames[] = {
      DecodeFrame(Bytes({'C', 'H', 0, 1, 2, 3, 40, 0, 1, 3}), 0),
      DecodeFrame(Bytes({'C', 'H', 5, 21, 85, 9, 1, 0, 1, 9, 2, 0, 3}), 0),
      DecodeFrame(Bytes({'C', 'H', 2, 18, 80, 0, 5, 0, 0, 0}), 0),
      DecodeFrame(Bytes({'S', 'P', 0x50, 0, 0x10, 0, 0x20, 0, 0x7F, 0xF0, 0x10, 0x20, 0x7F, 0xFF,
                         0x01, 0x00}),
                  0),
  };
  for (const Frame& frame : frames) {
    for (const Field& field : Catalogue()) {
      SCOPED_TRACE(std::string(field.key) + " of " + std::to_string(frame.bytes[2]));
      if (field.byte) {
        const std::optional<std::uint8_t> kept =
            frame.channel ? (*frame.channel).*field.byte : std::nullopt;
        const bool ours = frame.channel && GroupOfSlot(frame.channel->channel) == field.group;
        EXPECT_EQ(FieldByte(frame, field), ours ? kept : std::nullopt);
      }
      if (field.value) {
        EXPECT_EQ(FieldValue(frame, field),
                  frame.power ? std::optional((*frame.power).*field.value) : std::nullopt);
      }
    }
  }
  // The short room lacks its outputs.
  EXPECT_FALSE(FieldByte(frames[2], FieldsOf(FieldGroup::kRoom).back()));
}

}  // namespace
}  // namespace dralvo
