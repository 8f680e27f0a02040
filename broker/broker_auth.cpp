#include "broker/broker_auth.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/posix.h"
#include "broker/broker_url.h"

namespace dralvo::broker {
namespace {

// A password file is a few bytes; anything longer is not one.
constexpr std::size_t kMaxPasswordFile = 4096;

std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string Reason(int err) { return ErrnoText(err); }

}  // namespace

BrokerAuthSettings AuthSettingsFromEnvironment() {
  return {Variable(kUserVariable), Variable(kPasswordFileVariable), Variable(kCaFileVariable)};
}

std::string ReadPasswordFile(const std::string& path) {
  const std::string where = "password file '" + Printable(path) + "'";
  int err = 0;
  std::string_view what;
  const std::optional<std::string> content = ReadWholeFile(path, kMaxPasswordFile, err, &what);
  if (!content && err == kNotRegularFile) {
    throw BrokerConfigError(where + " is " + std::string(what) + ", not a file");
  }
  if (!content && err == EFBIG) {
    throw BrokerConfigError(where + " is too long to be one (more than 4096 bytes)");
  }
  if (!content) throw BrokerConfigError("cannot read " + where + ": " + Reason(err));
  const std::size_t end = content->find('\n');
  std::string password = content->substr(0, end);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

BrokerAuth LoadAuth(const BrokerAuthSettings& settings, bool tls) {
  BrokerAuth auth;
  auth.user = settings.user;
  if (settings.password_file) {
    if (!settings.user) {
      throw BrokerConfigError(
          "a password file needs a user name too (MQTT sends a password "
          "only with a user name)");
    }
    auth.password = ReadPasswordFile(*settings.password_file);
  }
  if (settings.cafile) {
    if (!tls) {
      throw BrokerConfigError("a CA file is for mqtts:// only; the broker URL is mqtt://");
    }
    const std::string where = "CA file '" + Printable(*settings.cafile) + "'";
    if (::access(settings.cafile->c_str(), R_OK) != 0) {
      throw BrokerConfigError("cannot read " + where + ": " + Reason(errno));
    }
    // Read later by the network thread, where a FIFO would hold it for good.
    struct stat st {};
    if (::stat(settings.cafile->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      throw BrokerConfigError(where + " is " + std::string(FileTypeName(st.st_mode)) +
                              ", not a file");
    }
    auth.cafile = settings.cafile;
  }
  return auth;
}

}  // namespace dralvo::broker
