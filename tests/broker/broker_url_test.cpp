/*
 * Feeds ParseBrokerUrl tables of accepted and refused URLs. Accepted ones are compared field by
 * field; refused ones must throw BrokerConfigError with a message that names the reason, stays
 * printable and repeats no password. IsBrokerUrl is checked separately, as the test that tells a
 * URL from a device path by its scheme alone.
 */
#include "broker/broker_url.h"

#include <gtest/gtest.h>

namespace dralvo::broker {
namespace {

// The URL followed by the fields it must parse into. A URL without a port expects 1883 for mqtt
// and 8883 for mqtts, and an IPv6 host is expected without its brackets.
struct Good {
  const char* text;
  bool tls;
  const char* host;
  int port;
  const char* prefix;
};

TEST(BrokerUrl, ParsesEveryForm) {
  const Good cases[] = {
      {"mqtt://localhost/farm", false, "localhost", 1883, "farm"},
      {"mqtt://broker.example:1884/farm/hall1", false, "broker.example", 1884, "farm/hall1"},
      {"mqtts://broker.example/farm/hall1", true, "broker.example", 8883, "farm/hall1"},
      {"mqtts://10.0.0.5:9000/a/b/c", true, "10.0.0.5", 9000, "a/b/c"},
      {"mqtt://[::1]:1883/x", false, "::1", 1883, "x"},
      {"mqtt://[fe80::1]/x", false, "fe80::1", 1883, "x"},
      {"mqtt://h/Halle Süd/2", false, "h", 1883, "Halle Süd/2"},  // spaces and UTF-8 are levels
      {"mqtt://h:65535/p", false, "h", 65535, "p"},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.text);
    const BrokerUrl url = ParseBrokerUrl(c.text);
    EXPECT_EQ(url.tls, c.tls);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.prefix, c.prefix);
  }
  // Where puts the brackets back, as the port's colon would otherwise run into the address, and it
  // names the port even when the URL left it out.
  EXPECT_EQ(ParseBrokerUrl("mqtt://[::1]:1/x").Where(), "[::1]:1");
  EXPECT_EQ(ParseBrokerUrl("mqtt://h/x").Where(), "h:1883");
}

struct Bad {
  std::string text;
  const char* message;  // a part of what the user reads
};

TEST(BrokerUrl, RefusesWithAMessageThatSaysWhy) {
  // A hex escape swallows every hex digit after it, so in a new case the character following one
  // must not be 0-9 or a-f. The last row is one byte over the limit of 200.
  const Bad cases[] = {
      {"http://h/p", "is not a broker URL: expected mqtt://HOST[:PORT]/PREFIX"},
      {"mqtt:/h/p", "is not a broker URL"},
      {"mqtt:///p", "names no host"},
      {"mqtt://h", "has no topic prefix"},
      {"mqtt://h/", "has no topic prefix"},
      {"mqtt://h:/p", "no port after ':'"},
      {"mqtt://h:0/p", "port '0' is not a number from 1 to 65535"},
      {"mqtt://h:65536/p", "port '65536' is not a number"},
      {"mqtt://h:12x/p", "port '12x' is not a number"},
      {"mqtt://user:secret@h/p", "must not hold a user name or password"},
      {"mqtt://h%20/p", "is not a host name or address"},
      {"mqtt://[::1/p", "'[' without ']'"},
      {"mqtt://[zz]/p", "is not an IPv6 address"},
      {"mqtt://h/farm/+", "holds the MQTT wildcard '+'"},
      {"mqtt://h/farm/#", "holds the MQTT wildcard '#'"},
      {"mqtt://h/farm//hall", "has an empty level"},
      {"mqtt://h//farm", "starts or ends with '/'"},
      {"mqtt://h/farm/", "starts or ends with '/'"},
      {"mqtt://h/$SYS/x", "starts with '$'"},
      {std::string("mqtt://h/fa\x1b[2Jrm"), "holds a control character"},
      {std::string("mqtt://h/fa\x7frm"), "holds a control character"},
      {std::string("mqtt://h/\xff\xfe"), "is not valid UTF-8"},
      {std::string("mqtt://h/\xc0\xaf"), "is not valid UTF-8"},  // an overlong '/'
      {"mqtt://h/" + std::string(201, 'a'), "is longer than 200 bytes"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(Printable(c.text));
    try {
      ParseBrokerUrl(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const BrokerConfigError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
      EXPECT_EQ(what.find("secret"), std::string::npos) << "a password is never echoed";
      // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below
      // 0x20, otherwise they are above 0x7E.
      for (const char ch : what) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "unprintable in " << what;
    }
  }
}

TEST(BrokerUrl, TellsABrokerFromADevicePath) {
  EXPECT_TRUE(IsBrokerUrl("mqtt://h/p"));
  EXPECT_TRUE(IsBrokerUrl("mqtts://h/p"));
  EXPECT_FALSE(IsBrokerUrl("/dev/ttyUSB0"));
  // The scheme name is not enough; the "//" has to follow it.
  EXPECT_FALSE(IsBrokerUrl("mqtt:relative"));
}

}  // namespace
}  // namespace dralvo::broker
