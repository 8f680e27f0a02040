// Monitors on a broker, as a farm runs them: the simulator's line through dralvo-bridge to
// a real mosquitto on 127.0.0.1, several dralvo on its topics, and one dralvo on the line
// itself to compare them with.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "broker/test_broker.h"
#include "broker/topics.h"
#include "e2e/checks.h"
#include "e2e/harness.h"
#include "e2e/process.h"
#include "e2e/serial_pty.h"
#include "e2e/tee.h"
#include "recording/record_line.h"

namespace dralvo::e2e {
namespace {

using namespace std::chrono_literals;
using dralvo::testing::Message;
using dralvo::testing::TestBroker;
using dralvo::testing::TestClient;

using Line = e2e::SerialPty;

Options OnBroker(const std::string& url,
                 std::map<std::string, std::optional<std::string>> env = {}) {
  Options options;
  options.serial_port = 0;
  options.env = std::move(env);
  options.env["DRALVO_COM1"] = url;
  return options;
}

// Every cell, glyph and colours, but the clock's title (" HH:MM:SS " at the top right).
std::string Screen(const Session& s) {
  std::string text;
  for (int row = 1; row <= 25; ++row) {
    for (int column = 1; column <= 80; ++column) {
      if (row == 1 && column >= 70 && column <= 79) continue;
      const ScreenCell cell = s.Cell(column, row);
      text += cell.glyph + char('a' + PcColour(cell.fg) + 1) + char('a' + PcColour(cell.bg) + 1);
    }
    text += '\n';
  }
  return text;
}

// The values every monitor must show whatever it saw before: each channel's fields and
// the meter's numbers, without what older longer texts may have left behind them.
std::vector<std::string> Values(const Session& s) {
  std::vector<std::string> values;
  const std::regex number("^-?[0-9]+(\\.[0-9]+)?");
  const auto first = [&](int row, int from, int to) {
    std::smatch m;
    const std::string text = s.Text(row, from, to);
    return std::regex_search(text, m, number) ? m.str() : "-";
  };
  for (int row = 3; row <= 15; ++row) {
    if (row == 11 || row == 12) continue;  // the Override section's title and header
    if (row == 3) values.push_back(first(row, 8, 16));
    if (row >= 5) values.push_back(s.Text(row, 8, 12));  // #0 has nothing in row 4
    for (int n = 1; n <= 8; ++n) {
      const int c = 7 * n + 17;
      values.push_back(row <= 4 ? first(row, c, c + 5) : s.Text(row, c, c + 4));
    }
  }
  for (const auto& [row, column] :
       {std::pair{17, 9}, {18, 9}, {17, 30}, {18, 30}, {17, 46}, {18, 46}, {17, 67}}) {
    values.push_back(first(row, column, column + 11));
  }
  return values;
}

bool AllShown(const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    if (v == "-" || v.find_first_not_of(' ') == std::string::npos) return false;
  }
  return true;
}


class MonitorOnABroker : public ::testing::Test {
 protected:
  // The simulator, its bytes onto `lines` (masters of the lines); the caller opens the tee.
  void StartController(std::vector<int> lines) {
    sim_ = std::make_unique<Process>(
        std::vector<std::string>{DRALVO_SIM_BINARY, "--seed", "21", "--interval", "250"});
    const std::string device = sim_->FirstLine();
    ASSERT_FALSE(device.empty()) << sim_->Stderr();
    tee_ = std::make_unique<Tee>(device, std::move(lines));
  }
  void StartBridge(const std::string& device) {
    bridge_ = std::make_unique<Process>(std::vector<std::string>{
        DRALVO_BRIDGE_BINARY, "--device", device, broker_.Url("farm/hall1")});
    ASSERT_TRUE(bridge_->WaitStderr("connected to broker")) << bridge_->Stderr();
  }
  // Until the broker counts `count` subscriptions (its $SYS topics, once a second).
  bool WaitSubscriptions(int count) {
    TestClient sys(broker_);
    sys.Subscribe("$SYS/broker/subscriptions/count");
    return sys.WaitFor(
        [&](const std::vector<Message>& m) {
          return !m.empty() && std::stoi(m.back().payload) >= count;
        },
        15s);
  }

  // The lines outlive the bridge and the tee: a bridge left retrying a closed line's bare
  // /dev/pts/N would take whichever pseudo-terminal is made next.
  Line bridge_line_, direct_line_;
  TestBroker broker_;
  std::unique_ptr<Process> sim_;
  std::unique_ptr<Tee> tee_;
  std::unique_ptr<Process> bridge_;
};

TEST_F(MonitorOnABroker, ThreeScreensShowWhatAMonitorOnTheLineShowsAndALateOneIsComplete) {
  std::vector<std::unique_ptr<Session>> screens;
  for (int i = 0; i < 3; ++i) {
    screens.push_back(std::make_unique<Session>(OnBroker(broker_.Url("farm/hall1"))));
    ASSERT_TRUE(screens.back()->WaitForMainScreen()) << screens.back()->Dump();
  }
  ASSERT_TRUE(WaitSubscriptions(3 * 3)) << broker_.Log();
  Options direct_options;
  direct_options.serial_device = direct_line_.path;
  Session direct(direct_options);
  ASSERT_TRUE(direct.WaitForMainScreen()) << direct.Dump();
  StartBridge(bridge_line_.path);
  StartController({bridge_line_.master, direct_line_.master});
  tee_->Open();

  // Two controller cycles and more, then a moment between frames when all four agree.
  const auto shown = [&] {
    for (auto& s : screens) s->Pump(1ms);
    return AllShown(Values(direct)) && LogHas(direct, "Controller started");
  };
  ASSERT_TRUE(direct.WaitFor(shown, 20s)) << direct.Dump();
  std::this_thread::sleep_for(3s);
  const auto agree = [&] {
    for (auto& s : screens) s->Pump(1ms);
    for (auto& s : screens) {
      if (Screen(*s) != Screen(direct)) return false;
    }
    return true;
  };
  EXPECT_TRUE(direct.WaitFor(agree, 10s))
      << "on the line:\n"
      << direct.Dump() << "on the broker:\n"
      << screens[0]->Dump() << screens[1]->Dump() << screens[2]->Dump();

  // A monitor that starts now has every value at once, from the retained last frames.
  Session late(OnBroker(broker_.Url("farm/hall1")));
  ASSERT_TRUE(late.WaitForMainScreen()) << late.Dump();
  const auto start = std::chrono::steady_clock::now();
  const bool complete = late.WaitFor([&] { return AllShown(Values(late)); }, 5s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(complete) << late.Dump();
  RecordProperty("late_monitor_complete_ms", static_cast<int>(took.count()));
  const auto same_values = [&] {
    screens[0]->Pump(1ms);
    return Values(late) == Values(*screens[0]);
  };
  EXPECT_TRUE(late.WaitFor(same_values, 10s)) << late.Dump() << screens[0]->Dump();

  for (auto& s : screens) {
    s->SendKeys("\x1b");
    EXPECT_EQ(s->WaitExit(), ExitStatus::Code(0)) << s->Dump();
    ExpectTerminalGivenBack(*s);
  }
  late.SendKeys("\x1b");
  EXPECT_EQ(late.WaitExit(), ExitStatus::Code(0)) << late.Dump();
  ExpectTerminalGivenBack(late);
}

TEST_F(MonitorOnABroker, ABrokerStoppedIsANoteAndFramesComeAgain) {
  const std::filesystem::path records = broker_.dir() / "records";
  std::filesystem::create_directory(records);
  Session screen(OnBroker(broker_.Url("farm/hall1"), {{"DRALVO_RECORD", records.string()}}));
  ASSERT_TRUE(screen.WaitForMainScreen()) << screen.Dump();
  StartBridge(bridge_line_.path);
  StartController({bridge_line_.master});
  tee_->Open();
  ASSERT_TRUE(screen.WaitFor([&] { return AllShown(Values(screen)); }, 20s)) << screen.Dump();

  broker_.Stop();
  const std::string where = "127.0.0.1:" + std::to_string(broker_.port());
  EXPECT_TRUE(screen.WaitFor([&] { return LogHas(screen, "Broker lost: " + where); }, 10s))
      << screen.Dump();
  // Away until the bridge's retry has failed too: both wait for it.
  EXPECT_TRUE(bridge_->WaitStderr("cannot reach broker " + where, 30s)) << bridge_->Stderr();
  const auto back_at = std::chrono::system_clock::now();
  broker_.Start();
  EXPECT_TRUE(screen.WaitFor([&] { return LogHas(screen, "Broker back: " + where); }, 30s))
      << screen.Dump();
  EXPECT_TRUE(bridge_->WaitStderr(" back: ", 30s)) << bridge_->Stderr();

  // Frames again: the recording of the monitor on the broker holds ones that came after.
  const auto back_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(back_at.time_since_epoch()).count();
  const auto frames_after = [&] {
    std::size_t count = 0;
    for (const auto& file : std::filesystem::directory_iterator(records)) {
      std::ifstream in(file.path());
      for (std::string line; std::getline(in, line);) {
        const ParsedLine parsed = ParseRecordLine(line);
        count += parsed.frame && parsed.frame->time_ms > back_ms;
      }
    }
    return count >= 3;
  };
  EXPECT_TRUE(screen.WaitFor(frames_after, 20s)) << screen.Dump();
  screen.SendKeys("\x1b");
  EXPECT_EQ(screen.WaitExit(), ExitStatus::Code(0)) << screen.Dump();
  ExpectTerminalGivenBack(screen);
}

TEST(MonitorOnABrokerStart, NoByteOfAMessageActsOnTheTerminal) {
  TestBroker broker;
  Session s(OnBroker(broker.Url("farm/hall1")));
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  TestClient outsider(broker);
  // Until the monitor has subscribed: a retained status it takes quietly.
  ASSERT_TRUE(outsider.Publish("farm/hall1/status", "online", true));
  TestClient sys(broker);
  sys.Subscribe("$SYS/broker/subscriptions/count");
  ASSERT_TRUE(
      sys.WaitFor([](auto& m) { return !m.empty() && std::stoi(m.back().payload) >= 4; }, 15s));
  const std::string hostile =
      "\x1b]0;pwned\x07\x1b[2J\x9b"
      "31mX\r\nY";
  ASSERT_TRUE(outsider.Publish("farm/hall1/frame", broker::EncodeFramePayload(hostile, 1), false));
  ASSERT_TRUE(outsider.Publish("farm/hall1/status", "\x1b[2J", true));
  // A status it shows, taken after those before it: they have been taken too.
  ASSERT_TRUE(outsider.Publish("farm/hall1/status", "serial-lost", true));
  ASSERT_TRUE(s.WaitFor([&] { return LogHas(s, "Bridge: its serial line is lost"); })) << s.Dump();
  // The bytes are cells like any other: drawn as their glyphs (ESC as the arrow), never
  // sent as a sequence. (A bell byte rings the terminal's own bell, as the log window's
  // teletype does for the line's frames too.)
  EXPECT_EQ(s.RawOutput().find("\x1b]0;pwned"), std::string::npos);
  EXPECT_NE(s.RawOutput().find("\u2190]0;pwned"), std::string::npos);
  EXPECT_EQ(s.RawOutput().find('\x9b'), std::string::npos);
  EXPECT_EQ(s.Text(20, 4, 12), "\u2190]0;pwned") << s.Dump();
  EXPECT_EQ(s.Text(25, 1, 18), " F1 Help  ESC Exit") << s.Dump();
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

// The broker's access rules as the package's example has them: the bridge's account writes
// its prefix, a viewer's only reads. What a viewer publishes never reaches a monitor.
TEST(MonitorOnABrokerWithTheExampleAcl, AViewersPublishIsRefusedAndLeavesTheMonitorAlone) {
  TestBroker broker({.user = std::pair{"hall1", "bridge-secret"}, .tls = false},
                    {.more_users = {{"office", "viewer-secret"}},
                     .acl_file = std::filesystem::path(DRALVO_PACKAGING) / "mosquitto-farm.acl"});
  const std::string url = broker.Url("farm/hall1");
  Line line;
  Process bridge({DRALVO_BRIDGE_BINARY, "--device", line.path, "--user", "hall1", "--password-file",
                  broker.WriteFile("bridge", "bridge-secret\n").string(), url});
  ASSERT_TRUE(bridge.WaitStderr("connected to broker")) << bridge.Stderr() << broker.Log();
  Session s(OnBroker(url, {{"DRALVO_MQTT_USER", "office"},
                           {"DRALVO_MQTT_PASSWORD_FILE",
                            broker.WriteFile("viewer", "viewer-secret\n").string()}}));
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  // A log line of the controller through the bridge, once the monitor has subscribed (log
  // lines are not retained: sent again until one shows).
  const auto through_bridge = [&](const std::string& text) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      line.Write(text);
      if (s.WaitFor([&] { return LogHas(s, text); }, 1s)) return true;
    }
    return false;
  };
  ASSERT_TRUE(through_bridge("Before the viewer")) << s.Dump() << bridge.Stderr();

  // The viewer with the broker's own client, as a person would: MQTT 3.1.1 at QoS 0 gets no
  // answer (the broker drops it); MQTT 5 at QoS 1 is told, once the broker has handled it.
  const auto viewer_publishes = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{
        "/usr/bin/env", "mosquitto_pub", "-h", "127.0.0.1",    "-p", std::to_string(broker.port()),
        "-u",           "office",        "-P", "viewer-secret"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto publish = std::make_unique<Process>(argv);
    EXPECT_EQ(publish->WaitExit(), 0) << publish->Stderr();
    return publish;
  };
  viewer_publishes({"-t", "farm/hall1/status", "-m", "offline", "-r"});
  viewer_publishes({"-t", "farm/hall1/frame", "-m", broker::EncodeFramePayload("Intruder", 1)});
  const auto told =
      viewer_publishes({"-V", "5", "-q", "1", "-t", "farm/hall1/status", "-m", "offline", "-r"});
  EXPECT_NE(told->Stderr().find("Not authorized"), std::string::npos) << told->Stderr();

  // Untouched: the retained status is still the bridge's, read by the viewer, and a line
  // the bridge sends after the refusals shows with nothing of the viewer's before it.
  TestClient reader(broker, {.user = std::pair{"office", "viewer-secret"}, .cafile = {}});
  ASSERT_TRUE(reader.Subscribe("farm/hall1/status"));
  ASSERT_TRUE(reader.WaitFor([](auto& m) { return !m.empty(); })) << broker.Log();
  EXPECT_EQ(reader.Messages().front().payload, "online");
  ASSERT_TRUE(through_bridge("After the viewer")) << s.Dump();
  EXPECT_FALSE(LogHas(s, "Bridge offline")) << s.Dump();
  EXPECT_FALSE(LogHas(s, "Intruder")) << s.Dump();
  // The bridge's own account may: its stop is told.
  bridge.Kill(SIGTERM);
  EXPECT_EQ(bridge.WaitExit(), 0) << bridge.Stderr();
  EXPECT_TRUE(s.WaitFor([&] { return LogHas(s, "Bridge offline"); })) << s.Dump();
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

// A crash on the broker's network thread (in the library, or in what it calls back) still
// gives the terminal back: that thread takes no signal of the program's, but its faults.
// Tiered brokers: the farm's broker passes the bridge's topics on to the centre's with a
// Mosquitto bridge, which keeps only max_queued_messages while the link between them is
// down. What it dropped shows on a monitor on the centre's broker as a gap in the bridge's
// frame numbers.
TEST(MonitorOnTieredBrokers, FramesDroppedBetweenTheBrokersAreToldAsLost) {
  TestBroker centre;
  dralvo::testing::TestRelay link(centre.port());
  TestBroker farm({}, {.more_users = {},
                       .acl_file = std::nullopt,
                       .second_listener = nullptr,
                       .more_settings = "max_queued_messages 10\n"
                                        "connection centre\n"
                                        "address 127.0.0.1:" +
                                        std::to_string(link.port()) +
                                        "\n"
                                        "topic farm/# out 1\n"
                                        "cleansession false\n"
                                        "restart_timeout 1\n"});
  TestClient watcher(centre);
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/frame"));
  Process sim({DRALVO_SIM_BINARY, "--seed", "22", "--interval", "250"});
  Process bridge({DRALVO_BRIDGE_BINARY, "--device", sim.FirstLine(), farm.Url("farm/hall1")});
  Session s(OnBroker(centre.Url("farm/hall1")));
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  ASSERT_TRUE(watcher.WaitFor([](auto& m) { return m.size() >= 5; }, 30s))
      << bridge.Stderr() << farm.Log();

  // The link between the brokers down for long enough to fill the farm broker's queue.
  link.Cut();
  std::this_thread::sleep_for(4s);
  link.Restore();
  ASSERT_TRUE(s.WaitFor([&] { return LogHas(s, "frames lost between the bridge and here"); }, 60s))
      << s.Dump() << farm.Log();
  EXPECT_FALSE(LogHas(s, "Broker lost")) << s.Dump();
  std::optional<std::uint64_t> last;
  std::uint64_t lost = 0;
  for (const Message& m : watcher.Messages()) {
    const auto sequence = broker::FramePayloadSequence(m.payload);
    if (sequence && last && *sequence > *last + 1) lost += *sequence - *last - 1;
    if (sequence) last = sequence;
  }
  std::printf("a 4 s cut between the brokers with max_queued_messages 10: %llu frames lost\n",
              static_cast<unsigned long long>(lost));
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

TEST(MonitorOnABrokerStart, ACrashOnTheNetworkThreadGivesTheTerminalBack) {
  TestBroker broker;
  Session s(OnBroker(broker.Url("farm/hall1")));
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  std::vector<pid_t> others;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(s.Pid()) + "/task")) {
    const pid_t tid = std::stoi(task.path().filename().string());
    if (tid != s.Pid()) others.push_back(tid);
  }
  ASSERT_FALSE(others.empty()) << "no network thread";
  // As the kernel delivers a fault: to the one thread that made it (a second fault at once,
  // on another thread, would find the default action back and end the program unsaid).
  ::syscall(SYS_tgkill, s.Pid(), others.front(), SIGSEGV);
  EXPECT_EQ(s.WaitExit(), ExitStatus::Signal(SIGSEGV)) << s.Dump();
  ExpectTerminalGivenBack(s);
  EXPECT_EQ(s.Stderr(), "dralvo: ended by SIGSEGV (invalid memory access)\n");
}

TEST(MonitorOnABrokerStart, ABrokerUrlItCannotUseIsRefusedBeforeTheTerminalIsTaken) {
  Session s(OnBroker("mqtt://127.0.0.1/farm/+"));
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(2)) << s.Dump();
  EXPECT_FALSE(s.EverAltScreen());
  EXPECT_EQ(s.Stderr(),
            "dralvo: DRALVO_COM1: broker URL: topic prefix 'farm/+' holds the MQTT wildcard '+'; "
            "a prefix names topics, it cannot match them\n");
}

}  // namespace
}  // namespace dralvo::e2e
