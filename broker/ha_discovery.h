// Home Assistant's MQTT discovery for a bridge: one device for the bridge's prefix, an
// entity for every value the JSON topics hold, each a retained configuration under the
// discovery prefix. Documented for users in dralvo-bridge(1).
//
//   DISCOVERY/COMPONENT/NODE/OBJECT/config   one entity, retained (empty: removed)
//   PREFIX/discovery                          the discovery prefix the configurations were
//                                             published under, retained: how a bridge
//                                             started without discovery finds what to remove
//   homeassistant/status                      Home Assistant's own birth topic, "online"
//                                             when it starts: the same whatever the
//                                             discovery prefix (--discovery-birth-topic)
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "broker/mqtt_client.h"
#include "broker/topics.h"

namespace dralvo::broker {

inline constexpr std::string_view kDefaultDiscoveryPrefix = "homeassistant";
// Where Home Assistant says "online" when it starts, unless its MQTT options set another
// birth topic. It does not follow the discovery prefix.
inline constexpr std::string_view kDefaultBirthTopic = "homeassistant/status";

struct DiscoverySettings {
  bool enabled = false;                                       // --discovery
  std::string prefix = std::string(kDefaultDiscoveryPrefix);  // --discovery-prefix
  std::string birth_topic = std::string(kDefaultBirthTopic);  // --discovery-birth-topic
};

// One retained message: a configuration, or an empty one that removes it.
struct DiscoveryMessage {
  std::string topic;
  std::string payload;
};

// The device's id, made of the prefix alone, so that it stays the same across restarts
// and differs between bridges: "dralvo_" and the prefix with every byte but letters,
// digits and '-' as _xx (hex), "farm/hall1" -> "dralvo_farm_2fhall1".
std::string DiscoveryNodeId(std::string_view prefix);

// Every entity's configuration, in a fixed order: the external channel, rooms 1 to 8, the
// meter, the serial line. Each entity's unique_id is NODE_OBJECT. Every value template
// renders for any message its state topic can carry, a short frame and a byte that is no
// state included, to a state Home Assistant takes without a warning: a field the message
// lacks, or a flag that is no state, leaves the entity as it was, as the screen does.
std::vector<DiscoveryMessage> DiscoveryConfigs(const Topics& topics,
                                               std::string_view discovery_prefix);
// The same topics with empty payloads: every entity removed.
std::vector<DiscoveryMessage> DiscoveryRemovals(const Topics& topics,
                                                std::string_view discovery_prefix);

// What the bridge does for discovery on its connection; called under the publisher's lock
// on the network thread. Each call returns a note for the journal, or "".
class HomeAssistantDiscovery {
 public:
  HomeAssistantDiscovery(const Topics& topics, DiscoverySettings settings);

  // On every connection: subscribes to the marker (and, when on, to Home Assistant's
  // birth topic) before anything is published, so that the marker it gets back is the one an
  // earlier run left; then, when on, publishes every configuration and the marker.
  std::string OnConnected(MqttClient& client);
  // A marker naming another discovery prefix than ours, or any marker while discovery is
  // off: its configurations are removed (and, when off, the marker with them). Home
  // Assistant announcing itself live: every configuration is published again.
  std::string OnMessage(MqttClient& client, std::string_view topic, std::string_view payload,
                        bool retained);
  // The broker's answer to a message of ours, `refusal` empty when it took it: nothing when
  // the message is not one of discovery's; "" while the broker has yet to answer others of
  // its batch; the batch's note once it has answered them all, which counts what the broker
  // took ("published 132 ...") and says why it refused the rest.
  std::optional<std::string> OnAnswered(int mid, std::string_view refusal);

 private:
  // Hands the messages over; the note comes with the broker's answers (OnAnswered), or at
  // once when none could be handed over.
  std::string Publish(MqttClient& client, const std::vector<DiscoveryMessage>& messages,
                      std::string_view what, std::string_view prefix);

  // One Publish's messages the broker has not answered yet.
  struct Batch {
    std::string what, prefix;
    std::set<int> waiting;  // message ids
    std::size_t handed = 0, taken = 0;
    std::string refusal;  // the first reason given, escaped
  };
  std::string Summary(const Batch& batch) const;
  std::vector<Batch> batches_;

  const Topics& topics_;
  DiscoverySettings settings_;
  std::string marker_topic_;
};

}  // namespace dralvo::broker
