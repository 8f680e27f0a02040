// dralvo-bridge as its users run it: on the simulator's line, publishing to a real
// mosquitto on 127.0.0.1, stopped, killed, its line pulled, its broker stopped.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "broker/alarm_topics.h"
#include "broker/bridge_publisher.h"
#include "broker/test_broker.h"
#include "broker/topics.h"
#include "e2e/process.h"
#include "e2e/serial_pty.h"
#include "protocol/frame.h"
#include "recording/record_line.h"
#include "support/files.h"
#include "support/http.h"
#include "support/links.h"

namespace dralvo::e2e {
namespace {

using namespace std::chrono_literals;
using broker::DecodeFramePayload;
using dralvo::testing::Message;
using dralvo::testing::TestBroker;
using dralvo::testing::TestClient;

std::vector<std::string> Bridge(std::vector<std::string> args) {
  args.insert(args.begin(), DRALVO_BRIDGE_BINARY);
  return args;
}

// The simulator on its own pseudo-terminal; `count` frames, a quarter second apart.
std::unique_ptr<Process> Simulator(int seed, int count = 0) {
  std::vector<std::string> args{DRALVO_SIM_BINARY, "--seed", std::to_string(seed), "--interval",
                                "250"};
  if (count > 0) {
    args.push_back("--count");
    args.push_back(std::to_string(count));
  }
  return std::make_unique<Process>(args);
}

// A line of `text` that holds all of `parts`.
bool HasLine(const std::string& text, std::initializer_list<std::string> parts) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    bool all = true;
    for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) return true;
    start = end + 1;
  }
  return false;
}

// The watcher's newest message says `payload` (none yet: not yet).
auto LastSays(std::string payload) {
  return [payload = std::move(payload)](const std::vector<Message>& m) {
    return !m.empty() && m.back().payload == payload;
  };
}

// The payload of the last message on `topic`; "" for none.
std::string LastPayload(const std::vector<Message>& messages, const std::string& topic) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->topic == topic) return it->payload;
  return "";
}

std::size_t Count(const std::vector<Message>& messages, const std::string& topic) {
  std::size_t n = 0;
  for (const Message& m : messages) n += m.topic == topic;
  return n;
}

TEST(Bridge, CommandLinesItCannotRunAreRefusedWithWhy) {
  TestBroker broker;
  const std::string url = broker.Url("farm/hall1");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{}, 1, "dralvo-bridge: no broker URL"},
      {{"mqtt://127.0.0.1/farm/+"}, 1, "holds the MQTT wildcard '+'"},
      {{"--password", "hunter2", url}, 1, "never taken on the command line"},
      {{"--port", "5", url}, 1, "--port takes 1, 2, 3 or 4"},
      {{"--record", "/nonexistent", "--device", "/dev/null", url},
       2,
       "dralvo-bridge: cannot record into /nonexistent (--record): no such directory\n"},
      {{"--device", "/nonexistent/tty", url},
       2,
       "dralvo-bridge: cannot open /nonexistent/tty: no such device\n"},
      {{"--device", "/dev/null", url},
       2,
       "dralvo-bridge: cannot open /dev/null: not a serial device\n"},
      {{"--device", "/dev/null", "--user", "u", "--password-file", "/nonexistent", url},
       2,
       "cannot read password file '/nonexistent': no such file or directory"},
  };
  for (const auto& c : cases) {
    Process bridge(Bridge(c.args), {{"DRALVO_COM1", std::nullopt}});
    EXPECT_EQ(bridge.WaitExit(), c.status) << c.message;
    EXPECT_NE(bridge.Stderr().find(c.message), std::string::npos) << bridge.Stderr();
    EXPECT_EQ(bridge.Stderr().find("hunter2"), std::string::npos);
    EXPECT_EQ(bridge.Output(), "");
  }
  // A monitor's DRALVO_COM1 naming a broker is no device for the bridge's --port 1.
  Process on_broker(Bridge({url}), {{"DRALVO_COM1", url}});
  EXPECT_EQ(on_broker.WaitExit(), 1);
  EXPECT_NE(on_broker.Stderr().find("DRALVO_COM1 names a broker, not a serial device"),
            std::string::npos)
      << on_broker.Stderr();
  Process help(Bridge({"--help"}));
  EXPECT_EQ(help.WaitExit(), 0);
  EXPECT_TRUE(help.Output().starts_with("Usage: dralvo-bridge")) << help.Output();
}

// The bridge as dralvo-bridge@hall1.service runs it: the command line made from the
// settings file, which DRALVO_BRIDGE_SETTINGS names, and the settings in the environment.
std::unique_ptr<Process> AsTheUnit(const std::string& settings, std::optional<std::string> device,
                                   std::optional<std::string> url,
                                   std::vector<std::string> options = {},
                                   std::vector<std::string> prefix = {}) {
  std::vector<std::string> args = prefix;
  args.insert(args.end(), {DRALVO_BRIDGE_BINARY, "--device", device.value_or("")});
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(url.value_or(""));
  return std::make_unique<Process>(
      args, std::map<std::string, std::optional<std::string>>{{"DRALVO_BRIDGE_SETTINGS", settings},
                                                              {"DEVICE", device},
                                                              {"URL", url},
                                                              {"DRALVO_COM1", std::nullopt}});
}

TEST(Bridge, UnderItsUnitAWrongSettingIsToldByItsNameAndFileWithStatusOne) {
  dralvo::testing::TempDir etc("dralvo-etc");
  const std::string file = etc.path() + "/bridge-hall1.conf";
  std::ofstream(file) << "DEVICE=/dev/ttyUSB0\n";
  const std::string url = "mqtt://127.0.0.1/farm/hall1";
  const struct {
    std::string settings;
    std::optional<std::string> device, url;
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {etc.path() + "/bridge-hal1.conf",
       std::nullopt,
       std::nullopt,
       {},
       "dralvo-bridge: no settings file " + etc.path() +
           "/bridge-hal1.conf: write DEVICE= and "
           "URL= there (see dralvo-bridge(1)); " +
           etc.path() + " holds bridge-hall1.conf\n"},
      {etc.path(),
       "/dev/ttyUSB0",
       url,
       {},
       "dralvo-bridge: the settings file " + etc.path() + " is a directory, not a settings file\n"},
      {file,
       std::nullopt,
       url,
       {},
       "dralvo-bridge: DEVICE is not set in " + file +
           ": give the serial device, such as "
           "DEVICE=/dev/serial/by-id/...\n"},
      {file,
       "/dev/ttyUSB0",
       std::nullopt,
       {},
       "dralvo-bridge: URL is not set in " + file +
           ": give the broker and the topic prefix, "
           "such as URL=mqtt://localhost/farm/hall1\n"},
      {file, "/dev/ttyUSB0", "", {}, "dralvo-bridge: URL is not set in " + file},
      {file,
       "/dev/ttyUSB0",
       "mqtt://127.0.0.1/farm/+",
       {},
       "dralvo-bridge: URL in " + file + ": topic prefix 'farm/+' holds the MQTT wildcard '+'"},
      {file,
       "/dev/ttyUSB0",
       url,
       {"--recrod", "/var/lib/dralvo"},
       "dralvo-bridge: OPTIONS in " + file + ": unknown option '--recrod'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto bridge = AsTheUnit(c.settings, c.device, c.url, c.options);
    EXPECT_EQ(bridge->WaitExit(), 1);
    EXPECT_TRUE(bridge->Stderr().starts_with(c.message)) << bridge->Stderr();
    EXPECT_EQ(bridge->Output(), "");
  }
}

// The unit runs in the group dialout: a device it may not open is told by what keeps the
// service out, not with advice for a user's login.
TEST(Bridge, UnderItsUnitADeviceItMayNotOpenIsToldByItsGroupAndMode) {
  const group* found = ::getgrnam("dialout");
  if (::geteuid() != 0 || found == nullptr) {
    GTEST_SKIP() << "needs root, to run the bridge as another user, and a group dialout";
  }
  const gid_t dialout = found->gr_gid;
  found = ::getgrnam("tty");
  const gid_t tty = found ? found->gr_gid : 5;
  dralvo::testing::TempDir etc("dralvo-etc");
  const std::string file = etc.path() + "/bridge-hall1.conf";
  std::ofstream(file) << "DEVICE=...\n";
  std::filesystem::permissions(etc.path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  SerialPty line;
  const std::string refused = "dralvo-bridge: cannot open " + line.path + ": permission denied: ";
  const std::string udev = "(an udev rule as in 99-dralvo-serial.rules)";
  const struct {
    gid_t group;
    mode_t mode;
    std::string advice;
  } cases[] = {
      {0, 0600,
       "the device's group is root, mode 0600, and the service's groups are dialout: "
       "give the device the group dialout " +
           udev},
      {tty, 0620,
       "the device's group is tty, mode 0620, and the service's groups are dialout: give the "
       "device the group dialout " +
           udev +
           ", or the service the group tty "
           "(SupplementaryGroups= by systemctl edit)"},
      {dialout, 0640,
       "the device's group is dialout, mode 0640, which the group may not read and write: give "
       "it MODE=\"0660\" " +
           udev},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.advice);
    ASSERT_EQ(::chown(line.path.c_str(), 0, c.group), 0);
    ASSERT_EQ(::chmod(line.path.c_str(), c.mode), 0);
    auto bridge = AsTheUnit(file, line.path, "mqtt://127.0.0.1/farm/hall1", {},
                            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                             "--groups=" + std::to_string(dialout), "--"});
    EXPECT_EQ(bridge->WaitExit(), 2);
    EXPECT_EQ(bridge->Stderr(), refused + c.advice + "\n");
  }
}

TEST(Bridge, PublishesAndRecordsEveryFrameAndItsJsonIsTheDecodedFrame) {
  TestBroker broker;
  TestClient watcher(broker);
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/#"));
  auto sim = Simulator(5);
  const std::string device = sim->FirstLine();
  ASSERT_FALSE(device.empty()) << sim->Stderr();
  const std::filesystem::path records = broker.dir() / "records";
  std::filesystem::create_directory(records);
  Process bridge(
      Bridge({"--device", device, "--record", records.string(), broker.Url("farm/hall1")}));

  // Two controller cycles: every channel, the meter, log lines.
  constexpr std::size_t kFrames = 24;
  ASSERT_TRUE(watcher.WaitFor([](auto& m) { return Count(m, "farm/hall1/frame") >= kFrames; }, 30s))
      << bridge.Stderr();
  bridge.Kill(SIGTERM);
  EXPECT_EQ(bridge.WaitExit(), 0) << bridge.Stderr();
  // Its last word, after every frame: only then has the watcher all that was published.
  ASSERT_TRUE(watcher.WaitFor([](auto& m) {
    return LastPayload(m, "farm/hall1/status") == "offline";
  })) << bridge.Stderr();

  std::map<std::int64_t, Frame> by_time;
  std::size_t json = 0, logs = 0, log_frames = 0;
  const std::vector<Message> messages = watcher.Messages();
  for (const Message& m : messages) {
    if (m.topic != "farm/hall1/frame") continue;
    const auto received = DecodeFramePayload(m.payload);
    ASSERT_TRUE(received) << m.payload;
    by_time[received->arrival_ms] = DecodeFrame(received->bytes, received->arrival_ms);
    log_frames += by_time[received->arrival_ms].kind == FrameKind::LogFrame;
  }
  for (const Message& m : messages) {
    const bool channel = m.topic.starts_with("farm/hall1/channel/");
    if (channel || m.topic == "farm/hall1/meter") {
      // The JSON of a frame is the frame decoded: found by its time, compared whole.
      const std::size_t at = m.payload.find("\"time_ms\":");
      ASSERT_NE(at, std::string::npos) << m.payload;
      const std::int64_t time = std::stoll(m.payload.substr(at + 10));
      ASSERT_TRUE(by_time.count(time)) << m.payload;
      EXPECT_EQ(m.payload, broker::DecodedJson(by_time[time], false)) << m.topic;
      if (channel) {
        EXPECT_EQ(m.topic.back() - '0', by_time[time].channel->channel);
      }
      ++json;
    }
    if (m.topic == "farm/hall1/log") ++logs;
  }
  EXPECT_GE(json, kFrames - log_frames);

  // The recording holds the same frames, bytes and times, as the monitor would write them.
  std::map<std::int64_t, std::string> recorded;
  for (const auto& file : std::filesystem::directory_iterator(records)) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      const ParsedLine parsed = ParseRecordLine(line);
      ASSERT_TRUE(parsed.error.empty()) << line;
      if (parsed.frame) recorded[parsed.frame->time_ms] = parsed.frame->bytes;
    }
  }
  ASSERT_EQ(recorded.size(), by_time.size());
  for (const auto& [time, frame] : by_time) EXPECT_EQ(recorded[time], frame.bytes) << time;
  EXPECT_GE(logs, 1u);

  const std::string& notes = bridge.Stderr();
  EXPECT_NE(notes.find("dralvo-bridge: reading " + device + ", publishing to 127.0.0.1:"),
            std::string::npos)
      << notes;
  EXPECT_NE(notes.find("dralvo-bridge: connected to broker 127.0.0.1:"), std::string::npos)
      << notes;
  EXPECT_NE(notes.find("dralvo-bridge: stopped after "), std::string::npos) << notes;
}

TEST(Bridge, ARecordingThatFailsStopsNeitherTheBridgeNorThePublishing) {
  TestBroker broker;
  TestClient watcher(broker);
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/frame"));
  auto sim = Simulator(4);
  const std::filesystem::path records = broker.dir() / "records";
  std::filesystem::create_directory(records);
  Process bridge(Bridge(
      {"--device", sim->FirstLine(), "--record", records.string(), broker.Url("farm/hall1")}));
  ASSERT_TRUE(watcher.WaitFor([](auto& m) { return !m.empty(); }, 10s)) << bridge.Stderr();
  std::filesystem::remove_all(records);
  ASSERT_TRUE(bridge.WaitStderr("dralvo-bridge: Recording stopped")) << bridge.Stderr();
  const std::size_t before = watcher.Messages().size();
  EXPECT_TRUE(watcher.WaitFor([&](auto& m) { return m.size() >= before + 3; }, 10s));
  bridge.Kill(SIGTERM);
  EXPECT_EQ(bridge.WaitExit(), 0) << bridge.Stderr();
}

TEST(Bridge, EachStopSignalEndsItWithOfflinePublishedAndStatusZero) {
  TestBroker broker;
  TestClient watcher(broker);
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/status"));
  auto sim = Simulator(3);
  const std::string device = sim->FirstLine();
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    Process bridge(Bridge({"--device", device, broker.Url("farm/hall1")}));
    ASSERT_TRUE(watcher.WaitFor(LastSays("online")))
        << bridge.Stderr();
    bridge.Kill(signo);
    EXPECT_EQ(bridge.WaitExit(), 0) << bridge.Stderr();
    EXPECT_TRUE(HasLine(bridge.Stderr(), {"dralvo-bridge: stopped after "})) << bridge.Stderr();
    EXPECT_TRUE(watcher.WaitFor(LastSays("offline")));
  }
}

// With a will delay of a few seconds (--will-delay): room for a restart on a busy machine.
TEST(Bridge, KilledItIsOfflineAfterTheWillDelayUnlessStartedAgainWithinIt) {
  constexpr int kWillDelayS = 4;
  const std::string will_delay = std::to_string(kWillDelayS);
  TestBroker broker;
  auto sim = Simulator(6);
  const std::string device = sim->FirstLine();
  TestClient watcher(broker);
  ASSERT_TRUE(watcher.Subscribe("farm/hall2/status"));
  const auto offline = [](auto& m) {
    return std::any_of(m.begin(), m.end(), [](const Message& x) { return x.payload == "offline"; });
  };
  const std::vector<std::string> args = {"--device", device, "--will-delay", will_delay,
                                         broker.Url("farm/hall2")};
  auto bridge = std::make_unique<Process>(Bridge(args));
  ASSERT_TRUE(watcher.WaitFor(LastSays("online"))) << bridge->Stderr();

  // Killed and started again at once, as systemd does after a failure: it takes up its
  // session, and the broker never publishes the will of the one before.
  bridge->Kill(SIGKILL);
  bridge->WaitExit();
  bridge = std::make_unique<Process>(Bridge(args));
  ASSERT_TRUE(bridge->WaitStderr("connected to broker", 30s)) << bridge->Stderr();
  // Nothing to wait for but the will delay: the will would come once it has passed.
  EXPECT_FALSE(watcher.WaitFor(offline, std::chrono::seconds(kWillDelayS + 3))) << broker.Log();

  // Killed for good: "offline" once the will delay has passed.
  bridge->Kill(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(watcher.WaitFor(offline, 60s)) << broker.Log();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  ::testing::Test::RecordProperty("offline_after_kill_ms", static_cast<int>(seconds * 1000));
  std::printf("offline %.1f s after the kill (will delay %d s)\n", seconds, kWillDelayS);
  EXPECT_EQ(watcher.Last("farm/hall2/status")->payload, "offline");
}

// A broker restarted with its persistence: after a crash (SIGKILL) no one sees "offline"
// and the retained status stays "online". A broker stopped as a service (SIGTERM) publishes
// every client's will as it goes, delayed or not (Mosquitto 2.0 does so at its shutdown):
// there the bridge's part is to be "online" again as soon as the broker is back.
TEST(Bridge, ABrokerRestartedIsWaitedOutAndTheStatusIsOnlineAgain) {
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "crash" : "service restart");
    TestBroker broker({.user = {}, .tls = false, .persistence = true});
    auto sim = Simulator(12);
    Process bridge(Bridge({"--device", sim->FirstLine(), broker.Url("farm/hall1")}));
    TestClient watcher(broker);  // a subscriber across the restart
    ASSERT_TRUE(watcher.Subscribe("farm/hall1/status"));
    ASSERT_TRUE(watcher.WaitFor(LastSays("online")))
        << bridge.Stderr();
    // Saved by the broker's autosave (every second): its file is written after "online" came.
    const auto online_seen = std::filesystem::file_time_type::clock::now();
    const std::filesystem::path db = broker.dir() / "mosquitto.db";
    ASSERT_TRUE(dralvo::testing::Eventually(
        [&] {
          std::error_code ignored;
          return std::filesystem::last_write_time(db, ignored) > online_seen;
        },
        10s))
        << "the broker saved nothing to " << db;
    watcher.Clear();

    broker.Stop(signal);
    const auto stopped = std::chrono::steady_clock::now();
    broker.Start();
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(bridge.WaitStderr(" back", 60s)) << bridge.Stderr();
    ASSERT_TRUE(
        watcher.WaitFor(LastSays("online"), 60s))
        << bridge.Stderr();
    const auto online = std::chrono::steady_clock::now();
    TestClient late(broker);
    ASSERT_TRUE(late.Subscribe("farm/hall1/status"));
    ASSERT_TRUE(late.WaitFor([](auto& m) { return !m.empty(); }));
    EXPECT_EQ(late.Last("farm/hall1/status")->payload, "online");

    bool offline = false;
    for (const Message& m : watcher.Messages()) offline = offline || m.payload == "offline";
    if (signal == SIGKILL) {
      EXPECT_FALSE(offline) << broker.Log();
    }
    std::printf("%s: broker down %.2f s; online again %.2f s after it was back%s\n",
                signal == SIGKILL ? "crash" : "service restart",
                std::chrono::duration<double>(back - stopped).count(),
                std::chrono::duration<double>(online - back).count(),
                offline ? "; the broker published the will as it stopped" : "");
  }
}

TEST(Bridge, ALinkThatGoesSilentLosesNoFrameUntold) {
  TestBroker broker;
  dralvo::testing::TestRelay relay(broker.port());
  TestClient watcher(broker);  // straight to the broker: it sees what arrived
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/frame"));
  auto sim = Simulator(11);
  const std::filesystem::path records = broker.dir() / "records";
  std::filesystem::create_directory(records);
  Process bridge(Bridge(
      {"--device", sim->FirstLine(), "--record", records.string(), relay.Url("farm/hall1")}));
  const auto frames = [&] { return Count(watcher.Messages(), "farm/hall1/frame"); };
  ASSERT_TRUE(watcher.WaitFor([](auto& m) { return Count(m, "farm/hall1/frame") >= 8; }, 30s))
      << bridge.Stderr();

  // The network goes without a word while frames keep coming: the bridge hands them to a
  // connection that looks alive until the keep-alive finds it dead, then keeps the newest.
  relay.Stall();
  const auto stalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(bridge.WaitStderr("lost broker", 60s)) << bridge.Stderr();
  std::printf("the dead link noticed after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - stalled).count());
  std::this_thread::sleep_for(2s);  // frames while the link is known dead, too
  relay.Restore();
  ASSERT_TRUE(bridge.WaitStderr(" back: ", 60s)) << bridge.Stderr();
  const std::size_t after = frames();
  ASSERT_TRUE(
      watcher.WaitFor([&](auto& m) { return Count(m, "farm/hall1/frame") >= after + 8; }, 30s))
      << bridge.Stderr();
  bridge.Kill(SIGTERM);
  ASSERT_EQ(bridge.WaitExit(), 0) << bridge.Stderr();

  // What the bridge took, as it recorded it, against what reached the broker.
  std::vector<std::pair<std::int64_t, std::string>> taken, arrived;
  for (const auto& file : std::filesystem::directory_iterator(records)) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      const ParsedLine parsed = ParseRecordLine(line);
      if (parsed.frame) taken.emplace_back(parsed.frame->time_ms, parsed.frame->bytes);
    }
  }
  std::sort(taken.begin(), taken.end());
  for (const Message& m : watcher.Messages()) {
    if (m.topic != "farm/hall1/frame") continue;
    const auto frame = DecodeFramePayload(m.payload);
    ASSERT_TRUE(frame) << m.payload;
    const std::pair item{frame->arrival_ms, frame->bytes};
    // Sent again after the loss, though the broker had it: at least once, never out of turn.
    if (std::find(arrived.begin(), arrived.end(), item) != arrived.end()) continue;
    arrived.push_back(item);
  }
  // In order, each one taken, and every one missing counted as given up.
  std::size_t at = 0;
  for (const auto& item : arrived) {
    while (at < taken.size() && taken[at] != item) ++at;
    ASSERT_LT(at, taken.size()) << "arrived out of order or never taken: " << item.first;
  }
  const std::string& notes = bridge.Stderr();
  const std::size_t stopped = notes.find("stopped after ");
  ASSERT_NE(stopped, std::string::npos) << notes;
  unsigned long count = 0, dropped = 0, unconfirmed = 0;
  ASSERT_EQ(std::sscanf(notes.c_str() + stopped,
                        "stopped after %lu frames (%lu dropped, %lu not confirmed", &count,
                        &dropped, &unconfirmed),
            3)
      << notes;
  EXPECT_EQ(count, taken.size()) << notes;
  EXPECT_EQ(arrived.size() + dropped + unconfirmed, taken.size()) << notes;
  std::printf("%zu frames taken, %zu arrived, %lu dropped, %lu not confirmed\n%s", taken.size(),
              arrived.size(), dropped, unconfirmed, notes.c_str());
}

// A network gone silent to new connections too: each attempt is given up after its own
// timeout, not the kernel's two minutes of retries, and the attempts keep the back-off, so
// that the bridge is back within it once the network heals. The times are printed as
// measured; dralvo-bridge(1) quotes them.
TEST(Bridge, ALinkThatAnswersNoConnectionIsTriedAgainWithinTheBackOff) {
  TestBroker broker;
  dralvo::testing::TestRelay relay(broker.port());
  TestClient watcher(broker);
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/status"));
  auto sim = Simulator(14);
  Process bridge(Bridge({"--device", sim->FirstLine(), relay.Url("farm/hall1")}));
  ASSERT_TRUE(watcher.WaitFor(LastSays("online"), 30s)) << bridge.Stderr();
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
  };

  relay.Blackhole();
  const auto silent = Clock::now();
  ASSERT_TRUE(bridge.WaitStderr("lost broker", 60s)) << bridge.Stderr();
  const double lost = seconds(silent);
  ASSERT_TRUE(watcher.WaitFor(LastSays("offline"), 60s)) << bridge.Stderr();
  const double offline = seconds(silent);
  ASSERT_TRUE(bridge.WaitStderr("no answer to the connection within 5 s; retrying", 60s))
      << bridge.Stderr();
  // Long enough for the back-off to reach its ceiling of 16 s.
  std::this_thread::sleep_for(20s);
  relay.Restore();
  const auto healed = Clock::now();
  ASSERT_TRUE(bridge.WaitStderr(" back", 60s)) << bridge.Stderr();
  const double back = seconds(healed);
  ASSERT_TRUE(watcher.WaitFor(LastSays("online"), 30s)) << bridge.Stderr();
  std::printf(
      "silent link: lost after %.1f s, offline after %.1f s; back %.1f s after it healed "
      "(silent for %.1f s)\n%s",
      lost, offline, back, std::chrono::duration<double>(healed - silent).count(),
      bridge.Stderr().c_str());
  bridge.Kill(SIGTERM);
  EXPECT_EQ(bridge.WaitExit(), 0) << bridge.Stderr();
}

TEST(Bridge, ALostSerialLineIsItsStatusUntilItIsBack) {
  TestBroker broker;
  TestClient watcher(broker);
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/status"));
  const std::filesystem::path link = broker.dir() / "dralvo-hall1";
  auto sim = Simulator(7);
  dralvo::testing::Repoint(link, sim->FirstLine());
  Process bridge(Bridge({"--device", link.string(), broker.Url("farm/hall1")}));
  ASSERT_TRUE(watcher.WaitFor(LastSays("online")))
      << bridge.Stderr();

  // The pseudo-terminal goes, as an adapter pulled out, and its link with it as udev's
  // goes: the bare /dev/pts/N it named is the next pseudo-terminal's, anybody's.
  std::filesystem::remove(link);
  sim.reset();
  ASSERT_TRUE(watcher.WaitFor(LastSays("serial-lost")))
      << bridge.Stderr();
  EXPECT_TRUE(HasLine(bridge.Stderr(), {"dralvo-bridge: ", link.string(), "lost"}))
      << bridge.Stderr();

  sim = Simulator(8);
  dralvo::testing::Repoint(link, sim->FirstLine());
  ASSERT_TRUE(watcher.WaitFor(LastSays("online")))
      << bridge.Stderr();
  EXPECT_TRUE(HasLine(bridge.Stderr(), {"dralvo-bridge: ", link.string(), "back"}))
      << bridge.Stderr();
}

TEST(Bridge, ABrokerStoppedIsWaitedOutThroughFailedRetries) {
  TestBroker broker;
  auto sim = Simulator(9);
  const std::string device = sim->FirstLine();
  Process bridge(Bridge({"--device", device, broker.Url("farm/hall1")}));
  ASSERT_TRUE(bridge.WaitStderr("connected to broker")) << bridge.Stderr();

  broker.Stop();
  const std::string where = "127.0.0.1:" + std::to_string(broker.port());
  EXPECT_TRUE(bridge.WaitStderr("dralvo-bridge: lost broker " + where)) << bridge.Stderr();
  // Back only once a retry has failed: the bridge keeps trying.
  EXPECT_TRUE(bridge.WaitStderr("dralvo-bridge: cannot reach broker " + where, 30s))
      << bridge.Stderr();
  broker.Start();
  EXPECT_TRUE(bridge.WaitStderr(" back: ", 30s)) << bridge.Stderr();

  // The restarted broker kept nothing; the bridge has stored its state again, and frames
  // come as before.
  TestClient late(broker);
  ASSERT_TRUE(late.Subscribe("farm/hall1/#"));
  ASSERT_TRUE(late.WaitFor(
      [](auto& m) {
        return Count(m, "farm/hall1/status") >= 1 && Count(m, "farm/hall1/last/meter") >= 1 &&
               Count(m, "farm/hall1/frame") >= 2;
      },
      10s))
      << "status " << Count(late.Messages(), "farm/hall1/status") << ", last/meter "
      << Count(late.Messages(), "farm/hall1/last/meter") << ", frames "
      << Count(late.Messages(), "farm/hall1/frame") << "\n"
      << bridge.Stderr();
  EXPECT_EQ(late.Last("farm/hall1/status")->payload, "online");
  EXPECT_NE(bridge.Stderr().find("frames sent late, "), std::string::npos) << bridge.Stderr();
  EXPECT_NE(bridge.Stderr().find(" dropped"), std::string::npos) << bridge.Stderr();
}

// GET /metrics from 127.0.0.1:port, the body only.
std::string ScrapeMetrics(int port) {
  return dralvo::testing::HttpBody(dralvo::testing::HttpGet(port, "/metrics"));
}

TEST(Bridge, ServesMetricsAndHomeAssistantDiscovery) {
  TestBroker broker;
  TestClient watcher(broker);
  ASSERT_TRUE(watcher.Subscribe("homeassistant/#"));
  auto sim = Simulator(11);
  Process bridge(Bridge({"--device", sim->FirstLine(), "--metrics", "127.0.0.1:0", "--discovery",
                         broker.Url("farm/hall1")}));
  ASSERT_TRUE(bridge.WaitStderr("serving metrics at http://127.0.0.1:")) << bridge.Stderr();
  const std::string notes = bridge.Stderr();
  const std::size_t at = notes.find("http://127.0.0.1:") + 17;
  const int port = std::stoi(notes.substr(at));
  ASSERT_TRUE(watcher.WaitFor([](auto& m) { return m.size() >= 132; })) << bridge.Stderr();
  std::string text;
  ASSERT_TRUE(dralvo::testing::Eventually(
      [&] {
        text = ScrapeMetrics(port);
        return text.find("dralvo_meter_voltage_volts{prefix=\"farm/hall1\"}") != std::string::npos;
      },
      30s))
      << text << bridge.Stderr();
  EXPECT_NE(text.find("dralvo_serial_up{prefix=\"farm/hall1\"} 1"), std::string::npos) << text;
  EXPECT_NE(text.find("dralvo_broker_up{prefix=\"farm/hall1\"} 1"), std::string::npos) << text;
  EXPECT_TRUE(bridge.WaitStderr("published 132 Home Assistant discovery entities"))
      << bridge.Stderr();
  bridge.Kill(SIGTERM);
  EXPECT_EQ(bridge.WaitExit(), 0) << bridge.Stderr();
}

// An account the broker's rules do not let write the bridge's prefix: every frame is
// answered with a refusal, which is told once a topic with the broker's reason, counted in
// the metrics and the closing line, and discovery says the broker took none of it.
TEST(Bridge, AnAccountThatMayNotWriteItsPrefixIsToldAndItsRefusalsCounted) {
  const dralvo::testing::TempDir rules("dralvo-acl");
  const std::filesystem::path acl = std::filesystem::path(rules.path()) / "farm.acl";
  std::ofstream(acl) << "user hall1\ntopic write farm/other/#\ntopic read farm/#\n";
  TestBroker broker({.user = std::pair{"hall1", "bridge-secret"}, .tls = false},
                    {.more_users = {}, .acl_file = acl});
  auto sim = Simulator(13);
  Process bridge(Bridge({"--device", sim->FirstLine(), "--user", "hall1", "--password-file",
                         broker.WriteFile("pw", "bridge-secret\n").string(), "--metrics",
                         "127.0.0.1:0", "--discovery", broker.Url("farm/hall1")}));
  ASSERT_TRUE(bridge.WaitStderr(
      "dralvo-bridge: broker 127.0.0.1:" + std::to_string(broker.port()) +
          " refused farm/hall1/frame: not authorised (reason 0x87); every frame it refuses is "
          "counted\n",
      30s))
      << bridge.Stderr() << broker.Log();
  ASSERT_TRUE(bridge.WaitStderr(
      "published 0 of 132 Home Assistant discovery entities under homeassistant: the broker "
      "refused 132 (not authorised (reason 0x87))\n"))
      << bridge.Stderr();
  const std::string notes = bridge.Stderr();
  const int port = std::stoi(notes.substr(notes.find("http://127.0.0.1:") + 17));
  std::string text;
  ASSERT_TRUE(dralvo::testing::Eventually(
      [&] {
        text = ScrapeMetrics(port);
        return text.find("dralvo_frames_refused_total{prefix=\"farm/hall1\"} 0\n") ==
                   std::string::npos &&
               text.find("dralvo_frames_refused_total{prefix=\"farm/hall1\"} ") !=
                   std::string::npos;
      },
      30s))
      << text;
  bridge.Kill(SIGTERM);
  ASSERT_EQ(bridge.WaitExit(), 0) << bridge.Stderr();

  // Told once, however many frames were refused; the closing line counts every one.
  const std::string& all = bridge.Stderr();
  std::size_t told = 0;
  for (std::size_t at = all.find(" refused farm/hall1/frame"); at != std::string::npos;
       at = all.find(" refused farm/hall1/frame", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 1u) << all;
  unsigned long frames = 0, dropped = 0, unconfirmed = 0, refused = 0;
  const std::size_t stopped = all.find("stopped after ");
  ASSERT_NE(stopped, std::string::npos) << all;
  ASSERT_EQ(std::sscanf(all.c_str() + stopped,
                        "stopped after %lu frames (%lu dropped, %lu not confirmed by the broker, "
                        "%lu refused)",
                        &frames, &dropped, &unconfirmed, &refused),
            4)
      << all;
  EXPECT_GT(refused, 0u) << all;
  EXPECT_EQ(refused + dropped + unconfirmed, frames) << all;
}

// Home Assistant announces itself on homeassistant/status whatever its discovery prefix:
// a bridge with a discovery prefix of its own sends every configuration again on it.
TEST(Bridge, ADiscoveryPrefixOfItsOwnStillHearsHomeAssistantStart) {
  TestBroker broker;
  TestClient watcher(broker);
  ASSERT_TRUE(watcher.Subscribe("ha2/#"));
  auto sim = Simulator(13);
  Process bridge(Bridge({"--device", sim->FirstLine(), "--discovery", "--discovery-prefix", "ha2",
                         broker.Url("farm/hall1")}));
  const auto configs = [](const std::vector<Message>& m) {
    return std::count_if(m.begin(), m.end(), [](const Message& x) {
      return x.topic.ends_with("/config") && !x.payload.empty();
    });
  };
  ASSERT_TRUE(watcher.WaitFor([&](auto& m) { return configs(m) == 132; })) << bridge.Stderr();
  TestClient home_assistant(broker);
  ASSERT_TRUE(home_assistant.Publish("homeassistant/status", "online", false));
  EXPECT_TRUE(watcher.WaitFor([&](auto& m) { return configs(m) == 2 * 132; }, 30s))
      << configs(watcher.Messages()) << " configurations\n"
      << bridge.Stderr();
  bridge.Kill(SIGTERM);
  EXPECT_EQ(bridge.WaitExit(), 0) << bridge.Stderr();
}

TEST(Bridge, AMetricsAddressItCannotServeEndsItWithStatus2) {
  TestBroker broker;
  auto sim = Simulator(12);
  Process bridge(
      Bridge({"--device", sim->FirstLine(), "--metrics", "localhost:9464", broker.Url("farm/x")}));
  EXPECT_EQ(bridge.WaitExit(), 2) << bridge.Stderr();
  EXPECT_NE(bridge.Stderr().find("dralvo-bridge: cannot serve metrics on 'localhost:9464': give "
                                 "HOST:PORT with an IP address"),
            std::string::npos)
      << bridge.Stderr();
}

}  // namespace
}  // namespace dralvo::e2e
