/*
 * Turns the environment variables of a service run into settings and words what is wrong with them
 * as text for the user. ServiceSettingsFromEnvironment gathers the values unchecked; the other
 * functions take that struct, so SettingsProblem can check it and ServiceHistory can derive the
 * store's path from it. ServicePermissionAdvice stands apart: it compares a device's group and
 * mode with the process's own groups. Nothing is kept between calls, and problems come back as
 * strings, not exceptions.
 */
#include "broker/bridge_service.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/posix.h"
#include "broker/broker_url.h"
#include "protocol/text.h"

namespace dralvo::broker {
namespace {

// Keeps unset (nullopt) apart from set but empty (""); the callers decide what empty means.
std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The other instances' settings files beside `file`, for a name typed wrong.
std::string Neighbours(const std::filesystem::path& file) {
  constexpr std::size_t kShown = 8;
  std::vector<std::string> names;
  std::error_code error;
  // With the error_code overloads a folder that cannot be read ends the loop instead of throwing;
  // the names found until then are still listed.
  for (std::filesystem::directory_iterator it(file.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("bridge-") && name.ends_with(".conf")) names.push_back(Printable(name));
  }
  if (names.empty()) return "";
  // Directory order is unspecified: sorted, the same eight names show each time. Of 11 files,
  // eight are named, then "and 3 more".
  std::sort(names.begin(), names.end());
  std::string text = "; " + Printable(file.parent_path().string()) + " holds ";
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
    text += (i > 0 ? ", " : "") + names[i];
  }
  if (names.size() > kShown) text += " and " + std::to_string(names.size() - kShown) + " more";
  return text;
}

// A group without an entry is given by its number. The name is copied at once, as getgrgid may
// reuse its buffer on the next call.
std::string GroupName(gid_t gid) {
  if (const group* g = ::getgrgid(gid)) return g->gr_name;
  return std::to_string(gid);
}

}  // namespace

// The settings file's variable alone decides whether there are settings; a missing DEVICE or URL
// is left for SettingsProblem to report.
std::optional<ServiceSettings> ServiceSettingsFromEnvironment() {
  std::optional<std::string> file = Variable(kSettingsVariable);
  if (!file || file->empty()) return std::nullopt;
  return ServiceSettings{*file, Variable("DEVICE"), Variable("URL"), Variable("HISTORY"),
                         Variable("STATE_DIRECTORY")};
}

// "off" means no history and any other non-empty value is the path; unset or empty falls back to
// the state directory, and without one there is no history.
std::optional<std::string> ServiceHistory(const ServiceSettings& settings) {
  if (settings.history && *settings.history == "off") return std::nullopt;
  if (settings.history && !settings.history->empty()) return settings.history;
  if (!settings.state_directory || settings.state_directory->empty()) return std::nullopt;
  // systemd gives one folder for each StateDirectory= entry, separated by colons.
  const std::string& dirs = *settings.state_directory;
  // "/a:/b" gives "/a/" and the file name; without a colon, find returns npos and substr takes the
  // whole string.
  return dirs.substr(0, dirs.find(':')) + "/" + kServiceHistoryFile;
}

// Returns the first problem found, or nullopt. The file is checked before the values, whose
// messages refer to it.
std::optional<std::string> SettingsProblem(const ServiceSettings& settings) {
  const std::string file = Printable(settings.file);
  struct stat st {};
  if (::stat(settings.file.c_str(), &st) != 0) {
    // Saved first, since the calls that build the message may change errno.
    const int err = errno;
    if (err == ENOENT) {
      return "no settings file " + file + ": write DEVICE= and URL= there (see dralvo-bridge(1))" +
             Neighbours(settings.file);
    }
    return "cannot look at the settings file " + file + ": " + ErrnoText(err);
  }
  if (!S_ISREG(st.st_mode))
    return "the settings file " + file + " is " + std::string(FileTypeName(st.st_mode)) +
           ", not a settings file";
  if (!settings.device || settings.device->empty()) {
    return "DEVICE is not set in " + file +
           ": give the serial device, such as DEVICE=/dev/serial/by-id/...";
  }
  if (!settings.url || settings.url->empty()) {
    return "URL is not set in " + file +
           ": give the broker and the topic prefix, such as URL=mqtt://localhost/farm/hall1";
  }
  try {
    // Parsed only for the exception; the result is discarded.
    ParseBrokerUrl(*settings.url);
  } catch (const BrokerConfigError& e) {
    std::string_view why = e.what();
    if (why.starts_with("broker URL: ")) why.remove_prefix(12);  // the setting says so
    return "URL in " + file + ": " + std::string(why);
  }
  return std::nullopt;
}

std::string InSettings(const ServiceSettings& settings, std::string_view message) {
  return "OPTIONS in " + Printable(settings.file) + ": " + std::string(message);
}

std::string ServicePermissionAdvice(const std::string& device) {
  // The first call only asks for the count, the second fills the list; a failure (-1) becomes 0,
  // an empty list.
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  groups.resize(static_cast<std::size_t>(
      std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  // The service's own group (a dynamic user's) says nothing to the reader.
  std::erase(groups, ::getegid());
  std::string ours;
  for (const gid_t gid : groups) ours += (ours.empty() ? "" : ", ") + GroupName(gid);
  if (ours.empty()) ours = "none";
  const std::string udev = "an udev rule as in 99-dralvo-serial.rules";
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) {
    return "the service's groups are " + ours + "; look at the folders on the device's path";
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::string group = GroupName(st.st_gid);
  const std::string facts = "the device's group is " + group + ", mode " + mode;
  // The effective group was erased from the list above, so it is compared separately.
  const bool in_group = st.st_gid == ::getegid() ||
                        std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
  if (!in_group) {
    std::string text =
        facts + ", and the service's groups are " + ours + ": give the device the group " +
        (groups.empty() ? std::string("dialout") : GroupName(groups.front())) + " (" + udev + ")";
    // Never advice to join root's group.
    if (st.st_gid != 0) {
      text += ", or the service the group " + group + " (SupplementaryGroups= by systemctl edit)";
    }
    return text;
  }
  // Both group bits are needed: 0640 leaves 040 and gets this advice, 0660 leaves 060 and passes.
  if ((st.st_mode & 060) != 060) {
    return facts + ", which the group may not read and write: give it MODE=\"0660\" (" + udev + ")";
  }
  return facts +
         ", which the service's group may use: a folder on the path or a security "
         "module keeps it out";
}

}  // namespace dralvo::broker
