/*
 * Turns the text of a broker URL into a BrokerUrl, or throws a BrokerConfigError whose message can
 * go straight to the user. ParseBrokerUrl cuts the text into scheme, authority and prefix, checks
 * host and port itself and hands the prefix to PrefixProblem, which asks libmosquitto about its
 * bytes first and then applies stricter rules. Where puts back the brackets that parsing took off
 * an IPv6 host. No state is kept between calls.
 */
#include "broker/broker_url.h"

#include <mosquitto.h>

#include <algorithm>
#include <charconv>

namespace dralvo::broker {
namespace {

constexpr std::string_view kPlain = "mqtt://";
constexpr std::string_view kTls = "mqtts://";

bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

}  // namespace

std::string BrokerUrl::Where() const {
  // Parsing lets a colon into the host only from the bracketed form, so a colon here means IPv6.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool IsBrokerUrl(std::string_view text) {
  return text.starts_with(kPlain) || text.starts_with(kTls);
}

// Reports the first problem found, and later checks lean on earlier ones: front() and back() need
// a prefix that is not empty.
std::string PrefixProblem(std::string_view prefix) {
  if (prefix.empty()) return "the topic prefix is empty";
  const std::string quoted = "topic prefix '" + Printable(prefix) + "'";
  if (prefix.size() > kMaxPrefixBytes) {
    return quoted + " is longer than " + std::to_string(kMaxPrefixBytes) + " bytes";
  }
  // libmosquitto decides what a topic may hold; the reasons are told apart for the message.
  const std::string text(prefix);
  // Fits an int, as the size was capped above.
  const int length = static_cast<int>(text.size());
  if (mosquitto_validate_utf8(text.c_str(), length) != MOSQ_ERR_SUCCESS) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative and count as a
    // control character.
    const bool control = std::any_of(text.begin(), text.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte < 0x20 || byte == 0x7F;
    });
    return quoted + (control ? " holds a control character" : " is not valid UTF-8");
  }
  // With length and UTF-8 already checked, a wildcard is what is left to fail here. When both are
  // present, '+' is the one named.
  if (mosquitto_pub_topic_check2(text.c_str(), text.size()) != MOSQ_ERR_SUCCESS) {
    const char wildcard = text.find('+') != std::string::npos ? '+' : '#';
    return quoted + " holds the MQTT wildcard '" + std::string(1, wildcard) +
           "'; a prefix names topics, it cannot match them";
  }
  if (prefix.front() == '/' || prefix.back() == '/') {
    return quoted + " starts or ends with '/'; write its levels without them, e.g. farm/hall1";
  }
  if (prefix.find("//") != std::string_view::npos) return quoted + " has an empty level ('//')";
  if (prefix.front() == '$') return quoted + " starts with '$', which the broker keeps for itself";
  return {};
}

BrokerUrl ParseBrokerUrl(std::string_view text) {
  BrokerUrl url;
  std::string_view rest;
  if (text.starts_with(kTls)) {
    url.tls = true;
    url.port = kMqttsPort;
    rest = text.substr(kTls.size());
  } else if (text.starts_with(kPlain)) {
    rest = text.substr(kPlain.size());
  } else {
    throw BrokerConfigError("'" + Printable(text) +
                            "' is not a broker URL: expected mqtt://HOST[:PORT]/PREFIX or "
                            "mqtts://HOST[:PORT]/PREFIX");
  }

  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  // Looked for before the split at ':', or "user:secret@host" would have "secret@host" quoted back
  // as a bad port. An '@' in the prefix is not affected.
  if (authority.find('@') != std::string_view::npos) {
    throw BrokerConfigError(
        "the broker URL must not hold a user name or password (USER@HOST): they would show in "
        "process lists; give the user name and a password file instead");
  }

  std::string_view host = authority;
  std::string_view port_text;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) {
      throw BrokerConfigError("broker URL '" + Printable(text) + "': '[' without ']'");
    }
    // For "[::1]:1884", `close` is 4, so the host is the three characters "::1" and `after` is
    // ":1884".
    url.host = std::string(host.substr(1, close - 1));
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      throw BrokerConfigError("broker URL '" + Printable(text) + "': text after ']'");
    }
    if (!after.empty()) port_text = after.substr(1);
    if (url.host.empty() ||
        url.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      throw BrokerConfigError("broker URL '" + Printable(text) + "': '" + Printable(url.host) +
                              "' is not an IPv6 address");
    }
  } else {
    // The first colon ends the host, so an IPv6 address without brackets fails: "fe80::1" gives
    // the port ":1", which is no number.
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port_text = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port_text.empty()) {
        throw BrokerConfigError("broker URL '" + Printable(text) + "': no port after ':'");
      }
    }
    for (const char c : host) {
      if (!IsHostCharacter(c)) {
        throw BrokerConfigError("broker URL '" + Printable(text) + "': '" + Printable(host) +
                                "' is not a host name or address");
      }
    }
    url.host = std::string(host);
  }
  if (url.host.empty()) {
    throw BrokerConfigError("broker URL '" + Printable(text) + "' names no host");
  }
  // The second test catches "[::1]:", whose port is empty; with no colon at all the scheme's
  // default port stays.
  if (!port_text.empty() || authority.ends_with(':')) {
    unsigned value = 0;
    const char* end = port_text.data() + port_text.size();
    const auto [ptr, ec] = std::from_chars(port_text.data(), end, value);
    // `ptr != end` refuses "1883x", and the upper limit keeps the cast below from wrapping 65536
    // to 0.
    if (port_text.empty() || ec != std::errc() || ptr != end || value < 1 || value > 65535) {
      throw BrokerConfigError("broker URL '" + Printable(text) + "': port '" +
                              Printable(port_text) + "' is not a number from 1 to 65535");
    }
    url.port = static_cast<std::uint16_t>(value);
  }

  if (slash == std::string_view::npos || slash + 1 == rest.size()) {
    throw BrokerConfigError("broker URL '" + Printable(text) +
                            "' has no topic prefix: add one, e.g. " +
                            std::string(url.tls ? kTls : kPlain) + "HOST/farm/hall1");
  }
  // Later slashes stay in the prefix: "host//farm" gives "/farm", which PrefixProblem refuses.
  url.prefix = std::string(rest.substr(slash + 1));
  if (const std::string problem = PrefixProblem(url.prefix); !problem.empty()) {
    throw BrokerConfigError("broker URL: " + problem);
  }
  return url;
}

}  // namespace dralvo::broker
