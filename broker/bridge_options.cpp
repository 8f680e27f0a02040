/*
 * Turns the bridge's command line into a BridgeOptions, or throws BridgeUsageError with a message
 * for the user. A getopt_long loop checks each option's value as it comes; what depends on several
 * options, and the broker URL, is checked after the loop. The login settings are gathered apart
 * and merged with those of the environment at the end. Parsing uses getopt's global variables, so
 * two calls must not run at the same time.
 */
#include "broker/bridge_options.h"

#include <getopt.h>

#include "broker/broker_url.h"

namespace dralvo::broker {

namespace {

enum Option {
  // Starts above any character code, so that a long option cannot be taken for 'h', 'p' or the ':'
  // that getopt_long returns for a missing value.
  kPort = 1000,
  kDevice,
  kRecord,
  kConfig,
  kUser,
  kPasswordFile,
  kCaFile,
  kDiscovery,
  kDiscoveryPrefix,
  kDiscoveryBirthTopic,
  kMetrics,
  kWillDelay,
  kOnAlarm,
  kPassword,
  kHistory,
};

// The entry of zeros at the end is how getopt_long knows where the table stops.
constexpr option kLongOptions[] = {
    {"port", required_argument, nullptr, kPort},
    {"device", required_argument, nullptr, kDevice},
    {"record", required_argument, nullptr, kRecord},
    {"history", required_argument, nullptr, kHistory},
    {"config", required_argument, nullptr, kConfig},
    {"user", required_argument, nullptr, kUser},
    {"password-file", required_argument, nullptr, kPasswordFile},
    {"cafile", required_argument, nullptr, kCaFile},
    {"discovery", no_argument, nullptr, kDiscovery},
    {"discovery-prefix", required_argument, nullptr, kDiscoveryPrefix},
    {"discovery-birth-topic", required_argument, nullptr, kDiscoveryBirthTopic},
    {"metrics", required_argument, nullptr, kMetrics},
    {"will-delay", required_argument, nullptr, kWillDelay},
    {"on-alarm", required_argument, nullptr, kOnAlarm},
    // Known only to be refused, with why.
    {"password", required_argument, nullptr, kPassword},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// The option as it was written, without a value given with '=': a message never quotes
// what may be a password.
std::string Written(const char* arg) {
  std::string_view text = arg;
  // "--passwrd=abc" becomes "--passwrd".
  if (const std::size_t eq = text.find('='); eq != std::string_view::npos)
    text = text.substr(0, eq);
  return Printable(text);
}

}  // namespace

BridgeOptions ParseBridgeOptions(int argc, const char* const* argv,
                                 const BrokerAuthSettings& environment) {
  BridgeOptions o;
  bool port_given = false;
  // Kept apart from `o` until the loop is done, so that each setting can be weighed against the
  // environment's.
  BrokerAuthSettings given;
  // getopt_long only reorders the pointers, never the strings. optind 0 starts it afresh.
  char* const* args = const_cast<char* const*>(argv);
  optind = 0;
  // Stops getopt_long from printing its own messages; the errors are thrown below instead.
  opterr = 0;
  for (;;) {
    // The leading colon makes a missing value come back as ':' and not as '?', which gives it a
    // message of its own. -p is declared with a value so that "-pabc" is read as one option and
    // refused as a whole.
    const int c = getopt_long(argc, args, ":hp:", kLongOptions, nullptr);
    if (c == -1) break;
    const char* written = argv[optind - 1];
    switch (c) {
      case 'h': o.help = true; break;
      case 'p':
      case kPassword:
        // Thrown without looking at the value, which the message leaves out.
        throw BridgeUsageError(
            "a password is never taken on the command line, where every user "
            "can see it: put it in a file and give --password-file FILE");
      case kPort: {
        const std::string_view text = optarg;
        // Exactly one character from '1' to '4': "04" and "12" are both refused. Taking '0' from
        // '3' then gives 3.
        if (text.size() != 1 || text[0] < '1' || text[0] > '4') {
          throw BridgeUsageError("--port takes 1, 2, 3 or 4, not '" + Printable(text) + "'");
        }
        o.port = text[0] - '0';
        port_given = true;
        break;
      }
      case kDevice:
        o.device = optarg;
        if (o.device->empty()) throw BridgeUsageError("--device needs a path");
        break;
      case kRecord:
        o.record_dir = optarg;
        if (o.record_dir->empty()) throw BridgeUsageError("--record needs a folder");
        break;
      case kHistory:
        o.history = optarg;
        if (o.history->empty()) throw BridgeUsageError("--history needs a store's file");
        break;
      case kConfig:
        o.config = optarg;
        if (o.config->empty()) throw BridgeUsageError("--config needs a file");
        break;
      // These three accept an empty value, which has a meaning of its own in the merge after the
      // loop.
      case kUser: given.user = optarg; break;
      case kPasswordFile: given.password_file = optarg; break;
      case kCaFile: given.cafile = optarg; break;
      case kDiscovery: o.discovery.enabled = true; break;
      case kMetrics:
        o.metrics_address = optarg;
        if (o.metrics_address->empty()) throw BridgeUsageError("--metrics needs HOST:PORT");
        break;
      case kWillDelay: {
        const std::string_view text = optarg;
        int seconds = 0;
        // Plain digits only: "5s", "+5" and an empty value are refused, and so is anything longer
        // than two characters.
        const bool digits = !text.empty() && text.size() <= 2 &&
                            text.find_first_not_of("0123456789") == std::string_view::npos;
        for (const char digit : text) seconds = seconds * 10 + (digit - '0');
        if (!digits || seconds > kMaxWillDelayS) {
          throw BridgeUsageError("--will-delay takes seconds, 0 to " +
                                 std::to_string(kMaxWillDelayS) + ", not '" + Printable(text) +
                                 "'");
        }
        o.will_delay_s = seconds;
        break;
      }
      case kOnAlarm:
        o.on_alarm = optarg;
        if (o.on_alarm->empty()) throw BridgeUsageError("--on-alarm needs a command");
        break;
      case kDiscoveryPrefix:
        o.discovery.prefix = optarg;
        // PrefixProblem answers with an empty string when the prefix is fine.
        if (const std::string problem = PrefixProblem(o.discovery.prefix); !problem.empty()) {
          throw BridgeUsageError("--discovery-prefix: " + problem);
        }
        break;
      case kDiscoveryBirthTopic:
        // A topic to subscribe to, with what a prefix may not hold: no wildcard, no empty level.
        o.discovery.birth_topic = optarg;
        // Caught before PrefixProblem, so that an empty value gets a message that speaks of a
        // topic.
        if (o.discovery.birth_topic.empty()) {
          throw BridgeUsageError("--discovery-birth-topic needs a topic");
        }
        if (std::string problem = PrefixProblem(o.discovery.birth_topic); !problem.empty()) {
          // "topic " takes up the first 6 characters, and the 7 after it are "prefix " with its
          // space.
          if (problem.starts_with("topic prefix ")) problem.erase(6, 7);  // "topic '...' ..."
          throw BridgeUsageError("--discovery-birth-topic: " + problem);
        }
        break;
      case ':': throw BridgeUsageError(Written(written) + " needs a value");
      // An abbreviation that fits several options also ends here, as does a value given to an
      // option that takes none, such as "--discovery=1".
      default: throw BridgeUsageError("unknown option '" + Written(written) + "'");
    }
  }
  // Comes before the checks below so that --help works without a URL. A bad option on the same
  // line has already thrown in the loop.
  if (o.help) return o;
  // Needs its own flag, because o.port alone does not tell whether the user chose it.
  if (port_given && o.device) throw BridgeUsageError("give --port or --device, not both");
  // getopt_long has moved the plain arguments behind the options, so optind points at the first of
  // them and the URL may stand anywhere on the line.
  if (optind >= argc) throw BridgeUsageError("no broker URL: give mqtt://HOST[:PORT]/PREFIX");
  if (argc - optind > 1) {
    throw BridgeUsageError("only one broker URL can be given ('" + Printable(argv[optind]) +
                           "' and '" + Printable(argv[optind + 1]) + "')");
  }
  o.url = argv[optind];
  // Each setting is chosen by itself: a user from the command line can go with a password file
  // from the environment.
  o.auth.user = given.user ? given.user : environment.user;
  o.auth.password_file = given.password_file ? given.password_file : environment.password_file;
  o.auth.cafile = given.cafile ? given.cafile : environment.cafile;
  for (std::optional<std::string>* setting :
       {&o.auth.user, &o.auth.password_file, &o.auth.cafile}) {
    // Empty means not set. As the command line was preferred above, --user "" drops a user that
    // the environment names.
    if (*setting && (*setting)->empty()) setting->reset();
  }
  return o;
}

}  // namespace dralvo::broker
