// How we prove who we are to a broker and check who it is: a user name, a password read
// from a file, a CA file for mqtts://. Never taken from a command line's values themselves
// (they show in process lists), never written to any output.
#pragma once

#include <optional>
#include <string>

namespace dralvo::broker {

// The environment's names, for the monitor (which has no options) and as the bridge's
// defaults.
inline constexpr const char* kUserVariable = "DRALVO_MQTT_USER";
inline constexpr const char* kPasswordFileVariable = "DRALVO_MQTT_PASSWORD_FILE";
inline constexpr const char* kCaFileVariable = "DRALVO_MQTT_CAFILE";

struct BrokerAuth {
  std::optional<std::string> user;
  std::optional<std::string> password;  // the file's first line
  std::optional<std::string> cafile;    // a PEM file of the CAs to trust; else the system's
};

// Where the settings come from before they are read: paths, not contents.
struct BrokerAuthSettings {
  std::optional<std::string> user;
  std::optional<std::string> password_file;
  std::optional<std::string> cafile;
};

// The three variables above; an empty one counts as unset.
BrokerAuthSettings AuthSettingsFromEnvironment();

// Reads the password file and checks the CA file. Throws BrokerConfigError (naming the
// file, never its contents) for a file that cannot be read, a password without a user
// name (MQTT sends a password only with a user name), or a CA file with plain mqtt://.
BrokerAuth LoadAuth(const BrokerAuthSettings& settings, bool tls);

// The first line of `path`, without its line end; throws BrokerConfigError.
std::string ReadPasswordFile(const std::string& path);

}  // namespace dralvo::broker
