// The bridge's description, retained on PREFIX/bridge (dralvo-bridge(1)): what makes a
// prefix a dralvo controller for the page's list (another device's PREFIX/status has none),
// the schemas of the topics, and who publishes there: the host and the serial device, and
// an instance that is new each time the bridge starts. A bridge started again on the same
// host and device is the same bridge back; any other is another bridge.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dralvo::broker {

struct BridgeIdentity {
  std::string host;      // gethostname()
  std::string device;    // the serial device's path
  std::string instance;  // host, process and start time: this run alone
  // Whether `other` is this bridge, or an earlier run of it.
  bool SameBridge(const BridgeIdentity& other) const {
    return host == other.host && device == other.device;
  }
};

// This process's identity as the bridge of `device`.
BridgeIdentity ThisBridge(const std::string& device);

// {"schema":1,"program":"dralvo-bridge","version":"...","host":"...","device":"...",
//  "instance":"...","json_schema":1,"screen_schema":1,"shared":false}
// `shared`: this bridge has seen another publish under its prefix since it started.
std::string DescriptionJson(const BridgeIdentity& bridge, bool shared);
// The identity in a description of that form; nothing for any other payload (not ours, a
// schema we do not know).
std::optional<BridgeIdentity> ParseDescription(std::string_view json);

// "another bridge (on HOST, reading DEVICE)": `other` for a note, its outside text escaped.
std::string OtherBridgeText(const BridgeIdentity& other);

}  // namespace dralvo::broker
