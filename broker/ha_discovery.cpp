#include "broker/ha_discovery.h"

#include "broker/alarm_topics.h"
#include "broker/broker_url.h"
#include "broker/json_writer.h"
#include "protocol/catalogue.h"
#include "protocol/text.h"

namespace dralvo::broker {
namespace {

enum class Kind {
  kNumber,  // a sensor of a number field
  kWord,    // an enum sensor of a word field
  kState,   // a binary sensor of a true/false field
  kLink,    // the binary sensor of the serial line, from the status topic
  kAlarm,   // a binary sensor of the alarms topic: on while an alarm of `field`'s kinds holds
};

// One entity. `slot` names its JSON topic (0-8 a channel, kMeterSlot the meter); the
// serial line's reads the status topic.
struct Entity {
  Kind kind;
  int slot;
  std::string object;  // the object id, also the end of the unique_id
  std::string name;    // shown after the device's name
  std::string field;   // the JSON field; for an alarm, its kinds as a Jinja list
  std::string_view device_class = {};
  std::string_view unit = {};
  int precision = -1;              // suggested_display_precision; -1: none
  std::string options = {};        // an enum's words, as a JSON array
  std::string_view category = {};  // entity_category
  std::string_view state_class = {};
};

// The start of every object id of a slot: "outside", "room3", "meter".
std::string SlotObject(int slot) {
  return slot == 0            ? std::string("outside")
         : slot == kMeterSlot ? std::string("meter")
                              : "room" + std::to_string(slot);
}

// "Room 3 temperature", "External channel water tube 1"; the meter's values by their label
// alone, as the farm has one meter.
std::string EntityName(int slot, std::string_view label) {
  if (slot == kMeterSlot) return std::string(label);
  std::string name = ChannelName(slot) + " " + std::string(label);
  const std::size_t first = name.size() - label.size();
  if (name[first] >= 'A' && name[first] <= 'Z')
    name[first] = static_cast<char>(name[first] - 'A' + 'a');
  return name;
}

// A field's entities in a slot: its value; an output's override beside it; a number with
// alarms, whether one of them holds (the farm's limits, from the alarms topic).
void AddField(std::vector<Entity>& list, int slot, const Field& f) {
  const HomeAssistantEntity& ha = f.home_assistant;
  const std::string object = f.group == FieldGroup::kRoom
                                 ? SlotObject(slot) + "_" + std::string(ha.object)
                                 : std::string(ha.object);
  const std::string name = EntityName(slot, f.label);
  const std::string key(f.key);
  switch (f.kind) {
    case FieldKind::kNumber:
    case FieldKind::kReal:
      list.push_back({Kind::kNumber,
                      slot,
                      object,
                      name,
                      key,
                      ha.device_class,
                      ha.unit,
                      f.decimals,
                      {},
                      {},
                      ha.state_class});
      break;
    case FieldKind::kWord:
      list.push_back(
          {Kind::kWord, slot, object, name, key, ha.device_class, {}, -1, JsonArray(f.words)});
      break;
    case FieldKind::kError:
      list.push_back({Kind::kState, slot, object, name, key, ha.device_class});
      break;
    case FieldKind::kOutput:
      list.push_back({Kind::kState, slot, object, name, key, ha.device_class});
      list.push_back({Kind::kWord,
                      slot,
                      object + "_override",
                      name + " override",
                      key + "_override",
                      "enum",
                      {},
                      -1,
                      JsonArray(kOverrideWords)});
      break;
  }
  if (f.kind == FieldKind::kNumber && !f.alarms.empty()) {
    std::string kinds = "[";
    for (const std::string_view a : f.alarms) {
      kinds += (kinds.size() > 1 ? ", '" : "'") + std::string(a) + "'";
    }
    list.push_back(
        {Kind::kAlarm, slot, object + "_alarm", name + " out of range", kinds + "]", "problem"});
  }
}

// Every entity of a bridge, in a fixed order: the catalogue's fields of the external
// channel and of each room, every slot's stale flag, the meter's fields, the serial line.
std::vector<Entity> Entities() {
  std::vector<Entity> list;
  for (int slot = 0; slot <= kLastRoom; ++slot) {
    for (const Field& f : FieldsOf(GroupOfSlot(slot))) AddField(list, slot, f);
  }
  // A channel or the meter whose last frame is older than its limit.
  for (int slot = 0; slot < kSlots; ++slot) {
    list.push_back({Kind::kState,
                    slot,
                    SlotObject(slot) + "_stale",
                    ChannelName(slot) + " values stale",
                    "stale",
                    "problem",
                    {},
                    -1,
                    {},
                    "diagnostic"});
  }
  for (const Field& f : FieldsOf(FieldGroup::kMeter)) AddField(list, kMeterSlot, f);
  list.push_back({Kind::kLink,
                  -1,
                  "serial_line",
                  "Serial line",
                  {},
                  "connectivity",
                  {},
                  -1,
                  {},
                  "diagnostic"});
  return list;
}

std::string_view Component(Kind kind) {
  return kind == Kind::kNumber || kind == Kind::kWord ? "sensor" : "binary_sensor";
}

std::string ConfigTopic(std::string_view discovery_prefix, const Entity& e,
                        const std::string& node) {
  return std::string(discovery_prefix) + "/" + std::string(Component(e.kind)) + "/" + node + "/" +
         e.object + "/config";
}

std::string Availability(const std::string& status_topic, bool offline_only) {
  // The status is online, serial-lost or offline: only online makes the values current.
  // The serial line's own entity stays available while the line is lost, to show it.
  const std::string_view test = offline_only ? "value != 'offline'" : "value == 'online'";
  return "[" +
         JsonObject()
             .Text("topic", status_topic)
             .Text("value_template", "{{ 'online' if " + std::string(test) + " else 'offline' }}")
             .Close() +
         "]";
}

// Each template gives a state for every message, or nothing where the message holds none:
// a binary sensor and a number ignore an empty result; an enum cannot, so it is given its
// own state back. None reads a name the message may lack before testing for it: each
// missing name would be a warning in Home Assistant's log, for every message.

// The message is a JSON object that holds `key` (value_json is only there for JSON).
std::string Holds(const std::string& key) {
  return "value_json is mapping and value_json." + key + " is defined";
}

std::string ValueTemplate(const Entity& e) {
  const std::string value = "value_json." + e.field;
  switch (e.kind) {
    case Kind::kNumber:
      // null (no meter value) renders None: unknown, as Home Assistant reads it.
      return "{{ " + value + " if " + Holds(e.field) + " else '' }}";
    case Kind::kWord:
      // Only the entity's options: a word the message lacks keeps the state the entity has
      // (`this`), or none (None, unknown) before its first word.
      return "{% if " + Holds(e.field) + " and " + value + " in " + e.options + " %}{{ " + value +
             " }}{% elif this is defined and this.state in " + e.options +
             " %}{{ this.state }}{% else %}None{% endif %}";
    case Kind::kState:
      // Nothing for null (a byte that is no state) or a field the frame lacks: the screen
      // keeps its cell too.
      return "{% if " + Holds(e.field) + " %}{% if " + value + " is true %}ON{% elif " + value +
             " is false %}OFF{% endif %}{% endif %}";
    case Kind::kLink:
      // offline is the availability's, not a state of the line.
      return "{{ value if value in ['" + std::string(kStatusOnline) + "', '" +
             std::string(kStatusSerialLost) + "'] else '' }}";
    case Kind::kAlarm: break;
  }
  return "{% if value_json is sequence and value_json is not mapping and value_json is not "
         "string %}{{ 'ON' if value_json | selectattr('channel', 'eq', " +
         std::to_string(e.slot) + ") | selectattr('kind', 'in', " + e.field +
         ") | list else 'OFF' }}{% endif %}";
}

std::string Config(const Topics& topics, const Entity& e, const std::string& node) {
  JsonObject json;
  json.Text("name", e.name).Text("unique_id", node + "_" + e.object);
  if (e.kind == Kind::kLink) {
    json.Text("state_topic", topics.status)
        .Text("payload_on", kStatusOnline)
        .Text("payload_off", kStatusSerialLost);
  } else {
    json.Text("state_topic",
              e.kind == Kind::kAlarm ? AlarmsTopic(topics) : DecodedTopic(topics, e.slot));
  }
  json.Text("value_template", ValueTemplate(e));
  json.Raw("availability", Availability(topics.status, e.kind == Kind::kLink));
  if (!e.device_class.empty()) json.Text("device_class", e.device_class);
  if (!e.state_class.empty()) json.Text("state_class", e.state_class);
  if (!e.unit.empty()) json.Text("unit_of_measurement", e.unit);
  if (e.precision >= 0) json.Int("suggested_display_precision", e.precision);
  if (!e.options.empty()) json.Raw("options", e.options);
  if (!e.category.empty()) json.Text("entity_category", e.category);
  json.Raw("device", JsonObject()
                         .Raw("identifiers", "[" + JsonString(node) + "]")
                         .Text("name", "dralvo " + topics.prefix)
                         .Text("manufacturer", "dralvo")
                         .Text("model", "mushroom-farm controller")
                         .Text("sw_version", DRALVO_VERSION)
                         .Close());
  json.Raw("origin",
           JsonObject().Text("name", "dralvo-bridge").Text("sw_version", DRALVO_VERSION).Close());
  return json.Close();
}

}  // namespace

std::string DiscoveryNodeId(std::string_view prefix) {
  std::string id = "dralvo_";
  for (const char c : prefix) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      id += c;
    } else {
      id += '_' + EncodeHex(std::string_view(&c, 1), HexCase::kLower);
    }
  }
  return id;
}

std::vector<DiscoveryMessage> DiscoveryConfigs(const Topics& topics,
                                               std::string_view discovery_prefix) {
  const std::string node = DiscoveryNodeId(topics.prefix);
  std::vector<DiscoveryMessage> messages;
  for (const Entity& e : Entities()) {
    messages.push_back({ConfigTopic(discovery_prefix, e, node), Config(topics, e, node)});
  }
  return messages;
}

std::vector<DiscoveryMessage> DiscoveryRemovals(const Topics& topics,
                                                std::string_view discovery_prefix) {
  std::vector<DiscoveryMessage> messages = DiscoveryConfigs(topics, discovery_prefix);
  for (DiscoveryMessage& m : messages) m.payload.clear();
  return messages;
}

HomeAssistantDiscovery::HomeAssistantDiscovery(const Topics& topics, DiscoverySettings settings)
    : topics_(topics),
      settings_(std::move(settings)),
      marker_topic_(topics.prefix + "/discovery") {}

std::string HomeAssistantDiscovery::Publish(MqttClient& client,
                                            const std::vector<DiscoveryMessage>& messages,
                                            std::string_view what, std::string_view prefix) {
  Batch batch{std::string(what), std::string(prefix), {}, 0, 0, {}};
  for (const DiscoveryMessage& m : messages) {
    int mid = 0;
    if (!client.Publish(m.topic, m.payload, true, 1, &mid)) continue;
    batch.waiting.insert(mid);
    ++batch.handed;
  }
  if (batch.waiting.empty()) return Summary(batch);
  batches_.push_back(std::move(batch));
  return {};
}

std::string HomeAssistantDiscovery::Summary(const Batch& batch) const {
  std::string text = batch.what + " " + std::to_string(batch.taken);
  if (batch.taken < batch.handed) text += " of " + std::to_string(batch.handed);
  text += " Home Assistant discovery entities under " + Printable(batch.prefix);
  if (batch.taken < batch.handed) {
    text += ": the broker refused " + std::to_string(batch.handed - batch.taken) + " (" +
            batch.refusal + ")";
  }
  return text;
}

std::optional<std::string> HomeAssistantDiscovery::OnAnswered(int mid, std::string_view refusal) {
  for (auto it = batches_.begin(); it != batches_.end(); ++it) {
    if (it->waiting.erase(mid) == 0) continue;
    if (refusal.empty()) {
      ++it->taken;
    } else if (it->refusal.empty()) {
      it->refusal = std::string(refusal);
    }
    if (!it->waiting.empty()) return std::string();
    std::string note = Summary(*it);
    batches_.erase(it);
    return note;
  }
  return std::nullopt;
}

std::string HomeAssistantDiscovery::OnConnected(MqttClient& client) {
  // One request, before any publish: the broker answers it first, with the marker as an
  // earlier run left it.
  std::vector<std::string> subscriptions{marker_topic_};
  if (settings_.enabled) subscriptions.push_back(settings_.birth_topic);
  client.Subscribe(subscriptions);
  if (!settings_.enabled) return {};
  std::string note =
      Publish(client, DiscoveryConfigs(topics_, settings_.prefix), "published", settings_.prefix);
  client.Publish(marker_topic_, settings_.prefix, true, 1);
  return note;
}

std::string HomeAssistantDiscovery::OnMessage(MqttClient& client, std::string_view topic,
                                              std::string_view payload, bool retained) {
  if (topic == marker_topic_) {
    // Only the stored marker tells of an earlier run; a live one is our own.
    if (!retained || payload.empty()) return {};
    if (settings_.enabled && payload == settings_.prefix) return {};
    const std::string old_prefix(payload);
    if (!PrefixProblem(old_prefix).empty()) return {};  // not a marker of ours
    std::string note =
        Publish(client, DiscoveryRemovals(topics_, old_prefix), "removed", old_prefix);
    if (!settings_.enabled) client.Publish(marker_topic_, "", true, 1);
    return note;
  }
  if (settings_.enabled && topic == settings_.birth_topic && !retained && payload == "online") {
    return Publish(client, DiscoveryConfigs(topics_, settings_.prefix), "published again",
                   settings_.prefix);
  }
  return {};
}

}  // namespace dralvo::broker
