/*
 * Checks how broker credentials get from environment variables and files into a BrokerAuth, and
 * how bad settings are refused. The fixture gives each test a temporary directory of its own, and
 * File writes a file there and returns the path that the settings carry.
 * AuthSettingsFromEnvironment yields those settings, LoadAuth reads what they point to, and a
 * refusal arrives as a BrokerConfigError.
 */
#include "broker/broker_auth.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "broker/broker_url.h"

namespace dralvo::broker {
namespace {

class BrokerAuthTest : public ::testing::Test {
 protected:
  BrokerAuthTest() {
    // mkdtemp writes the chosen name over the six X's, so it needs a writable string and not a
    // literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "dralvo-auth-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~BrokerAuthTest() override { std::filesystem::remove_all(dir_); }
  std::string File(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the path is returned; binary mode keeps the line ends as given.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  std::filesystem::path dir_;
};

TEST_F(BrokerAuthTest, ThePasswordIsTheFilesFirstLine) {
  EXPECT_EQ(ReadPasswordFile(File("a", "s3cret\n")), "s3cret");
  EXPECT_EQ(ReadPasswordFile(File("b", "s3cret\r\nignored\n")), "s3cret");
  EXPECT_EQ(ReadPasswordFile(File("c", "no line end")), "no line end");
  EXPECT_EQ(ReadPasswordFile(File("d", " spaces kept \n")), " spaces kept ");
  EXPECT_EQ(ReadPasswordFile(File("e", "")), "");
}

TEST_F(BrokerAuthTest, FailuresNameTheFileNeverItsContents) {
  const std::string big = File("big", std::string(5000, 'x'));
  const std::string fifo = (dir_ / "fifo").string();
  // Opening a FIFO for reading blocks until a writer comes, and none does here, so a loader that
  // opened it plainly would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    BrokerAuthSettings settings;
    bool tls;
    std::string message;
  } cases[] = {
      {{"u", (dir_ / "missing").string(), {}}, false, "cannot read password file"},
      {{"u", dir_.string(), {}}, false, "is a directory, not a file"},
      {{"u", fifo, {}}, false, "is a FIFO, not a file"},  // never waited on
      {{"u", "/dev/zero", {}}, false, "is a character device, not a file"},
      {{{}, {}, fifo}, true, "CA file '" + fifo + "' is a FIFO, not a file"},
      {{"u", big, {}}, false, "is too long to be one"},
      {{{}, File("p", "s3cret\n"), {}}, false, "needs a user name too"},
      {{{}, {}, File("ca", "x")}, false, "a CA file is for mqtts:// only"},
      {{{}, {}, (dir_ / "nope.pem").string()}, true, "cannot read CA file"},
  };
  for (const auto& c : cases) {
    try {
      LoadAuth(c.settings, c.tls);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const BrokerConfigError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
      EXPECT_EQ(what.find("s3cret"), std::string::npos) << what;
      EXPECT_EQ(what.find("xxxx"), std::string::npos) << what;
    }
  }
}

TEST_F(BrokerAuthTest, SettingsComeFromTheEnvironment) {
  ::setenv(kUserVariable, "grower", 1);
  ::setenv(kPasswordFileVariable, File("pw", "s3cret\n").c_str(), 1);
  ::setenv(kCaFileVariable, "", 1);  // empty is unset
  const BrokerAuthSettings settings = AuthSettingsFromEnvironment();
  ::unsetenv(kUserVariable);
  ::unsetenv(kPasswordFileVariable);
  ::unsetenv(kCaFileVariable);
  // Without TLS a CA file is refused, so this call succeeding also shows that the empty variable
  // counted as unset.
  const BrokerAuth auth = LoadAuth(settings, false);
  EXPECT_EQ(auth.user, "grower");
  EXPECT_EQ(auth.password, "s3cret");
  EXPECT_FALSE(auth.cafile);
}

}  // namespace
}  // namespace dralvo::broker
