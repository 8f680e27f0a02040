// dralvo-bridge under its systemd unit, dralvo-bridge@NAME.service. The unit makes the
// command line from a settings file and names that file in DRALVO_BRIDGE_SETTINGS, so that
// a wrong setting is told by its name and file (and ends with exit status 1, which the unit
// does not retry), and a device the service may not open is told in the service's terms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dralvo::broker {

inline constexpr char kSettingsVariable[] = "DRALVO_BRIDGE_SETTINGS";

// The settings as the unit handed them over: the file's path, and DEVICE and URL as they
// came through the environment (nullopt when unset).
struct ServiceSettings {
  std::string file;
  std::optional<std::string> device;
  std::optional<std::string> url;
  std::optional<std::string> history;          // HISTORY
  std::optional<std::string> state_directory;  // systemd's STATE_DIRECTORY (StateDirectory=)
};

// The store's file name in the service's state folder.
inline constexpr char kServiceHistoryFile[] = "history.sqlite";

// The history store the service keeps, unless OPTIONS give --history: HISTORY's path, none
// for HISTORY=off, else kServiceHistoryFile in the service's state folder (the first of
// STATE_DIRECTORY's), none without one.
std::optional<std::string> ServiceHistory(const ServiceSettings& settings);

// From the environment; nothing when DRALVO_BRIDGE_SETTINGS is unset or empty (the bridge
// was not started by the unit).
std::optional<ServiceSettings> ServiceSettingsFromEnvironment();

// What is wrong with the settings, as one line naming the file and the setting (what it
// quotes escaped, so it is written as it is): the file
// missing (with the settings files beside it, for a mistyped instance name) or not a file,
// DEVICE or URL unset or empty, a URL that cannot be used. Nothing when they can be used.
// Only looks at the file; systemd has read it.
std::optional<std::string> SettingsProblem(const ServiceSettings& settings);

// A refusal of the command line that the settings made (their OPTIONS, as DEVICE and URL
// were checked first), with the file it came from.
std::string InSettings(const ServiceSettings& settings, std::string_view message);

// Why the service may not open `device` and what to do, after "permission denied: ": the
// device's owner, group and mode against the groups the service runs in.
std::string ServicePermissionAdvice(const std::string& device);

}  // namespace dralvo::broker
