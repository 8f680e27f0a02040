#include "broker/bridge_options.h"

#include "broker/broker_url.h"

namespace dralvo::broker {

BridgeOptions ParseBridgeOptions(int argc, const char* const* argv,
                                 const BrokerAuthSettings& environment) {
  BridgeOptions o;
  bool port_given = false;
  std::optional<std::string> url;
  BrokerAuthSettings given;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      continue;
    }
    if (arg == "--") {
      for (++i; i < argc; ++i) {
        if (url) throw BridgeUsageError("only one broker URL can be given");
        url = argv[i];
      }
      break;
    }
    if (!arg.starts_with("-") || arg == "-") {
      if (url) {
        throw BridgeUsageError("only one broker URL can be given ('" + Printable(*url) +
                               "' and '" + Printable(arg) + "')");
      }
      url = std::string(arg);
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string> value;
    if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    }
    if (name == "--password" || name == "-p") {
      throw BridgeUsageError("a password is never taken on the command line, where every user "
                             "can see it: put it in a file and give --password-file FILE");
    }
    const auto take = [&]() -> std::string {
      if (value) return *value;
      if (i + 1 >= argc) throw BridgeUsageError(std::string(name) + " needs a value");
      return argv[++i];
    };
    if (name == "--port") {
      const std::string text = take();
      if (text.size() != 1 || text[0] < '1' || text[0] > '4') {
        throw BridgeUsageError("--port takes 1, 2, 3 or 4, not '" + Printable(text) + "'");
      }
      o.port = text[0] - '0';
      port_given = true;
    } else if (name == "--device") {
      o.device = take();
      if (o.device->empty()) throw BridgeUsageError("--device needs a path");
    } else if (name == "--record") {
      o.record_dir = take();
      if (o.record_dir->empty()) throw BridgeUsageError("--record needs a folder");
    } else if (name == "--user") {
      given.user = take();
    } else if (name == "--password-file") {
      given.password_file = take();
    } else if (name == "--cafile") {
      given.cafile = take();
    } else {
      throw BridgeUsageError("unknown option '" + Printable(name) + "'");  // never a value
    }
  }
  if (o.help) return o;
  if (port_given && o.device) throw BridgeUsageError("give --port or --device, not both");
  if (!url) throw BridgeUsageError("no broker URL: give mqtt://HOST[:PORT]/PREFIX");
  o.url = *url;
  o.auth.user = given.user ? given.user : environment.user;
  o.auth.password_file = given.password_file ? given.password_file : environment.password_file;
  o.auth.cafile = given.cafile ? given.cafile : environment.cafile;
  for (std::optional<std::string>* setting : {&o.auth.user, &o.auth.password_file, &o.auth.cafile}) {
    if (*setting && (*setting)->empty()) setting->reset();
  }
  return o;
}

}  // namespace dralvo::broker
