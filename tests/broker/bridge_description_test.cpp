// The bridge's description read back, and who holds a prefix by what it keeps.
#include "broker/bridge_description.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "broker/prefix_probe.h"

namespace dralvo::broker {
namespace {

// The host holds quotes and the device a backslash, which must be escaped to stay valid JSON. A
// second parser, nlohmann's, reads the text first, so a mistake that the writer and
// ParseDescription share would still show.
TEST(BridgeDescription, ComesBackWhateverItsTextsHold) {
  const BridgeIdentity us{"farm-pc \"east\"", "/dev/serial/by-id/usb-\\x", "farm-pc/12/34"};
  const std::string json = DescriptionJson(us, false);
  const nlohmann::json parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed["program"], "dralvo-bridge");
  EXPECT_EQ(parsed["host"], us.host);
  EXPECT_EQ(parsed["shared"], false);
  const std::optional<BridgeIdentity> back = ParseDescription(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host, us.host);
  EXPECT_EQ(back->device, us.device);
  EXPECT_EQ(back->instance, us.instance);
}

// Each row fails for its own reason: no JSON, another program, another schema, and no instance.
TEST(BridgeDescription, AnotherProgramsOrSchemasIsNone) {
  const char* kOthers[] = {
      "online",
      R"({"schema":1,"program":"esphome","host":"a","device":"b","instance":"c"})",
      R"({"schema":2,"program":"dralvo-bridge","host":"a","device":"b","instance":"c"})",
      R"({"schema":1,"program":"dralvo-bridge","host":"a","device":"b"})",
  };
  for (const char* other : kOthers) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(ParseDescription(other));
  }
}

// A prefix is held when the description of another bridge is kept together with a status other
// than offline. serial-lost counts as held, since that bridge still runs without its line; a
// status alone names nobody.
TEST(PrefixProbe, OnlyAnotherBridgeOnlineHoldsThePrefix) {
  // The first two differ in the instance alone and count as the same bridge; the third has another
  // device.
  const BridgeIdentity us{"pc", "/dev/ttyUSB0", "pc/1/1"};
  const BridgeIdentity again{"pc", "/dev/ttyUSB0", "pc/2/2"};  // our earlier run
  const BridgeIdentity other{"pc", "/dev/ttyUSB1", "pc/3/3"};
  struct Case {
    const char* what;
    std::optional<std::string> status;
    std::optional<BridgeIdentity> holder;
    bool held;
  };
  const Case kCases[] = {
      {"nothing kept", std::nullopt, std::nullopt, false},
      {"another online", "online", other, true},
      {"another without its line", "serial-lost", other, true},
      {"another offline", "offline", other, false},
      {"our earlier run online", "online", again, false},
      {"a status without a description", "online", std::nullopt, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HeldByAnother(PrefixState{c.status, c.holder, {}}, us).has_value(), c.held);
  }
}

}  // namespace
}  // namespace dralvo::broker
