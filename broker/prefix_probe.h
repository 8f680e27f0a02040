// A look at a prefix before a bridge takes it: a connection of its own (its own client id,
// so that no bridge's session is touched), which reads the retained status, description
// (broker/bridge_description.h) and last frames under the prefix, and leaves. A bridge does
// not take over a prefix another bridge holds online; one started again starts its screen
// from the last frames its earlier run left.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "broker/bridge_description.h"
#include "broker/broker_auth.h"
#include "broker/broker_url.h"
#include "devices/frame_source.h"

namespace dralvo::broker {

struct PrefixState {
  std::optional<std::string> status;       // PREFIX/status
  std::optional<BridgeIdentity> holder;    // PREFIX/bridge
  std::vector<ReceivedFrame> last_frames;  // PREFIX/last/..., the retained frame of each slot
};

// What the broker keeps under `url.prefix`; nothing when it gave no answer within `timeout`
// (unreachable, refused, or the account may not read there): the bridge then starts as if
// the prefix were free, and its connection says what is wrong.
std::optional<PrefixState> ReadPrefix(const BrokerUrl& url, const BrokerAuth& auth,
                                      std::chrono::milliseconds timeout);

// The bridge that holds the prefix, when it is another than `us`: its status is online or
// serial-lost, and its description is not ours. A bridge that vanished is offline within
// its will's delay.
std::optional<BridgeIdentity> HeldByAnother(const PrefixState& state, const BridgeIdentity& us);

}  // namespace dralvo::broker
