// The settings file, dralvo.conf: TOML, read with toml++ (the one file that knows it).
// man/dralvo.1 documents every setting; packaging/dralvo.conf is the installed example.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "core/settings.h"

namespace dralvo {

// A settings file that cannot be used. what() is the whole message without the program's
// name: "FILE:LINE: what is wrong", or "FILE: cannot read it: why".
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The settings `path` holds, over the defaults. Throws SettingsError.
Settings ReadSettingsFile(const std::string& path);

// Where the settings are: `given` (the bridge's --config), else DRALVO_CONFIG, both of
// which must exist; else the first that exists of $XDG_CONFIG_HOME/dralvo/dralvo.conf
// ($XDG_CONFIG_HOME defaulting to ~/.config) and /etc/dralvo/dralvo.conf; nothing when
// neither does.
std::optional<std::string> FindSettingsFile(const std::optional<std::string>& given = std::nullopt);

// The settings of the file FindSettingsFile names, or the defaults. Throws SettingsError.
Settings LoadSettings(const std::optional<std::string>& given = std::nullopt);

}  // namespace dralvo
