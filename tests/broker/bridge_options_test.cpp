/*
 * Checks how the bridge's command line becomes a BridgeOptions. Parse puts a program name before
 * the arguments and passes them on with settings that stand for the environment. The tests then
 * compare the fields, first for options given and left out, then for what the environment adds,
 * and last the messages of the BridgeUsageError that bad input throws.
 */
#include "broker/bridge_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace dralvo::broker {
namespace {

// Takes the list by value because it puts the program name in front, where argv has it; an empty
// list thus gives a count of 1.
BridgeOptions Parse(std::vector<const char*> args, BrokerAuthSettings environment = {}) {
  args.insert(args.begin(), "dralvo-bridge");
  return ParseBridgeOptions(static_cast<int>(args.size()), args.data(), environment);
}

// A value may follow its option as the next argument or after an equals sign, and the URL is the
// one argument without an option. The command with spaces stays one argument.
TEST(BridgeOptions, EveryOptionBothWays) {
  const BridgeOptions o =
      Parse({"--device", "/dev/ttyUSB0", "--record=/var/lib/dralvo", "--user=grower",
             "--password-file", "/etc/pw", "--cafile", "/etc/ca.pem", "--discovery",
             "--discovery-prefix=ha/test", "--discovery-birth-topic", "hass/birth",
             "--will-delay=3", "--on-alarm", "sh /etc/dralvo/page.sh", "mqtts://h/farm"});
  EXPECT_EQ(o.device, "/dev/ttyUSB0");
  EXPECT_EQ(o.record_dir, "/var/lib/dralvo");
  EXPECT_EQ(o.auth.user, "grower");
  EXPECT_EQ(o.auth.password_file, "/etc/pw");
  EXPECT_EQ(o.auth.cafile, "/etc/ca.pem");
  EXPECT_EQ(o.url, "mqtts://h/farm");
  EXPECT_TRUE(o.discovery.enabled);
  EXPECT_EQ(o.discovery.prefix, "ha/test");
  EXPECT_EQ(o.will_delay_s, 3);
  EXPECT_EQ(o.discovery.birth_topic, "hass/birth");
  EXPECT_EQ(o.on_alarm, "sh /etc/dralvo/page.sh");
  const BridgeOptions plain = Parse({"mqtt://h/p"});
  // Without the option there is no command at all, as opposed to an empty one, which is a usage
  // error.
  EXPECT_FALSE(plain.on_alarm);
  EXPECT_EQ(plain.will_delay_s, 10);
  // This and the next line are the two ends of the range; 61 and -1 are refused further down.
  EXPECT_EQ(Parse({"--will-delay", "0", "mqtt://h/p"}).will_delay_s, 0);
  EXPECT_EQ(Parse({"--will-delay", "60", "mqtt://h/p"}).will_delay_s, 60);
  EXPECT_FALSE(plain.discovery.enabled);
  EXPECT_EQ(plain.discovery.prefix, "homeassistant");
  // Home Assistant's birth topic does not follow its discovery prefix.
  EXPECT_EQ(plain.discovery.birth_topic, "homeassistant/status");
  EXPECT_EQ(Parse({"--discovery-prefix=ha2", "mqtt://h/p"}).discovery.birth_topic,
            "homeassistant/status");
  EXPECT_EQ(Parse({"mqtt://h/p", "--port", "3"}).port, 3);
  EXPECT_EQ(Parse({"mqtt://h/p"}).port, 1);
  EXPECT_TRUE(Parse({"--help"}).help);
}

TEST(BridgeOptions, TheEnvironmentFillsWhatTheOptionsLeave) {
  // The order is user, password file, CA file. Only the user is given as an option, so the other
  // two come from here.
  const BrokerAuthSettings env{"env-user", "/env/pw", "/env/ca"};
  const BridgeOptions o = Parse({"--user", "grower", "mqtt://h/p"}, env);
  EXPECT_EQ(o.auth.user, "grower");
  EXPECT_EQ(o.auth.password_file, "/env/pw");
  EXPECT_EQ(o.auth.cafile, "/env/ca");
  EXPECT_FALSE(Parse({"--cafile=", "mqtt://h/p"}, env).auth.cafile);  // empty: none at all
}

TEST(BridgeOptions, UsageErrorsSayWhat) {
  const struct {
    std::vector<const char*> args;
    const char* message;
  } cases[] = {
      {{}, "no broker URL"},
      {{"--port", "1"}, "no broker URL"},
      {{"mqtt://a/p", "mqtt://b/p"}, "only one broker URL"},
      {{"--port", "5", "mqtt://h/p"}, "--port takes 1, 2, 3 or 4, not '5'"},
      {{"--port", "1", "--device", "/dev/x", "mqtt://h/p"}, "not both"},
      {{"--device"}, "--device needs a value"},
      {{"--password", "hunter2", "mqtt://h/p"}, "never taken on the command line"},
      {{"--password=hunter2", "mqtt://h/p"}, "never taken on the command line"},
      {{"--verbose", "mqtt://h/p"}, "unknown option '--verbose'"},
      {{"--on-alarm=", "mqtt://h/p"}, "--on-alarm needs a command"},
      {{"--will-delay", "61", "mqtt://h/p"}, "--will-delay takes seconds, 0 to 60, not '61'"},
      {{"--will-delay=-1", "mqtt://h/p"}, "--will-delay takes seconds, 0 to 60, not '-1'"},
      {{"--will-delay=", "mqtt://h/p"}, "--will-delay takes seconds, 0 to 60, not ''"},
      {{"--discovery-prefix", "ha/#", "mqtt://h/p"},
       "--discovery-prefix: topic prefix 'ha/#' holds the MQTT wildcard '#'"},
      {{"--discovery-birth-topic", "ha/+", "mqtt://h/p"},
       "--discovery-birth-topic: topic 'ha/+' holds the MQTT wildcard '+'"},
      {{"--discovery-birth-topic=", "mqtt://h/p"}, "--discovery-birth-topic needs a topic"},
  };
  for (const auto& c : cases) {
    try {
      // Has to throw; coming back means that a bad command line was accepted, which the next line
      // reports.
      Parse(c.args);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const BridgeUsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      // A password given by mistake must not be repeated in the error, which may end up on a
      // screen or in a log.
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace dralvo::broker
