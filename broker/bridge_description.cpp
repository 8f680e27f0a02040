/*
 * Makes, writes and reads back the description by which bridges under one prefix tell each other
 * apart. ThisBridge gathers the identity, DescriptionJson writes it as flat JSON, and
 * ParseDescription finds the same fields again by plain text search. Reader and writer therefore
 * depend on each other: a change of spacing or of the schema's place in the writer would make the
 * reader reject the result.
 */
#include "broker/bridge_description.h"

#include <unistd.h>

#include <chrono>

#include "broker/json_writer.h"
#include "broker/topics.h"
#include "protocol/text.h"
#include "screens/screen_encoding.h"

namespace dralvo::broker {
namespace {

constexpr int kDescriptionSchema = 1;
constexpr std::string_view kProgram = "dralvo-bridge";

// The string value of `key` in a flat JSON object as DescriptionJson writes it, its escapes
// undone for \" and \\ (the others stand as they are: only equality matters here).
std::optional<std::string> StringField(std::string_view json, std::string_view key) {
  // Takes in the quotes and the colon, so a number or null does not match. Nor does the same text
  // inside a value, where quotes carry a backslash.
  const std::string head = "\"" + std::string(key) + "\":\"";
  const std::size_t at = json.find(head);
  if (at == std::string_view::npos) return std::nullopt;
  std::string value;
  for (std::size_t i = at + head.size(); i < json.size(); ++i) {
    if (json[i] == '"') return value;
    if (json[i] == '\\' && i + 1 < json.size()) {
      const char next = json[++i];
      // An escaped quote loses its backslash; the two characters of \n both stay.
      if (next != '"' && next != '\\') value += '\\';
      value += next;
    } else {
      value += json[i];
    }
  }
  // The text ended before a closing quote: a cut-off value counts as none.
  return std::nullopt;
}

}  // namespace

BridgeIdentity ThisBridge(const std::string& device) {
  // The last byte is kept out of the call and stays zero, so a name cut to fit is still
  // terminated.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  // Process numbers come round again; the start time keeps two such runs apart.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return {name, device,
          std::string(name) + "/" + std::to_string(::getpid()) + "/" + std::to_string(ms)};
}

std::string DescriptionJson(const BridgeIdentity& bridge, bool shared) {
  JsonObject json;
  // Must not be the last field: ParseDescription looks for the comma after the number.
  json.Int("schema", kDescriptionSchema);
  json.Text("program", kProgram);
  json.Text("version", DRALVO_VERSION);
  json.Text("host", bridge.host);
  json.Text("device", bridge.device);
  json.Text("instance", bridge.instance);
  json.Int("json_schema", kJsonSchema);
  json.Int("screen_schema", kScreenSchema);
  json.Bool("shared", shared);
  return json.Close();
}

std::optional<BridgeIdentity> ParseDescription(std::string_view json) {
  // The comma keeps schema 1 from matching 12, and the leading quote keeps "json_schema" from
  // matching.
  if (json.find("\"schema\":" + std::to_string(kDescriptionSchema) + ",") ==
      std::string_view::npos) {
    return std::nullopt;
  }
  if (StringField(json, "program") != kProgram) return std::nullopt;
  std::optional<std::string> host = StringField(json, "host");
  std::optional<std::string> device = StringField(json, "device");
  std::optional<std::string> instance = StringField(json, "instance");
  if (!host || !device || !instance) return std::nullopt;
  return BridgeIdentity{std::move(*host), std::move(*device), std::move(*instance)};
}

std::string OtherBridgeText(const BridgeIdentity& other) {
  return "another bridge (on " + Printable(other.host) + ", reading " + Printable(other.device) +
         ")";
}

}  // namespace dralvo::broker
