// The README's broker set-up as a farm's admin follows it, on a mosquitto of the test's
// own: every block marked "<!-- broker-test: ... -->" in README.md, in the README's order,
// as it stands, with only its machine-wide places moved into a temporary folder (/etc/
// mosquitto, the package's examples) and its ports to free ones on 127.0.0.1. Then the
// accounts it made are tried, and its claims about what a viewer may publish.
//
//   write PATH   a configuration file the admin writes: the block is the file
//   run          commands, one a line; "systemctl restart mosquitto" starts the test's broker
//   publish as the viewer   the viewer's publish the README warns of, tried with and
//                           without the access rules
//   bridge to HOST          a bridge's settings to another broker, run between two
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/test_broker.h"
#include "e2e/process.h"

namespace dralvo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using dralvo::testing::Accepts;
using dralvo::testing::FreePort;
using dralvo::testing::TestBroker;
using dralvo::testing::TestClient;

struct Block {
  std::string mark;  // what follows "broker-test: "
  int line = 0;      // of the README, for messages
  std::vector<std::string> lines;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The marked blocks of a Markdown file: the indented code block after each mark, its
// indentation taken off.
std::vector<Block> MarkedBlocks(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::regex mark(R"(^\s*<!-- broker-test: (.+) -->\s*$)");
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, mark)) continue;
    Block block{m[1], static_cast<int>(i + 1), {}};
    std::size_t j = i + 1;
    while (j < lines.size() && lines[j].find_first_not_of(' ') == std::string::npos) ++j;
    const std::size_t indent = j < lines.size() ? lines[j].find_first_not_of(' ') : 0;
    for (; j < lines.size(); ++j) {
      const std::size_t at = lines[j].find_first_not_of(' ');
      if (at != std::string::npos && at < indent) break;
      block.lines.push_back(at == std::string::npos ? "" : lines[j].substr(indent));
    }
    while (!block.lines.empty() && block.lines.back().empty()) block.lines.pop_back();
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

std::string Password(const std::string& account) { return account + "-secret"; }

// A shell command line as the admin types it, its output and status.
struct Ran {
  int status;
  std::string output;
};
Ran Shell(const std::string& line, const std::string& input = "") {
  Process shell({"/bin/bash", "-c", "exec 2>&1; printf '%s' '" + input + "' | " + line});
  const auto status = shell.WaitExit(30s);
  return {status.value_or(-1), shell.Output()};
}

// The farm's broker as the README has the admin set it up, in a folder of the test's own
// that stands for the machine's root.
class FarmMachine {
 public:
  FarmMachine() {
    std::string pattern = (fs::temp_directory_path() / "dralvo-readme-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(root_ / "etc/mosquitto/conf.d");
    fs::create_directories(root_ / "run/conf.d");
    // Run as root, the broker becomes the user mosquitto, as the Debian service does: the
    // folders must let it in, and the files it reads must be readable to it.
    for (const fs::path& dir :
         {root_, root_ / "etc", root_ / "etc/mosquitto", root_ / "etc/mosquitto/conf.d",
          root_ / "run", root_ / "run/conf.d"})
      ::chmod(dir.c_str(), 0755);
    // The page where the package puts it, inside the test's folder: the build's own may lie
    // in a folder the user mosquitto cannot enter (a clone in /root).
    fs::create_directories(root_ / "usr/share/dralvo");
    fs::copy(DRALVO_WEB_DIR, web_dir(), fs::copy_options::recursive);
    for (const fs::path& dir : {root_ / "usr", root_ / "usr/share", root_ / "usr/share/dralvo"})
      ::chmod(dir.c_str(), 0755);
    fs::permissions(web_dir(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
    for (const auto& file : fs::directory_iterator(web_dir()))
      fs::permissions(file.path(), fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::others_read);
  }
  fs::path web_dir() const { return root_ / "usr/share/dralvo/web"; }
  ~FarmMachine() {
    broker_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A path of the README's, in the test's folder; the package's examples in the source tree.
  std::string Place(std::string text) const {
    text = Replace(std::move(text), "/usr/share/doc/dralvo/examples/",
                   std::string(DRALVO_PACKAGING) + "/");
    return Replace(std::move(text), "/etc/mosquitto/", (root_ / "etc/mosquitto").string() + "/");
  }

  // Starts the broker as the service does (its main settings as Debian's, with the admin's
  // conf.d), or starts it again; true once it takes connections. Each conf.d file is
  // taken as the admin wrote it, with its paths and ports moved into the test's.
  // `leave_out`: a setting's line left out of every file.
  bool Restart(const std::string& leave_out = "") {
    broker_.reset();
    fs::remove_all(root_ / "run/conf.d");
    fs::create_directories(root_ / "run/conf.d");
    ::chmod((root_ / "run/conf.d").c_str(), 0755);
    for (const auto& entry : fs::directory_iterator(root_ / "etc/mosquitto/conf.d")) {
      std::istringstream in(ReadFile(entry.path()));
      std::ofstream out(root_ / "run/conf.d" / entry.path().filename());
      for (std::string line; std::getline(in, line);) {
        if (!leave_out.empty() && line.starts_with(leave_out)) continue;
        if (line == "listener 1883") line = "listener " + std::to_string(port_) + " 127.0.0.1";
        line = Replace(line, "listener 8080 ", "listener " + std::to_string(web_port_) + " ");
        line = Replace(line, "http_dir /usr/share/dralvo/web", "http_dir " + web_dir().string());
        out << Place(line) << "\n";
      }
    }
    std::ofstream(root_ / "run/mosquitto.conf")
        << "persistence false\nlog_dest stderr\nconnection_messages true\n"
        << "include_dir " << (root_ / "run/conf.d").string() << "\n";
    broker_ = std::make_unique<Process>(
        std::vector<std::string>{DRALVO_MOSQUITTO, "-c", (root_ / "run/mosquitto.conf").string()});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (broker_->WaitExit(0ms)) return false;
      if (Accepts(port_)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool Running() { return broker_ && !broker_->WaitExit(0ms); }
  std::string Log() { return broker_ ? broker_->Stderr() : "(no broker started)"; }

  int port() const { return port_; }
  int web_port() const { return web_port_; }

  // A client's command line, as the README has it, pointed at the test's broker.
  std::string Client(std::string line) const {
    return Replace(std::move(line), "-h localhost", "-h 127.0.0.1 -p " + std::to_string(port_));
  }
  // The first message `account` reads on `topic` (retained), or the client's error.
  Ran Read(const std::string& account, const std::string& password, const std::string& topic) {
    return Shell("mosquitto_sub -h 127.0.0.1 -p " + std::to_string(port_) + " -u " + account +
                 " -P " + password + " -t " + topic + " -C 1 -W 10");
  }
  Ran Write(const std::string& account, const std::string& topic, const std::string& payload) {
    return Shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port_) + " -u " + account +
                 " -P " + Password(account) + " -q 1 -r -t " + topic + " -m " + payload);
  }

 private:
  fs::path root_;
  int port_ = FreePort();
  int web_port_ = FreePort();
  std::unique_ptr<Process> broker_;
};

// What the access example names as its accounts.
std::vector<std::string> AclAccounts() {
  std::vector<std::string> accounts;
  std::istringstream in(ReadFile(fs::path(DRALVO_PACKAGING) / "mosquitto-farm.acl"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("user ")) accounts.push_back(line.substr(5));
  return accounts;
}

std::string Text(const Block& block) {
  std::string text;
  for (const std::string& line : block.lines) text += line + "\n";
  return text;
}

TEST(ReadmeBroker, TheFarmsBrokerStepsRunInOrderAndEveryAccountWorks) {
  const std::vector<Block> blocks = MarkedBlocks(fs::path(DRALVO_SOURCE_DIR) / "README.md");
  FarmMachine farm;
  const Block* viewer_publish = nullptr;
  bool wrote_config = false;
  int restarts = 0;
  for (const Block& block : blocks) {
    SCOPED_TRACE("README.md:" + std::to_string(block.line) + " (" + block.mark + ")");
    if (block.mark.starts_with("write ")) {
      const fs::path file = farm.Place(block.mark.substr(6));
      ASSERT_TRUE(fs::exists(file.parent_path())) << file;
      std::ofstream(file) << Text(block);
      // The access example repeats these settings in its own words: the same lines.
      const std::string acl = ReadFile(fs::path(DRALVO_PACKAGING) / "mosquitto-farm.acl");
      for (const std::string& line : block.lines)
        if (!line.starts_with("#")) {
          EXPECT_NE(acl.find("#   " + line + "\n"), std::string::npos) << line;
        }
      wrote_config = true;
    } else if (block.mark == "run") {
      for (std::string line : block.lines) {
        SCOPED_TRACE(line);
        if (line.empty()) continue;
        if (line.starts_with("sudo ")) line = line.substr(5);
        if (line == "systemctl restart mosquitto") {
          ASSERT_TRUE(farm.Restart()) << farm.Log();
          ++restarts;
        } else if (line.starts_with("ss ")) {
          // The broker binds its websockets listener after the plain one it was waited for.
          const std::string where = "127.0.0.1:" + std::to_string(farm.web_port());
          Ran ss{-1, ""};
          EXPECT_TRUE(dralvo::testing::Eventually([&] {
            ss = Shell(Replace(line, ":8080", ":" + std::to_string(farm.web_port())));
            return ss.status == 0 && ss.output.find(where) != std::string::npos;
          })) << ss.status
              << " " << ss.output;
        } else if (line.starts_with("chown ") && ::geteuid() != 0) {
          continue;  // only root may give a file away; the broker then runs as this user
        } else {
          // mosquitto_passwd asks for the account's password twice.
          std::smatch m;
          std::string input;
          if (std::regex_search(line, m, std::regex(R"(mosquitto_passwd [^#]* (\w+)\s*(#.*)?$)")))
            input = Password(m[1]) + "\n" + Password(m[1]) + "\n";
          const Ran ran = Shell(farm.Place(line), input);
          ASSERT_EQ(ran.status, 0) << ran.output;
        }
      }
    } else if (block.mark == "publish as the viewer") {
      ASSERT_EQ(block.lines.size(), 1u);
      viewer_publish = &block;
    }
  }
  ASSERT_TRUE(wrote_config);
  ASSERT_GE(restarts, 1);
  ASSERT_TRUE(farm.Running()) << farm.Log();

  // Every account of the access example, each with the password it was given: the bridge
  // publishes its status, and every account reads it; a wrong password is refused.
  ASSERT_EQ(farm.Write("hall1", "farm/hall1/status", "online").status, 0) << farm.Log();
  for (const std::string& account : AclAccounts()) {
    SCOPED_TRACE(account);
    const Ran read = farm.Read(account, Password(account), "farm/hall1/status");
    EXPECT_EQ(read.status, 0) << read.output << farm.Log();
    EXPECT_EQ(read.output, "online\n");
    EXPECT_NE(farm.Read(account, "wrong", "farm/hall1/status").status, 0);
  }

  // The viewer's publish: dropped with the access rules, taken without them.
  ASSERT_NE(viewer_publish, nullptr);
  const std::string publish =
      Replace(farm.Client(viewer_publish->lines[0]), "-P PASSWORD", "-P " + Password("office"));
  ASSERT_EQ(Shell(publish).status, 0);
  EXPECT_EQ(farm.Read("office", Password("office"), "farm/hall1/status").output, "online\n");
  ASSERT_TRUE(farm.Restart("acl_file ")) << farm.Log();
  ASSERT_EQ(farm.Write("hall1", "farm/hall1/status", "online").status, 0) << farm.Log();
  ASSERT_EQ(Shell(publish).status, 0);
  EXPECT_EQ(farm.Read("office", Password("office"), "farm/hall1/status").output, "offline\n");
}

// A hall's broker with the README's bridge settings passes the hall's frames to the centre.
TEST(ReadmeBroker, TheBridgeBetweenTwoBrokersPassesTheHallsTopicsOn) {
  std::vector<Block> blocks = MarkedBlocks(fs::path(DRALVO_SOURCE_DIR) / "README.md");
  std::erase_if(blocks, [](const Block& b) { return !b.mark.starts_with("bridge to "); });
  ASSERT_EQ(blocks.size(), 1u);
  const std::string centre_host = blocks[0].mark.substr(10);
  TestBroker centre;
  TestClient watcher(centre);
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/#"));

  std::string pattern = (fs::temp_directory_path() / "dralvo-readme-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const int port = FreePort();
  {
    std::ofstream config(dir / "hall.conf");
    config << "listener " << port << " 127.0.0.1\nallow_anonymous true\nlog_dest stderr\n";
    if (::geteuid() == 0) config << "user root\n";
    config << Replace(Text(blocks[0]), centre_host + ":1883",
                      "127.0.0.1:" + std::to_string(centre.port()));
  }
  {
    Process hall({DRALVO_MOSQUITTO, "-c", (dir / "hall.conf").string()});
    ASSERT_TRUE(dralvo::testing::Eventually([&] { return Accepts(port); }, 20s)) << hall.Stderr();
    // Published again until the bridge, connecting on its own time, has passed one on.
    EXPECT_TRUE(dralvo::testing::Eventually(
        [&] {
          Shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) +
                " -q 1 -t farm/hall1/frame -m through");
          return watcher.WaitFor([](auto& m) { return !m.empty(); }, 500ms);
        },
        30s))
        << hall.Stderr();
    EXPECT_EQ(watcher.Messages().front().payload, "through");
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace dralvo::e2e
