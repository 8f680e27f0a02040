// dralvo-bridge's command line. Credentials are never values on it: a user name and the
// path of a password file, or the environment (DRALVO_MQTT_USER, ...).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "broker/broker_auth.h"
#include "broker/ha_discovery.h"

namespace dralvo::broker {

// A command line that cannot be run; what() is the message, without the program's name.
class BridgeUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long the broker waits before it publishes the bridge's last will, by default.
inline constexpr int kDefaultWillDelayS = 10;
// At most the session's expiry (BridgePublisher::kSessionExpiryS): the broker publishes the
// will when the session ends, whichever comes first.
inline constexpr int kMaxWillDelayS = 60;

struct BridgeOptions {
  int port = 1;                       // --port N: the device of DRALVO_COMn, else /dev/ttyS<N-1>
  std::optional<std::string> device;  // --device PATH instead
  std::optional<std::string> record_dir;
  std::optional<std::string> history;  // --history DB: the history store (dralvo-history(1))
  std::optional<std::string> config;  // --config FILE: the settings file (dralvo(1))
  BrokerAuthSettings auth;  // --user, --password-file, --cafile over the environment's
  std::string url;          // checked by ParseBrokerUrl
  DiscoverySettings discovery;  // --discovery, --discovery-prefix, --discovery-birth-topic
  std::optional<std::string> metrics_address;  // --metrics HOST:PORT
  int will_delay_s = kDefaultWillDelayS;       // --will-delay SECONDS
  std::optional<std::string> on_alarm;         // --on-alarm CMD, over the settings' on_alarm
  bool help = false;
};

// Options in any order (getopt_long: "--name value", "--name=value", an unambiguous start
// of a name), the URL as the one operand; "--" ends the options. Throws BridgeUsageError.
// `environment` supplies what the options leave unset.
BridgeOptions ParseBridgeOptions(int argc, const char* const* argv,
                                 const BrokerAuthSettings& environment);

inline constexpr std::string_view kBridgeUsage =
    "Usage: dralvo-bridge [--port N | --device PATH] [--record DIR] [--history DB]\n"
    "                     [--config FILE]\n"
    "                     [--user NAME --password-file FILE] [--cafile FILE]\n"
    "                     [--discovery] [--discovery-prefix PREFIX]\n"
    "                     [--discovery-birth-topic TOPIC]\n"
    "                     [--metrics HOST:PORT] [--will-delay SECONDS]\n"
    "                     [--on-alarm COMMAND]\n"
    "                     mqtt://HOST[:PORT]/PREFIX | mqtts://HOST[:PORT]/PREFIX\n"
    "Reads the controller's frames on a serial line, as the dralvo monitor does, and\n"
    "publishes each one to an MQTT broker under PREFIX, for any number of monitors\n"
    "(DRALVO_COM1=mqtt://HOST/PREFIX dralvo) and for dashboards. Notes go to standard\n"
    "error, one line each.\n"
    "\n"
    "Options:\n"
    "  --port N            serial port 1 to 4: the device DRALVO_COMN names, else\n"
    "                      /dev/ttyS0 to /dev/ttyS3 (default 1)\n"
    "  --device PATH       the serial device itself, e.g. /dev/serial/by-id/...\n"
    "  --record DIR        also record every frame in DIR, one file a day, as\n"
    "                      DRALVO_RECORD does for the monitor (see dralvo(1))\n"
    "  --history DB        keep the farm's past in the SQLite store DB (made when\n"
    "                      missing): every value's minutes, the alarm journal, the\n"
    "                      silences; and publish, retained, each channel's last 24 h\n"
    "                      on PREFIX/history/N and the last 100 events on\n"
    "                      PREFIX/journal (see dralvo-history(1))\n"
    "  --config FILE       the settings: staleness, alarm limits (see dralvo(1));\n"
    "                      default $DRALVO_CONFIG, else ~/.config/dralvo/dralvo.conf,\n"
    "                      else /etc/dralvo/dralvo.conf, where one exists\n"
    "  --user NAME         the broker user name (default: $DRALVO_MQTT_USER)\n"
    "  --password-file F   the password is the first line of F\n"
    "                      (default: $DRALVO_MQTT_PASSWORD_FILE)\n"
    "  --cafile F          CA certificates (PEM) to check an mqtts:// broker by\n"
    "                      (default: $DRALVO_MQTT_CAFILE, else the system's)\n"
    "  --discovery         publish Home Assistant MQTT discovery: one device, an\n"
    "                      entity for every value; without it, the entities an\n"
    "                      earlier run published are removed\n"
    "  --discovery-prefix P  Home Assistant's discovery prefix (default\n"
    "                      homeassistant)\n"
    "  --discovery-birth-topic T\n"
    "                      where Home Assistant says online when it starts, as set\n"
    "                      in its MQTT options (default homeassistant/status,\n"
    "                      whatever the discovery prefix): each time, every\n"
    "                      configuration is published again\n"
    "  --metrics HOST:PORT serve Prometheus metrics at http://HOST:PORT/metrics\n"
    "                      (HOST an IP address: 127.0.0.1:9464, [::1]:9464)\n"
    "  --will-delay S      the broker says offline S seconds (0 to 60, default 10)\n"
    "                      after it lost a bridge that did not stop, unless the\n"
    "                      bridge is back by then\n"
    "  --on-alarm CMD      run CMD (by /bin/sh -c) for every alarm raised, cleared,\n"
    "                      chattering or steady, and the line or the frames lost\n"
    "                      and back, the event in DRALVO_EVENT, DRALVO_CHANNEL,\n"
    "                      DRALVO_KIND, DRALVO_VALUE, DRALVO_LIMIT, DRALVO_TIME,\n"
    "                      DRALVO_PREFIX and DRALVO_TEXT; its output goes to the\n"
    "                      journal; ended after on_alarm_timeout (default 30 s)\n"
    "                      (default: on_alarm in the settings)\n"
    "  -h, --help          show this text\n"
    "\n"
    "Default ports: 1883 for mqtt://, 8883 for mqtts://. It runs until SIGTERM or SIGINT\n"
    "and exits with 0; 1 for a command line it cannot use, 2 when the serial line, a\n"
    "file, the recording folder, the history store or the metrics address cannot be\n"
    "used, or the settings file holds a mistake. See dralvo-bridge(1).\n";

}  // namespace dralvo::broker
