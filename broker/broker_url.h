// Where a broker is and which topics are ours: mqtt://HOST[:PORT]/PREFIX or mqtts://...,
// the one form that both the bridge's command line and the monitor's DRALVO_COMn take.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "protocol/text.h"

namespace dralvo::broker {

// A broker setting that cannot be used: what() is the whole message for the user, without
// the program's name, e.g. "topic prefix 'farm/+' holds the MQTT wildcard '+'". Nothing
// secret is ever in it.
class BrokerConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::uint16_t kMqttPort = 1883;
inline constexpr std::uint16_t kMqttsPort = 8883;
inline constexpr std::size_t kMaxPrefixBytes = 200;

struct BrokerUrl {
  bool tls = false;  // mqtts://
  std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
  std::uint16_t port = kMqttPort;
  std::string prefix;  // the topic levels every topic of ours starts with, e.g. farm/hall1

  // "host:port" ("[::1]:1883"), for messages.
  std::string Where() const;
};

// True when `text` starts with mqtt:// or mqtts://: a broker, not a device path.
bool IsBrokerUrl(std::string_view text);

// Throws BrokerConfigError for anything but mqtt://HOST[:PORT]/PREFIX or mqtts://... with
// a valid prefix. User names and passwords are refused in the URL: they would show in
// process lists and shell histories.
BrokerUrl ParseBrokerUrl(std::string_view text);

// Empty when `prefix` can stand before our topic names; else why not: an MQTT wildcard
// ('+', '#'), an empty level (also a leading or trailing '/'), a control character, bytes
// that are not UTF-8, a leading '$' (the broker's own topics), or more than kMaxPrefixBytes.
std::string PrefixProblem(std::string_view prefix);

}  // namespace dralvo::broker
