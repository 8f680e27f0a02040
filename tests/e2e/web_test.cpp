// The browser page as a farm runs it: the simulator's line to dralvo-bridge and to a dralvo
// of its own, a real mosquitto with the package's example websockets listener serving the
// page (packaging/mosquitto-web.conf) and its access rules (mosquitto-farm.acl), and headless
// Chromium reading the page with the viewer's account.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/test_broker.h"
#include "broker/topics.h"
#include "e2e/browser.h"
#include "e2e/checks.h"
#include "e2e/harness.h"
#include "e2e/process.h"
#include "e2e/serial_pty.h"
#include "e2e/tee.h"
#include "protocol/catalogue.h"
#include "screens/layout.h"
#include "screens/main_screen.h"
#include "screens/screen_encoding.h"
#include "support/hex.h"
#include "support/http.h"

namespace dralvo::e2e {
namespace {

using namespace std::chrono_literals;
using dralvo::testing::HttpBody;
using dralvo::testing::HttpGet;
using dralvo::testing::Message;
using dralvo::testing::TestBroker;
using dralvo::testing::TestClient;
using dralvo::testing::Bytes;
using nlohmann::json;

const std::filesystem::path kScreenshots = DRALVO_SCREENSHOTS;

// packaging/mosquitto-web.conf as the tests' broker runs it: on a free port, serving the
// build's copy of the page. Its comments left out, every other line as it stands.
std::string ExampleListener(int port) {
  std::ifstream in(std::filesystem::path(DRALVO_PACKAGING) / "mosquitto-web.conf");
  const std::string listener = "listener 8080";
  const std::string http_dir = "http_dir /usr/share/dralvo/web";
  const char* measured = std::getenv("DRALVO_MEASURE_WEB_DIR");
  std::string settings;
  int replaced = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with(listener + " ")) {
      line = "listener " + std::to_string(port) + line.substr(listener.size());
      ++replaced;
    } else if (line == http_dir) {
      line = std::string("http_dir ") + (measured ? measured : DRALVO_WEB_DIR);
      ++replaced;
    }
    settings += line + "\n";
  }
  if (replaced != 2) {
    throw std::runtime_error("mosquitto-web.conf lacks 'listener 8080 ADDRESS' or '" + http_dir +
                             "'");
  }
  return settings;
}

TestBroker::Access FarmAccess() {
  // The subscriptions logged: which topics the page asks for is part of what it costs.
  return {.more_users = {{"web", "viewer-secret"}, {"homeassistant", "ha-secret"}},
          .acl_file = std::filesystem::path(DRALVO_PACKAGING) / "mosquitto-farm.acl",
          .second_listener = ExampleListener,
          .more_settings = "log_type subscribe\nlog_type unsubscribe\n"};
}

// The local addresses listening on TCP port `port`, as ss shows them ("127.0.0.1:8080").
std::vector<std::string> ListeningOn(int port) {
  Process ss({"/usr/bin/env", "ss", "-H", "-l", "-t", "-n", "sport = :" + std::to_string(port)});
  if (ss.WaitExit() != 0) {
    throw std::runtime_error("ss (iproute2, which scripts/setup installs) failed: " + ss.Stderr());
  }
  std::vector<std::string> addresses;
  std::istringstream lines(ss.Output());
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string state, receive_queue, send_queue, local;
    if (fields >> state >> receive_queue >> send_queue >> local) addresses.push_back(local);
  }
  return addresses;
}

TEST(WebListener, TheExampleBindsOnlyTheAddressItNamesAndServesThePage) {
  TestBroker broker({.user = std::pair{"hall1", "bridge-secret"}, .tls = false}, FarmAccess());
  const int port = broker.second_port();
  EXPECT_EQ(ListeningOn(port), std::vector<std::string>{"127.0.0.1:" + std::to_string(port)})
      << broker.Log();
  EXPECT_NE(HttpBody(HttpGet(port, "/")).find("<script src=\"dralvo.js\""), std::string::npos);
  EXPECT_NE(HttpGet(port, "/mqtt.min.js").find(" 200 "), std::string::npos)
      << "mqtt.js is not beside the page: run scripts/setup (npm ci in web/), then cmake";
  // Only the page's folder is served.
  EXPECT_EQ(HttpGet(port, "/../mosquitto.conf").find(" 200 "), std::string::npos);
}

// The PC's sixteen colours as the page paints them, to read its cells back.
int PcColourOfCss(const std::string& css) {
  static constexpr std::array<std::array<int, 3>, 16> kRgb = {{
      {0, 0, 0}, {0, 0, 170}, {0, 170, 0}, {0, 170, 170},
      {170, 0, 0}, {170, 0, 170}, {170, 85, 0}, {170, 170, 170},
      {85, 85, 85}, {85, 85, 255}, {85, 255, 85}, {85, 255, 255},
      {255, 85, 85}, {255, 85, 255}, {255, 255, 85}, {255, 255, 255},
  }};
  std::smatch m;
  const std::regex rgb(R"(rgba?\((\d+), (\d+), (\d+)(, [\d.]+)?\))");
  if (!std::regex_match(css, m, rgb)) return -2;
  for (int i = 0; i < 16; ++i) {
    const auto& c = kRgb[static_cast<std::size_t>(i)];
    if (std::stoi(m[1]) == c[0] && std::stoi(m[2]) == c[1] && std::stoi(m[3]) == c[2]) return i;
  }
  return -2;
}

// The page's screen as the emulator's cells: each cell's glyph and the colours the browser
// paints it in (ANSI indexes, as libvterm gives them).
Snapshot PageScreen(Browser& browser) {
  const json rows = browser.Evaluate(R"((() =>
      [...document.querySelectorAll('#screen .row')].map((row) => [...row.children].map((cell) => {
        const style = getComputedStyle(cell);
        return [cell.textContent, style.color, style.backgroundColor];
      })))())");
  Snapshot shot;
  for (int row = 1; row <= 25; ++row) {
    for (int column = 1; column <= 80; ++column) {
      ScreenCell cell;
      if (row - 1 < static_cast<int>(rows.size()) &&
          column - 1 < static_cast<int>(rows[row - 1].size())) {
        const json& c = rows[row - 1][column - 1];
        cell.glyph = c[0].get<std::string>();
        cell.fg = PcColour(PcColourOfCss(c[1].get<std::string>()));
        cell.bg = PcColour(PcColourOfCss(c[2].get<std::string>()));
      } else {
        cell.glyph = "(none)";
      }
      shot.cells.push_back(cell);
    }
  }
  return shot;
}

std::string Dump(const Snapshot& shot) {
  std::string text;
  for (int row = 1; row <= 25; ++row) {
    for (int column = 1; column <= 80; ++column) text += shot.At(column, row).glyph;
    text += "\n";
  }
  return text;
}

// Every channel's temperature and the meter's values are on the monitor's screen.
bool EveryValueShown(const Session& s) {
  for (int n = 0; n <= kLastRoom; ++n) {
    const int c = layout::ChannelColumn(n);
    if (s.Text(layout::kTemperatureRow, c, c) == " ") return false;
    if (n > 0 && s.Text(layout::kHumidityRow, c, c) == " ") return false;
  }
  if (s.Text(17, 9, 9) == " " || s.Text(17, 67, 67) == " ") return false;
  // And the controller's first line in the log window.
  for (int row = layout::kLogWindow.y1; row <= layout::kLogWindow.y2; ++row) {
    if (s.Row(row).find("Controller started") != std::string::npos) return true;
  }
  return false;
}

// What a card must show for each field, read off the monitor's screen: the number before
// the unit, a flag's 0 or 1, a mode's letter, and an override beside its output.
std::map<std::string, std::string> CardFromScreen(const Session& s, int slot) {
  const auto number = [&](int column, int row) {
    const std::string text = s.Text(row, column, column + 11);
    return text.substr(0, text.find(' '));
  };
  const auto flag = [&](int column, int row, const char* zero, const char* one) {
    const std::string text = s.Text(row, column, column);
    return std::string(text == "0" ? zero : text == "1" ? one : "?");
  };
  const auto output = [&](int column, int row, int override_row) {
    const std::string state = flag(column, row, "off", "on");
    const std::string forced = s.Text(override_row, column, column + 4);
    if (forced.starts_with("on")) return state + " forced on";
    if (forced.starts_with("off")) return state + " forced off";
    return state;
  };
  std::map<std::string, std::string> card;
  if (slot == kChannels) {
    card["voltage_v"] = number(9, 17) + " V";
    card["current_a"] = number(9, 18) + " A";
    card["power_factor"] = number(30, 17);
    card["active_power_w"] = number(30, 18) + " W";
    card["reactive_power_var"] = number(46, 17) + " VAr";
    card["apparent_power_va"] = number(46, 18) + " VA";
    card["flow_l_min"] = number(67, 17) + " l/min";
    return card;
  }
  const int c = layout::ChannelColumn(slot);
  card["temperature_c"] = number(c, layout::kTemperatureRow) + " °C";
  const char* outputs[] = {"lamp", "ventilator", "heater"};
  if (slot == 0) {
    card["breaker"] = flag(c, layout::kExternalFlagRows[0], "ok", "error");
    card["low_pressure"] = flag(c, layout::kExternalFlagRows[1], "ok", "error");
    card["high_pressure"] = flag(c, layout::kExternalFlagRows[2], "ok", "error");
    outputs[0] = "tube1", outputs[1] = "tube2", outputs[2] = "tube3";
  } else {
    card["humidity_pct"] = number(c, layout::kHumidityRow).substr(0, 2) + " %";
    const std::string om = s.Text(layout::kOperationModeRow, c, c);
    card["operation_mode"] = om == "H" ? "hyphae" : om == "M" ? "mushroom" : "?";
    const std::string cm = s.Text(layout::kControlModeRow, c, c);
    card["control_mode"] = cm == "A" ? "auto" : cm == "M" ? "manual" : "?";
    card["breaker"] = flag(c, layout::kRoomBreakerRow, "ok", "error");
  }
  for (int i = 0; i < 3; ++i) {
    card[outputs[i]] = output(c, layout::kOutputRows[i], layout::kOverrideRows[i]);
  }
  return card;
}

struct Card {
  bool stale = false;
  bool visible = false;
  std::map<std::string, std::string> values;  // a value and, after a blank, its override
  std::vector<std::string> alarms;            // the fields shown as alarms
};

std::vector<Card> PageCards(Browser& browser) {
  const json cards = browser.Evaluate(R"((() =>
      [...document.querySelectorAll('#cards [data-slot]')].map((card) => ({
        stale: card.classList.contains('stale'),
        visible: card.offsetParent !== null && card.getBoundingClientRect().width > 0,
        values: Object.fromEntries([...card.querySelectorAll('[data-field]')].map((v) =>
            [v.dataset.field, (v.textContent + ' ' + v.nextElementSibling.textContent).trim()])),
        alarms: [...card.querySelectorAll('.alarm [data-field]')].map((v) => v.dataset.field),
      })))())");
  std::vector<Card> out;
  for (const json& c : cards) {
    out.push_back({c.at("stale").get<bool>(), c.at("visible").get<bool>(),
                   c.at("values").get<std::map<std::string, std::string>>(),
                   c.at("alarms").get<std::vector<std::string>>()});
  }
  return out;
}

// The viewer's account typed into the page's form, as a person would.
constexpr const char* kLogIn = R"((() => {
    document.getElementById('user').value = 'web';
    document.getElementById('password').value = 'viewer-secret';
    document.getElementById('login').requestSubmit();
  })())";

// Polls `condition` until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string StatusBadge(Browser& browser) {
  return browser.Evaluate("document.getElementById('status').textContent").get<std::string>();
}

class WebPage : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<std::string> chromium = Browser::Find();
    if (!chromium) {
      GTEST_SKIP() << "no chromium on PATH nor in DRALVO_CHROMIUM: the browser page's test "
                      "needs Debian's chromium package (scripts/setup installs it)";
    }
    browser_ = std::make_unique<Browser>(*chromium);
  }

  // A settings file for the monitor and the bridge alike.
  std::string WriteSettings(const std::string& text) {
    return broker_.WriteFile("dralvo.conf", text).string();
  }
  // A dralvo on its own line, with `settings`.
  Options OnTheLine(const std::string& settings) {
    Options options;
    options.serial_device = direct_line_.path;
    options.env["DRALVO_CONFIG"] = settings;
    return options;
  }
  // The bridge on its line as the broker's account hall1, with `settings`.
  Process StartBridge(const std::string& settings) {
    return Process({DRALVO_BRIDGE_BINARY, "--device", bridge_line_.path, "--config", settings,
                    "--user", "hall1", "--password-file",
                    broker_.WriteFile("bridge", "bridge-secret\n").string(),
                    broker_.Url("farm/hall1")});
  }
  // The page loaded and the viewer's account given, once it asks.
  void OpenPage(const std::string& address) {
    browser_->SetViewport(1280, 800);
    browser_->Navigate(address);
    ASSERT_TRUE(browser_->WaitFor("!document.getElementById('login').hidden", 15s))
        << browser_->Log();
    browser_->Evaluate(kLogIn);
  }
  std::string Site() const { return "http://127.0.0.1:" + std::to_string(broker_.second_port()); }

  // The lines outlive the programs on them: a bridge left retrying a closed pseudo-terminal
  // could take the next one made.
  SerialPty bridge_line_, direct_line_;
  TestBroker broker_{{.user = std::pair{"hall1", "bridge-secret"}, .tls = false}, FarmAccess()};
  std::unique_ptr<Browser> browser_;
};

TEST_F(WebPage, ShowsTheMonitorsScreenAndEveryRoomAndTheBridgeGoingOffline) {
  Browser& page = *browser_;
  // Limits no room keeps: every room's temperature is an alarm, on both screens alike.
  const std::string settings =
      WriteSettings("[hyphae]\ntemperature = [10, 12]\n[mushroom]\ntemperature = [10, 12]\n");
  Session direct(OnTheLine(settings));
  ASSERT_TRUE(direct.WaitForMainScreen()) << direct.Dump();
  Process bridge = StartBridge(settings);
  ASSERT_TRUE(bridge.WaitStderr("connected to broker")) << bridge.Stderr() << broker_.Log();
  Process sim({DRALVO_SIM_BINARY, "--seed", "21", "--interval", "250"});
  const std::string device = sim.FirstLine();
  ASSERT_FALSE(device.empty()) << sim.Stderr();
  Tee tee(device, {bridge_line_.master, direct_line_.master});
  tee.Open();

  // The broker takes no anonymous client: the page asks for the viewer's account.
  const std::string site = Site();
  OpenPage(site + "/?prefix=farm/hall1");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(page.WaitFor("document.getElementById('status').textContent === 'online'", 15s))
      << StatusBadge(page) << "\n" << page.Log() << broker_.Log();

  // Once every value is on the monitor's screen, the controller holds still (between two of
  // its frames, or in one the silence ends): the page's screen must come to the same cells.
  ASSERT_TRUE(direct.WaitFor([&] { return EveryValueShown(direct); }, 30s)) << direct.Dump();
  sim.Kill(SIGSTOP);
  Snapshot shown;
  const auto same = [&] {
    direct.Pump(1ms);
    shown = PageScreen(page);
    return Differences(shown, TakeSnapshot(direct), Compare::kAsShown).empty();
  };
  EXPECT_TRUE(direct.WaitFor(same, 15s))
      << Differences(shown, TakeSnapshot(direct), Compare::kAsShown) << "on the line:\n"
      << direct.Dump() << "in the page:\n"
      << Dump(shown) << page.Log();
  // The page's own clock in the title's digits.
  std::string clock;
  for (int column = 71; column <= 78; ++column) clock += shown.At(column, 1).glyph;
  EXPECT_TRUE(std::regex_match(clock, std::regex("\\d\\d:\\d\\d:\\d\\d"))) << clock;
  // Every room's temperature in the alarm form (red behind it), as on the monitor.
  for (int n = 1; n <= kLastRoom; ++n) {
    EXPECT_EQ(PcColour(shown.At(layout::RoomColumn(n), layout::kTemperatureRow).bg), 4) << n;
  }
  page.Screenshot(kScreenshots / "desktop-screen.png");

  // The pointer over a label: both tell what it means in the status bar.
  direct.MouseMove(layout::kRoomLabelColumn, layout::kTemperatureRow);
  const json box = page.Evaluate(
      "(() => { const r = document.querySelectorAll('#screen .row')[" +
      std::to_string(layout::kTemperatureRow - 1) + "].children[" +
      std::to_string(layout::kRoomLabelColumn - 1) +
      "].getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  page.MouseMove(box[0].get<double>(), box[1].get<double>());
  const auto same_hint = [&] {
    direct.Pump(1ms);
    shown = PageScreen(page);
    return direct.Row(25).find("temperature") != std::string::npos &&
           Differences(shown, TakeSnapshot(direct), Compare::kAsShown, 25, 25).empty();
  };
  EXPECT_TRUE(direct.WaitFor(same_hint, 10s))
      << Differences(shown, TakeSnapshot(direct), Compare::kAsShown, 25, 25) << direct.Row(25);

  // On a phone: the rooms, every value as the monitor shows it, readable at 390 px.
  page.SetViewport(390, 844, true);
  ASSERT_TRUE(page.WaitFor("document.body.dataset.view === 'rooms'")) << page.Log();
  std::vector<Card> cards = PageCards(page);
  ASSERT_EQ(cards.size(), static_cast<std::size_t>(kChannels + 1));
  for (int slot = 0; slot <= kChannels; ++slot) {
    SCOPED_TRACE(slot == kChannels ? "meter" : "channel " + std::to_string(slot));
    const Card& card = cards[static_cast<std::size_t>(slot)];
    EXPECT_TRUE(card.visible);
    EXPECT_FALSE(card.stale);
    for (const auto& [field, text] : CardFromScreen(direct, slot)) {
      EXPECT_EQ(card.values.count(field) ? card.values.at(field) : "(none)", text) << field;
    }
    if (slot >= 1 && slot <= kLastRoom) {
      EXPECT_EQ(card.alarms, std::vector<std::string>{"temperature_c"});
    }
  }
  EXPECT_EQ(page.Evaluate("document.querySelectorAll('#alarm-list li').length"), kLastRoom);
  EXPECT_TRUE(page.Evaluate("document.querySelector('#alarm-list li:last-child .what').textContent")
                  .get<std::string>()
                  .ends_with(" °C above 12 °C"));
  EXPECT_LE(page.Evaluate("document.documentElement.scrollWidth").get<int>(), 390)
      << "wider than the phone";
  page.Screenshot(kScreenshots / "phone-rooms.png");
  page.Evaluate("location.hash = '#screen'");
  ASSERT_TRUE(page.WaitFor("document.body.dataset.view === 'screen'"));
  // Too wide for the phone at a legible size: it scrolls in its frame, the page does not.
  EXPECT_LE(page.Evaluate("document.documentElement.scrollWidth").get<int>(), 390)
      << "the screen makes the page wider than the phone";
  page.Screenshot(kScreenshots / "phone-screen.png");

  // The viewer's account reads and never writes: the broker refuses its publish (MQTT 5 at
  // QoS 1 is told so), and the bridge's status stands.
  const json refused = page.Evaluate(R"(new Promise((resolve) => {
      const c = mqtt.connect('ws://' + location.host + '/mqtt', {username: 'web',
          password: 'viewer-secret', protocolVersion: 5, reconnectPeriod: 0});
      c.on('connect', () => c.publish('farm/hall1/status', 'offline', {qos: 1, retain: true},
          (error) => { resolve(error ? 'refused ' + error.code : 'taken'); c.end(true); }));
      c.on('error', (error) => resolve('error ' + error.message));
    }))");
  EXPECT_EQ(refused, "refused 135") << page.Log();
  TestClient reader(broker_, {.user = std::pair{"web", "viewer-secret"}, .cafile = {}});
  ASSERT_TRUE(reader.Subscribe("farm/hall1/status"));
  ASSERT_TRUE(reader.WaitFor([](const auto& m) { return !m.empty(); })) << broker_.Log();
  EXPECT_EQ(reader.Messages().front().payload, "online");
  EXPECT_EQ(StatusBadge(page), "online");

  // The bridge stops: the page says so within seconds, and every value is stale.
  page.Evaluate("location.hash = ''");
  page.SetViewport(1280, 800);
  sim.Kill(SIGCONT);
  const auto stopped_at = std::chrono::steady_clock::now();
  bridge.Kill(SIGTERM);
  EXPECT_EQ(bridge.WaitExit(), 0) << bridge.Stderr();
  EXPECT_TRUE(page.WaitFor("document.getElementById('status').textContent === 'offline'", 10s))
      << StatusBadge(page);
  RecordProperty("offline_shown_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - stopped_at)
                                      .count()));
  for (const Card& card : PageCards(page)) EXPECT_TRUE(card.stale);
  EXPECT_NE(page.Evaluate("document.getElementById('note').textContent").get<std::string>(),
            "");
  page.Screenshot(kScreenshots / "desktop-offline.png");
  page.SetViewport(390, 844, true);
  ASSERT_TRUE(page.WaitFor("document.body.dataset.view === 'rooms'"));
  page.Screenshot(kScreenshots / "phone-offline.png");

  // Without a prefix the page lists the controllers on the broker, each with its status.
  OpenPage(site + "/");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(page.WaitFor("document.querySelectorAll('#hall-list li').length === 1", 15s))
      << page.Log();
  EXPECT_EQ(page.Evaluate("document.querySelector('#hall-list li').textContent"),
            "farm/hall1 offline");
  EXPECT_EQ(page.Evaluate("document.querySelector('#hall-list a').getAttribute('href')"),
            "?prefix=farm%2Fhall1");

  // Nothing came from anywhere else, and nothing of the account is kept by the page.
  for (const std::string& url : page.Requests()) {
    EXPECT_TRUE(url.starts_with(site + "/") ||
                url.starts_with("ws://127.0.0.1:" + std::to_string(broker_.second_port()) + "/") ||
                url.starts_with("blob:" + site + "/"))
        << url;
  }
  EXPECT_GE(page.Requests().size(), 4u) << "the page, its style, its script, mqtt.js";
  EXPECT_EQ(page.Evaluate("localStorage.length + sessionStorage.length + document.cookie.length"),
            0);
}

// A value without a new frame for longer than the settings allow: the page's screen turns
// it stale as the monitor's does, and the card says so. The frames come from the test,
// written on both lines at once.
TEST_F(WebPage, AStaleValueLooksTheSameInThePageAsOnTheMonitor) {
  Browser& page = *browser_;
  const std::string settings = WriteSettings("stale_after = 2\n");
  Session direct(OnTheLine(settings));
  ASSERT_TRUE(direct.WaitForMainScreen()) << direct.Dump();
  Process bridge = StartBridge(settings);
  ASSERT_TRUE(bridge.WaitStderr("connected to broker")) << bridge.Stderr() << broker_.Log();
  OpenPage(Site() + "/?prefix=farm/hall1");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(page.WaitFor("document.getElementById('status').textContent === 'online'", 15s))
      << page.Log();

  // The ventilator forced on, the heater forced off.
  const std::string room3 = Bytes({'C', 'H', 3, 21, 88, 0, 1, 0, 0, 0, 1, 3, 2});
  bridge_line_.Write(room3);
  direct_line_.Write(room3);
  const int column = layout::RoomColumn(3);
  const auto stale_on_the_monitor = [&] {
    return direct.Text(layout::kTemperatureRow, column, column + 1) == "21" &&
           PcColour(direct.Cell(column, layout::kTemperatureRow).bg) == 0;
  };
  ASSERT_TRUE(direct.WaitFor(stale_on_the_monitor, 15s)) << direct.Dump();
  Snapshot shown;
  const auto same = [&] {
    direct.Pump(1ms);
    shown = PageScreen(page);
    return Differences(shown, TakeSnapshot(direct), Compare::kAsShown).empty();
  };
  EXPECT_TRUE(direct.WaitFor(same, 15s))
      << Differences(shown, TakeSnapshot(direct), Compare::kAsShown) << direct.Dump()
      << Dump(shown);
  EXPECT_EQ(PcColour(shown.At(column, layout::kTemperatureRow).fg), 15);
  EXPECT_EQ(PcColour(shown.At(column, layout::kTemperatureRow).bg), 0);
  EXPECT_TRUE(page.WaitFor("document.querySelector('[data-slot=\"3\"]').classList.contains("
                           "'stale')"));
  EXPECT_NE(page.Evaluate("document.querySelector('[data-slot=\"3\"] .age').textContent")
                .get<std::string>()
                .find("stale"),
            std::string::npos);
  // The card tells every value as the monitor does, a forced output as forced (once the
  // room's JSON is there: its age says stale).
  ASSERT_TRUE(page.WaitFor(
      "document.querySelector('[data-slot=\"3\"] .age').textContent.includes('stale')"));
  const Card card = PageCards(page)[3];
  EXPECT_EQ(card.values.at("ventilator"), "on forced on");
  EXPECT_EQ(card.values.at("heater"), "off forced off");
  for (const auto& [field, text] : CardFromScreen(direct, 3)) {
    EXPECT_EQ(card.values.count(field) ? card.values.at(field) : "(none)", text) << field;
  }
}

// What the broker brings is shown as text, whatever it holds: markup in the screen's rows
// stays glyphs, control characters and bidirectional overrides become U+FFFD, a value of the
// wrong type is no value, an alarm kind that names an object's member is only a word, a
// malformed screen is ignored.
TEST_F(WebPage, WhatTheBrokerSendsStaysTextAndALostLineMakesTheValuesStale) {
  Browser& page = *browser_;
  TestClient bridge(broker_, {.user = std::pair{"hall1", "bridge-secret"}, .cafile = {}});
  json screen = {{"schema", 1},     {"time_ms", 1},  {"columns", 80},
                 {"rows", 25},      {"text", {}},    {"colours", json::array()},
                 {"hints", {{3, 5, 3, "<b>hint</b>"}}}};
  const std::string markup = "<img src=x onerror=\"document.title='owned'\"><script>1</script>";
  const std::string override = "\xE2\x80\xAE";  // U+202E, three bytes for one cell
  const std::string controls = "\x1B[2J\n" + override + "x";
  for (int row = 1; row <= 25; ++row) {
    std::string text = row == 2 ? markup : row == 3 ? controls : "";
    text.resize(row == 3 ? 82 : 80, row == 1 ? '=' : ' ');
    screen["text"].push_back(text);
    screen["colours"].push_back({0x1F, 80});
  }
  ASSERT_TRUE(bridge.Publish("farm/hall1/screen", screen.dump(), true));
  ASSERT_TRUE(bridge.Publish("farm/hall1/channel/3",
                             R"({"schema":1,"channel":3,"temperature_c":"<i>31</i>"})", true));
  ASSERT_TRUE(bridge.Publish("farm/hall1/status", "<b>online</b>", true));
  ASSERT_TRUE(bridge.Publish("farm/hall1/alarms", R"([{"kind":"constructor","channel":3}])", true));

  // A wrong password is refused and asked again; the right one is taken.
  page.SetViewport(1280, 800);
  page.Navigate(Site() + "/?prefix=farm/hall1");
  ASSERT_TRUE(page.WaitFor("!document.getElementById('login').hidden", 15s)) << page.Log();
  page.Evaluate(R"((() => {
      document.getElementById('user').value = 'web';
      document.getElementById('password').value = 'wrong';
      document.getElementById('login').requestSubmit();
    })())");
  ASSERT_TRUE(page.WaitFor("!document.getElementById('login').hidden && "
                           "document.getElementById('login-why').textContent.includes('not take')",
                           15s))
      << page.Log();
  EXPECT_EQ(page.Evaluate("document.getElementById('password').value"), "");
  page.Evaluate(kLogIn);
  const auto row_text = [](int row) {
    return "[...(document.querySelectorAll('#screen .row')[" + std::to_string(row - 1) +
           "]?.children ?? [])].map((c) => c.textContent).join('')";
  };
  const std::string row2 = row_text(2);
  ASSERT_TRUE(page.WaitFor(row2 + ".startsWith('<img src=x')", 15s)) << page.Log();
  EXPECT_EQ(page.Evaluate("document.querySelectorAll('#screen img, #screen script, #cards i, "
                          "#status b').length"),
            0);
  EXPECT_NE(page.Evaluate("document.title").get<std::string>(), "owned");
  EXPECT_EQ(page.Evaluate("document.querySelector('[data-slot=\"3\"] [data-field=temperature_c]')"
                          ".textContent"),
            "?");
  EXPECT_EQ(StatusBadge(page), "no word from the bridge");
  EXPECT_EQ(page.Evaluate(row_text(3) + ".slice(0, 7)"), "\xEF\xBF\xBD[2J\xEF\xBF\xBD\xEF\xBF\xBDx");
  ASSERT_TRUE(page.WaitFor("document.getElementById('alarm-list').textContent !== ''", 10s));
  EXPECT_EQ(page.Evaluate("document.querySelector('#alarm-list .what').textContent"),
            "Room 3: constructor");

  // A screen whose row is a cell short is not a screen: the one before stays.
  screen["text"][0] = std::string(79, '#');
  ASSERT_TRUE(bridge.Publish("farm/hall1/screen", screen.dump(), true));
  ASSERT_TRUE(bridge.Publish("farm/hall1/channel/4", R"({"schema":1,"channel":4})", true));
  ASSERT_TRUE(page.WaitFor(
      "!document.querySelector('[data-slot=\"4\"]').classList.contains('unheard')", 10s));
  EXPECT_EQ(page.Evaluate(row_text(1)), std::string(80, '='));

  // A bridge that lost its line: said so, and its values are stale.
  ASSERT_TRUE(bridge.Publish("farm/hall1/status", "serial-lost", true));
  EXPECT_TRUE(page.WaitFor("document.getElementById('status').textContent === 'serial-lost'"))
      << StatusBadge(page);
  EXPECT_EQ(page.Evaluate("document.querySelector('[data-slot=\"4\"]').classList.contains('stale')"),
            true);
  EXPECT_NE(page.Evaluate("document.getElementById('note').textContent").get<std::string>().find(
                "serial line"),
            std::string::npos);
}

// The bridge's numbers on its frames: the page tells a gap once, as the frames it lost,
// and a bridge started again (its numbers from 1) is no loss.
TEST_F(WebPage, AGapInTheBridgesNumbersIsToldAsTheFramesLost) {
  Browser& page = *browser_;
  TestClient bridge(broker_, {.user = std::pair{"hall1", "bridge-secret"}, .cafile = {}});
  ASSERT_TRUE(bridge.Publish("farm/hall1/status", "online", true));
  OpenPage(Site() + "/?prefix=farm/hall1");
  ASSERT_TRUE(page.WaitFor("document.getElementById('status').textContent === 'online'", 15s))
      << page.Log();
  const std::string lost = "document.getElementById('lost').textContent";
  std::int64_t ms = 1000;
  const auto frames = [&](std::initializer_list<int> sequences) {
    for (const int sequence : sequences) {
      ASSERT_TRUE(bridge.Publish(
          "farm/hall1/frame",
          broker::EncodeFramePayload("line", ms++, static_cast<std::uint64_t>(sequence)), false));
    }
  };
  frames({1, 2, 15});
  ASSERT_TRUE(
      page.WaitFor(lost + ".startsWith('12 frames lost between the bridge and here at ')", 10s))
      << page.Evaluate(lost);
  EXPECT_EQ(page.Evaluate("document.getElementById('lost').hidden"), false);
  frames({16, 1, 2, 4});  // started again, then one lost
  ASSERT_TRUE(page.WaitFor(lost + ".startsWith('1 frame lost')", 10s)) << page.Evaluate(lost);
  EXPECT_TRUE(page.Evaluate(lost).get<std::string>().ends_with(" (13 since the page opened)."))
      << page.Evaluate(lost);
}

// What the page says must be so: each test below shows one thing it once got wrong.
class TruthfulPage : public WebPage {
 protected:
  // The bridge, fed by the simulator, and a dralvo on the broker as the page's account
  // reads it: what a monitor shows there is what the page must show.
  void StartFarm() {
    bridge_ = std::make_unique<Process>(StartBridgeArgs(bridge_line_.path));
    ASSERT_TRUE(bridge_->WaitStderr("connected to broker")) << bridge_->Stderr() << broker_.Log();
    sim_ = std::make_unique<Process>(
        std::vector<std::string>{DRALVO_SIM_BINARY, "--seed", "21", "--interval", "250"});
    const std::string device = sim_->FirstLine();
    ASSERT_FALSE(device.empty()) << sim_->Stderr();
    tee_ = std::make_unique<Tee>(device, std::vector<int>{bridge_line_.master});
    tee_->Open();
    Options on_broker;
    on_broker.serial_port = 0;
    on_broker.env["DRALVO_COM1"] = broker_.Url("farm/hall1");
    on_broker.env["DRALVO_MQTT_USER"] = "web";
    on_broker.env["DRALVO_MQTT_PASSWORD_FILE"] =
        broker_.WriteFile("viewer", "viewer-secret\n").string();
    monitor_ = std::make_unique<Session>(on_broker);
    ASSERT_TRUE(monitor_->WaitForMainScreen()) << monitor_->Dump();
    OpenPage(Site() + "/?prefix=farm/hall1");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(
        browser_->WaitFor("document.getElementById('status').textContent === 'online'", 15s))
        << StatusBadge(*browser_) << browser_->Log();
    ASSERT_TRUE(monitor_->WaitFor([&] { return EveryValueShown(*monitor_); }, 30s))
        << monitor_->Dump();
    // The controller holds still, so both come to the same values.
    sim_->Kill(SIGSTOP);
  }
  std::vector<std::string> StartBridgeArgs(const std::string& device) {
    return {DRALVO_BRIDGE_BINARY,
            "--device",
            device,
            "--user",
            "hall1",
            "--password-file",
            broker_.WriteFile("bridge", "bridge-secret\n").string(),
            broker_.Url("farm/hall1")};
  }
  // The page's cells and the monitor's agree on rows `from` to `to`, once they settle.
  bool SameRows(int from, int to, Snapshot& shown) {
    return monitor_->WaitFor(
        [&] {
          monitor_->Pump(1ms);
          shown = PageScreen(*browser_);
          return Differences(shown, TakeSnapshot(*monitor_), Compare::kAsShown, from, to).empty();
        },
        15s);
  }
  // The middle of the page's cell (`column`, `row`), in CSS pixels.
  std::pair<double, double> CellCentre(int column, int row) {
    const json box = browser_->Evaluate(
        "(() => { const r = document.querySelectorAll('#screen .row')[" + std::to_string(row - 1) +
        "].children[" + std::to_string(column - 1) +
        "].getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
    return {box[0].get<double>(), box[1].get<double>()};
  }

  std::unique_ptr<Process> bridge_, sim_;
  std::unique_ptr<Tee> tee_;
  std::unique_ptr<Session> monitor_;
};

TEST_F(TruthfulPage, AValuesHintTellsWhenItsFrameCameAsOnTheMonitor) {
  StartFarm();
  if (HasFatalFailure()) return;
  const int column = layout::RoomColumn(3);
  monitor_->MouseMove(column, layout::kTemperatureRow);
  const auto [x, y] = CellCentre(column, layout::kTemperatureRow);
  browser_->MouseMove(x, y);
  Snapshot shown;
  const bool same = SameRows(layout::kStatusBarRow, layout::kStatusBarRow, shown);
  EXPECT_TRUE(same) << Differences(shown, TakeSnapshot(*monitor_), Compare::kAsShown, 25, 25)
                    << monitor_->Row(25);
  EXPECT_TRUE(std::regex_search(monitor_->Row(25), std::regex(", \\d\\d:\\d\\d:\\d\\d ")))
      << monitor_->Row(25);
}

TEST_F(TruthfulPage, WithTheBridgeOfflineEveryValueIsStaleAsOnAMonitorOnTheBroker) {
  StartFarm();
  if (HasFatalFailure()) return;
  bridge_->Kill(SIGTERM);
  EXPECT_EQ(bridge_->WaitExit(), 0) << bridge_->Stderr();
  ASSERT_TRUE(browser_->WaitFor("document.getElementById('status').textContent === 'offline'"));
  const int column = layout::RoomColumn(3);
  ASSERT_TRUE(monitor_->WaitFor(
      [&] { return PcColour(monitor_->Cell(column, layout::kTemperatureRow).bg) == 0; }, 15s))
      << monitor_->Dump();
  // Every section but the log window, whose notes are each program's own.
  Snapshot shown;
  EXPECT_TRUE(SameRows(2, layout::kLogWindow.y1 - 1, shown))
      << Differences(shown, TakeSnapshot(*monitor_), Compare::kAsShown, 2,
                     layout::kLogWindow.y1 - 1)
      << monitor_->Dump() << Dump(shown);
}

// A restarted bridge starts from the last frames it left: no screen of it is blank, though
// no new frame comes.
TEST_F(TruthfulPage, ABridgeStartedAgainKeepsTheLastScreen) {
  StartFarm();
  if (HasFatalFailure()) return;
  bridge_->Kill(SIGTERM);
  EXPECT_EQ(bridge_->WaitExit(), 0) << bridge_->Stderr();
  TestClient watcher(broker_, {.user = std::pair{"web", "viewer-secret"}, .cafile = {}});
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/screen"));
  ASSERT_TRUE(watcher.WaitFor([](const auto& m) { return !m.empty(); })) << broker_.Log();
  watcher.Clear();
  bridge_ = std::make_unique<Process>(StartBridgeArgs(bridge_line_.path));
  ASSERT_TRUE(bridge_->WaitStderr("connected to broker")) << bridge_->Stderr();
  ASSERT_TRUE(watcher.WaitFor([](const auto& m) { return !m.empty(); })) << bridge_->Stderr();
  const json screen = json::parse(watcher.Messages().front().payload);
  const std::string row = screen["text"][layout::kTemperatureRow - 1].get<std::string>();
  // Its cells, one code point each.
  std::vector<std::string> glyphs;
  for (std::size_t i = 0; i < row.size();) {
    const auto b = static_cast<unsigned char>(row[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    glyphs.push_back(row.substr(i, n));
    i += n;
  }
  ASSERT_EQ(glyphs.size(), 80u) << row;
  for (int n = 1; n <= kLastRoom; ++n) {
    EXPECT_NE(glyphs[static_cast<std::size_t>(layout::RoomColumn(n) - 1)], " ")
        << "room " << n << " blank in " << row;
  }
  // And the page keeps it.
  EXPECT_TRUE(browser_->WaitFor("document.getElementById('status').textContent === 'online'"));
  Snapshot shown;
  EXPECT_TRUE(SameRows(2, layout::kLogWindow.y1 - 1, shown)) << Differences(
      shown, TakeSnapshot(*monitor_), Compare::kAsShown, 2, layout::kLogWindow.y1 - 1);
}

// A second bridge on the prefix of one online leaves it alone; two that meet all the same
// (the first's status said offline when the second looked) both say so, and so does the page.
TEST_F(TruthfulPage, TwoBridgesOnOnePrefixAreToldNotTakenInTurns) {
  Process first(StartBridgeArgs(bridge_line_.path));
  ASSERT_TRUE(first.WaitStderr("connected to broker")) << first.Stderr() << broker_.Log();
  OpenPage(Site() + "/?prefix=farm/hall1");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(browser_->WaitFor("document.getElementById('status').textContent === 'online'", 15s))
      << browser_->Log();
  Process second(StartBridgeArgs(direct_line_.path));
  EXPECT_EQ(second.WaitExit(), 3) << second.Stderr();
  EXPECT_NE(second.Stderr().find("holds farm/hall1"), std::string::npos) << second.Stderr();
  EXPECT_EQ(first.Stderr().find("lost broker"), std::string::npos) << first.Stderr();
  EXPECT_EQ(browser_->Evaluate("document.getElementById('shared').hidden"), true);

  TestClient hand(broker_, {.user = std::pair{"hall1", "bridge-secret"}, .cafile = {}});
  ASSERT_TRUE(hand.Publish("farm/hall1/status", "offline", true));
  Process third(StartBridgeArgs(direct_line_.path));
  const std::string told = "publishes under farm/hall1 too";
  EXPECT_TRUE(first.WaitStderr(told, 20s)) << first.Stderr();
  EXPECT_TRUE(third.WaitStderr(told, 20s)) << third.Stderr();
  EXPECT_TRUE(browser_->WaitFor("!document.getElementById('shared').hidden", 15s));
  EXPECT_NE(browser_->Evaluate("document.getElementById('shared').textContent")
                .get<std::string>()
                .find("Two bridges publish under farm/hall1"),
            std::string::npos);
  third.Kill(SIGTERM);
  third.WaitExit();
}

// A network that dies without a word: the page says so within seconds, not after a
// minute.
TEST_F(TruthfulPage, ASilentlyDeadNetworkIsToldWithinSeconds) {
  TestClient hand(broker_, {.user = std::pair{"hall1", "bridge-secret"}, .cafile = {}});
  ASSERT_TRUE(hand.Publish("farm/hall1/status", "online", true));
  dralvo::testing::TestRelay relay(broker_.second_port());
  OpenPage("http://127.0.0.1:" + std::to_string(relay.port()) + "/?prefix=farm/hall1");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(browser_->WaitFor("document.getElementById('status').textContent === 'online'", 15s))
      << browser_->Log();
  relay.Stall();
  // The page pings every 5 s and gives up when the answer does not come: about 10 s.
  EXPECT_TRUE(browser_->WaitFor("document.getElementById('status').textContent !== 'online'", 30s))
      << StatusBadge(*browser_);
}

// Only bridges are controllers: another device's status, and Home Assistant's, are not.
TEST_F(TruthfulPage, TheListHoldsOnlyDralvoBridges) {
  TestBroker open_broker({.user = std::pair{"hall1", "bridge-secret"}, .tls = false},
                         {.more_users = {{"web", "viewer-secret"}},
                          .acl_file = std::nullopt,
                          .second_listener = ExampleListener});
  TestClient others(open_broker, {.user = std::pair{"hall1", "bridge-secret"}, .cafile = {}});
  ASSERT_TRUE(others.Publish("greenhouse-esp32/status", "online", true));
  ASSERT_TRUE(others.Publish("homeassistant/status", "online", true));
  Process bridge({DRALVO_BRIDGE_BINARY, "--device", bridge_line_.path, "--user", "hall1",
                  "--password-file", open_broker.WriteFile("bridge", "bridge-secret\n").string(),
                  open_broker.Url("farm/hall1")});
  ASSERT_TRUE(bridge.WaitStderr("connected to broker")) << bridge.Stderr();
  OpenPage("http://127.0.0.1:" + std::to_string(open_broker.second_port()) + "/");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(browser_->WaitFor("document.querySelectorAll('#hall-list li').length > 0", 15s));
  // What came after the bridge's description has come too: the others' retained statuses.
  ASSERT_TRUE(
      browser_->WaitFor("document.querySelector('#hall-list li').textContent === "
                        "'farm/hall1 online'"));
  EXPECT_EQ(browser_->Evaluate(
                "[...document.querySelectorAll('#hall-list li')].map((l) => l.textContent)"),
            json::array({"farm/hall1 online"}));
}

// An account the broker lets in but not read the prefix: said so, not "no word" forever.
TEST_F(TruthfulPage, AnAccountThatMayNotReadThePrefixIsToldSo) {
  TestBroker guarded({.user = std::pair{"hall1", "bridge-secret"}, .tls = false},
                     {.more_users = {{"web", "viewer-secret"}, {"guest", "guest-secret"}},
                      .acl_file = std::filesystem::path(DRALVO_PACKAGING) / "mosquitto-farm.acl",
                      .second_listener = ExampleListener});
  browser_->SetViewport(1280, 800);
  browser_->Navigate("http://127.0.0.1:" + std::to_string(guarded.second_port()) +
                     "/?prefix=farm/hall1");
  ASSERT_TRUE(browser_->WaitFor("!document.getElementById('login').hidden", 15s));
  browser_->Evaluate(R"((() => {
      document.getElementById('user').value = 'guest';
      document.getElementById('password').value = 'guest-secret';
      document.getElementById('login').requestSubmit();
    })())");
  EXPECT_TRUE(browser_->WaitFor(
      "document.getElementById('status').textContent === 'nothing readable'", 20s))
      << StatusBadge(*browser_) << guarded.Log();
  EXPECT_NE(browser_->Evaluate("document.getElementById('problem').textContent")
                .get<std::string>()
                .find("may not read farm/hall1"),
            std::string::npos);
}

// From the list to a controller and back: the account is asked once.
TEST_F(TruthfulPage, TheAccountIsAskedOnceWhileThePageIsOpen) {
  Process bridge(StartBridgeArgs(bridge_line_.path));
  ASSERT_TRUE(bridge.WaitStderr("connected to broker")) << bridge.Stderr();
  OpenPage(Site() + "/");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(browser_->WaitFor("document.querySelectorAll('#hall-list a').length === 1", 15s));
  browser_->Evaluate("document.querySelector('#hall-list a').click()");
  EXPECT_TRUE(browser_->WaitFor("document.getElementById('status').textContent === 'online'", 15s))
      << StatusBadge(*browser_);
  EXPECT_EQ(browser_->Evaluate("document.getElementById('login').hidden"), true);
  EXPECT_EQ(browser_->Evaluate("location.search"), "?prefix=farm%2Fhall1");
  browser_->Evaluate("history.back()");
  EXPECT_TRUE(
      browser_->WaitFor("location.search === '' && "
                        "document.querySelectorAll('#hall-list a').length === 1",
                        15s));
  EXPECT_EQ(browser_->Evaluate("document.getElementById('login').hidden"), true);
}

// Every text of the page at least 4.5:1 against what is behind it (the monitor's screen
// keeps the monitor's colours), in each state the badge can show.
TEST_F(TruthfulPage, EveryTextOfThePageHasTheContrastAANeeds) {
  constexpr const char* kAudit = R"((() => {
      const channel = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      const rgb = (css) => (css.match(/[\d.]+/g) || []).map(Number);
      const light = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
      const behind = (e) => {
        for (; e; e = e.parentElement) {
          const c = rgb(getComputedStyle(e).backgroundColor);
          if (c.length === 3 || (c.length === 4 && c[3] > 0)) return c.slice(0, 3);
        }
        return [255, 255, 255];
      };
      const low = [];
      for (const e of document.querySelectorAll('body *:not(#screen):not(#screen *)')) {
        if (e.offsetParent === null || ![...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) continue;
        const a = light(rgb(getComputedStyle(e).color)), b = light(behind(e));
        const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
        if (ratio < 4.5) low.push(e.tagName + '.' + e.className + ' "' + e.textContent.trim().slice(0, 20) + '" ' + ratio.toFixed(2));
      }
      return low;
    })())";
  TestClient hand(broker_, {.user = std::pair{"hall1", "bridge-secret"}, .cafile = {}});
  OpenPage(Site() + "/?prefix=farm/hall1");
  if (HasFatalFailure()) return;
  for (const char* status : {"online", "serial-lost", "offline"}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(hand.Publish("farm/hall1/status", status, true));
    ASSERT_TRUE(browser_->WaitFor(
        std::string("document.getElementById('status').textContent === '") + status + "'"));
    for (const char* view : {"#screen", "#rooms"}) {
      browser_->Evaluate(std::string("location.hash = '") + view + "'");
      EXPECT_EQ(browser_->Evaluate(kAudit), json::array()) << view;
    }
  }
}

// Upright on a phone the screen keeps whole-pixel cells big enough to read, and scrolls
// sideways, with the rooms offered in its place.
TEST_F(TruthfulPage, OnAPhoneTheScreenIsLegible) {
  TestClient hand(broker_, {.user = std::pair{"hall1", "bridge-secret"}, .cafile = {}});
  json screen = {{"schema", 1}, {"time_ms", 1},          {"columns", 80},
                 {"rows", 25},  {"text", json::array()}, {"colours", json::array()}};
  for (int row = 1; row <= 25; ++row) {
    screen["text"].push_back(row == 1 ? "\u250C" + std::string(78, '-') + "\u2510"
                                      : "\u2502" + std::string(78, 'M') + "\u2502");
    screen["colours"].push_back({0x1F, 80});
  }
  ASSERT_TRUE(hand.Publish("farm/hall1/screen", screen.dump(), true));
  OpenPage(Site() + "/?prefix=farm/hall1#screen");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(browser_->WaitFor("document.querySelectorAll('#screen .row').length === 25", 15s));
  for (const int width : {320, 360}) {
    SCOPED_TRACE(width);
    browser_->SetViewport(width, 700, true);
    browser_->Evaluate("window.dispatchEvent(new Event('resize'))");
    const json cells = browser_->Evaluate(R"((() => {
        const rows = [...document.querySelectorAll('#screen .row')];
        const first = rows[0].children[0].getBoundingClientRect();
        const lefts = [...rows[3].children].map((c) => c.getBoundingClientRect().left - first.left);
        const tops = rows.map((r) => r.getBoundingClientRect().top - first.top);
        return {width: rows[0].children[1].getBoundingClientRect().left - first.left,
                lefts, tops, font: parseFloat(getComputedStyle(document.getElementById('screen')).fontSize),
                narrow: !document.getElementById('narrow').hidden};
      })())");
    const double cell = cells["width"].get<double>();
    EXPECT_GE(cell, 8.0);
    EXPECT_EQ(cell, std::floor(cell));
    for (std::size_t i = 0; i < cells["lefts"].size(); ++i) {
      EXPECT_EQ(cells["lefts"][i].get<double>(), cell * static_cast<double>(i)) << "column " << i;
    }
    const double line = cells["tops"][1].get<double>();
    EXPECT_EQ(line, std::floor(line));
    for (std::size_t i = 0; i < cells["tops"].size(); ++i) {
      EXPECT_EQ(cells["tops"][i].get<double>(), line * static_cast<double>(i)) << "row " << i;
    }
    EXPECT_GE(cells["font"].get<double>(), 12.0);
    EXPECT_TRUE(cells["narrow"].get<bool>()) << "the rooms are not offered";
    browser_->Screenshot(kScreenshots / ("phone-screen-" + std::to_string(width) + ".png"));
  }
}

// The rooms view asks the broker for what its cards show and not for the screen, which a
// phone would download for nothing; the screen view asks for the screen, and gives it up
// when the rooms are shown again.
TEST_F(WebPage, TheRoomsViewSubscribesToNoScreenTopic) {
  Browser& page = *browser_;
  TestClient bridge(broker_, {.user = std::pair{"hall1", "bridge-secret"}, .cafile = {}});
  ASSERT_TRUE(bridge.Publish("farm/hall1/status", "online", true));
  OpenPage(Site() + "/?prefix=farm/hall1#rooms");
  ASSERT_TRUE(page.WaitFor("document.getElementById('status').textContent === 'online'", 15s))
      << page.Log();
  const auto logged = [&](const std::string& pattern) {
    return std::regex_search(broker_.Log(), std::regex(pattern));
  };
  ASSERT_TRUE(
      WaitUntil([&] { return logged("dralvo-web-[0-9a-f]+ 0 farm/hall1/channel/\\+"); }, 10s))
      << broker_.Log();
  EXPECT_FALSE(logged("farm/hall1/screen")) << broker_.Log();
  page.Evaluate("location.hash = '#screen'");
  EXPECT_TRUE(
      WaitUntil([&] { return logged("dralvo-web-[0-9a-f]+ 0 farm/hall1/screen/delta"); }, 10s))
      << broker_.Log();
  page.Evaluate("location.hash = '#rooms'");
  EXPECT_TRUE(
      WaitUntil([&] { return logged("dralvo-web-[0-9a-f]+ farm/hall1/screen/delta"); }, 10s))
      << broker_.Log();
}

// The page paints the screen from the bridge's changes (PREFIX/screen/delta), cell for cell
// what a monitor on the broker shows; a change that does not follow the screen it has (one
// missed) is not applied, and the next whole screen brings it back in step.
TEST_F(TruthfulPage, ThePagePaintedFromTheChangesIsTheMonitorsScreen) {
  StartFarm();
  if (HasFatalFailure()) return;
  TestClient watcher(broker_, {.user = std::pair{"web", "viewer-secret"}, .cafile = {}});
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/screen/#"));
  ASSERT_TRUE(watcher.WaitFor([](const auto& m) { return !m.empty(); })) << broker_.Log();
  // The topic of each seq the bridge published.
  const auto topic_of = [&](std::int64_t seq) {
    std::string topic;
    for (const Message& m : watcher.Messages()) {
      const json j = json::parse(m.payload, nullptr, false);
      if (j.is_object() && j.value("seq", std::int64_t{-1}) == seq) topic = m.topic;
    }
    return topic;
  };
  const auto page_seq = [&] {
    const std::string seq =
        browser_->Evaluate("document.getElementById('screen').dataset.seq || '-1'")
            .get<std::string>();
    return std::stoll(seq);
  };
  const auto seq_of = [](const Message& m) {
    const json j = json::parse(m.payload, nullptr, false);
    return j.is_object() ? j.value("seq", std::int64_t{-1}) : std::int64_t{-1};
  };
  // Changes come between whole screens: the controller runs until the first change after a
  // whole screen has gone, then holds still. The bridge renews its whole screen 5 s after
  // that whole one; until then the page holds a screen made by changes. That screen is
  // taken once the bridge has sent nothing for a while (a frame on its way is framed 201 ms
  // after its last byte), and compared with the monitor's after, which needs no hurry.
  // Tried again should the renewal come first on a slow machine.
  bool from_changes = false;
  Snapshot shown;
  std::int64_t seq = -1;
  for (int attempt = 0; attempt < 5 && !from_changes; ++attempt) {
    watcher.Clear();
    sim_->Kill(SIGCONT);
    ASSERT_TRUE(watcher.WaitFor(
        [&](const std::vector<Message>& m) {
          std::int64_t whole = -1;
          for (const Message& x : m) {
            if (x.topic == "farm/hall1/screen") whole = seq_of(x);
            if (x.topic == "farm/hall1/screen/delta" && whole >= 0 && seq_of(x) == whole + 1)
              return true;
          }
          return false;
        },
        30s))
        << broker_.Log();
    sim_->Kill(SIGSTOP);
    std::size_t heard = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    from_changes = WaitUntil(
        [&] {
          const std::vector<Message> m = watcher.Messages();
          if (m.size() != heard) {
            heard = m.size();
            quiet_since = std::chrono::steady_clock::now();
          }
          seq = page_seq();
          return !m.empty() && seq == seq_of(m.back()) && topic_of(seq) == m.back().topic &&
                 m.back().topic == "farm/hall1/screen/delta" &&
                 std::chrono::steady_clock::now() - quiet_since > 600ms;
        },
        4s);
    if (from_changes) {
      shown = PageScreen(*browser_);
      from_changes = page_seq() == seq;  // the renewal did not come meanwhile
    }
  }
  ASSERT_TRUE(from_changes) << "page at " << seq << " (" << topic_of(seq) << ")";
  EXPECT_TRUE(monitor_->WaitFor(
      [&] {
        monitor_->Pump(1ms);
        return Differences(shown, TakeSnapshot(*monitor_), Compare::kAsShown, 2,
                           layout::kLogWindow.y1 - 1)
            .empty();
      },
      15s))
      << Differences(shown, TakeSnapshot(*monitor_), Compare::kAsShown, 2,
                     layout::kLogWindow.y1 - 1);
  EXPECT_EQ(browser_->Evaluate("document.getElementById('screen').dataset.behind"), "false");

  // A change two ahead of the page's screen: one between was missed. Not applied: the
  // screen stays what the monitor shows, marked behind.
  const json last = json::parse(watcher.Last("farm/hall1/screen/delta")->payload);
  TestClient bridge(broker_, {.user = std::pair{"hall1", "bridge-secret"}, .cafile = {}});
  json gap = {
      {"schema", 1},
      {"run", last["run"]},
      {"seq", seq + 2},
      {"time_ms", 0},
      {"rows",
       json::array({json::array({layout::kTemperatureRow, 1, "XXXX", json::array({79, 4})})})}};
  ASSERT_TRUE(bridge.Publish("farm/hall1/screen/delta", gap.dump(), false));
  ASSERT_TRUE(browser_->WaitFor("document.getElementById('screen').dataset.behind === 'true'"));
  EXPECT_TRUE(browser_->WaitFor(
      "document.getElementById('note').textContent.startsWith('The screen is behind')"));
  EXPECT_TRUE(SameRows(2, layout::kLogWindow.y1 - 1, shown)) << Differences(
      shown, TakeSnapshot(*monitor_), Compare::kAsShown, 2, layout::kLogWindow.y1 - 1);
  // The bridge's next whole screen: in step again.
  ASSERT_TRUE(
      browser_->WaitFor("document.getElementById('screen').dataset.behind === 'false'", 15s));
  EXPECT_EQ(topic_of(page_seq()), "farm/hall1/screen");
  EXPECT_EQ(browser_->Evaluate("document.getElementById('note').textContent"), "");
  EXPECT_TRUE(SameRows(2, layout::kLogWindow.y1 - 1, shown)) << Differences(
      shown, TakeSnapshot(*monitor_), Compare::kAsShown, 2, layout::kLogWindow.y1 - 1);
}

// A card's message repaints that card, and the second's tick only the ages: the rest of the
// page is left alone.
TEST_F(WebPage, TheCardsRepaintOnlyWhatChanged) {
  Browser& page = *browser_;
  TestClient bridge(broker_, {.user = std::pair{"hall1", "bridge-secret"}, .cafile = {}});
  ASSERT_TRUE(bridge.Publish("farm/hall1/status", "online", true));
  const auto room = [&](int slot, int temperature) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    json j = {{"schema", 1},        {"channel", slot},
              {"time_ms", now},     {"temperature_c", temperature},
              {"humidity_pct", 80}, {"stale", false}};
    ASSERT_TRUE(bridge.Publish("farm/hall1/channel/" + std::to_string(slot), j.dump(), true));
  };
  for (int slot = 1; slot <= 3; ++slot) room(slot, 20);
  OpenPage(Site() + "/?prefix=farm/hall1#rooms");
  const std::string shown3 =
      "document.querySelector('[data-slot=\"3\"] [data-field=\"temperature_c\"]').textContent";
  ASSERT_TRUE(page.WaitFor(shown3 + ".startsWith('20')", 15s)) << page.Log();
  // Every node changed from now on, by the card it is in ('-' outside any) and its class.
  page.Evaluate(R"((() => {
      window.changed = [];
      new MutationObserver((records) => {
        for (const r of records) {
          const node = r.target.nodeType === 1 ? r.target : r.target.parentElement;
          const card = node.closest('[data-slot]');
          window.changed.push((card ? card.dataset.slot : '-') + ' ' + node.className);
        }
      }).observe(document.body, {subtree: true, childList: true, characterData: true,
                                 attributes: true});
    })())");
  room(3, 21);
  ASSERT_TRUE(page.WaitFor(shown3 + ".startsWith('21')")) << page.Log();
  // Card 3 only: its value and its age.
  const json first = page.Evaluate("window.changed.splice(0)");
  EXPECT_FALSE(first.empty());
  for (const json& c : first) EXPECT_TRUE(c.get<std::string>().starts_with("3 ")) << first;
  // The ages tick: from "just now" to "2 s ago", and nothing else with them.
  ASSERT_TRUE(page.WaitFor(
      "document.querySelector('[data-slot=\"1\"] .age').textContent.endsWith('s ago')"));
  const json ticks = page.Evaluate("window.changed.splice(0)");
  for (const json& c : ticks) {
    const std::string change = c.get<std::string>();
    EXPECT_TRUE(change.ends_with(" age") || change == "- ") << ticks;
  }
}

// The page's main-thread work for a known number of messages, from its DevTools metrics:
// a figure to read, not a test (run with --gtest_also_run_disabled_tests). The page served
// may be another build's: DRALVO_MEASURE_WEB_DIR.
TEST_F(WebPage, DISABLED_MainThreadWorkPerMessage) {
  Browser& page = *browser_;
  TestClient bridge(broker_, {.user = std::pair{"hall1", "bridge-secret"}, .cafile = {}});
  ASSERT_TRUE(bridge.Publish("farm/hall1/status", "online", true));
  TextConsole console;
  DrawScreen(console, 1);
  ScreenBuffer cells = console.Cells();
  ASSERT_TRUE(bridge.Publish("farm/hall1/screen", ScreenJson(cells, 0, {"r", 1}), true));
  OpenPage(Site() + "/?prefix=farm/hall1#screen");
  ASSERT_TRUE(page.WaitFor("document.querySelectorAll('#screen .row').length === 25", 15s));
  constexpr int kMessages = 100;
  // A value changing as the bridge sees it: two cells of the temperature row.
  const auto change = [&](int n) {
    ScreenBuffer next = cells;
    Cell* at = &next[static_cast<std::size_t>((layout::kTemperatureRow - 1) * kColumns + 22)];
    at[0].ch = static_cast<std::uint8_t>('0' + n / 10 % 10);
    at[1].ch = static_cast<std::uint8_t>('0' + n % 10);
    return next;
  };
  const auto shows = [&](int n) {
    return page.WaitFor("document.querySelectorAll('#screen .row')[" +
                        std::to_string(layout::kTemperatureRow - 1) +
                        "].textContent.slice(22, 24) === '" + std::to_string(n / 10 % 10) +
                        std::to_string(n % 10) + "'");
  };
  // A figure the browser has not started yet (no script ran since the metrics were on) is 0.
  const auto ms = [](const std::map<std::string, double>& after,
                     const std::map<std::string, double>& before, const std::string& name) {
    const auto figure = [&](const std::map<std::string, double>& m) {
      const auto it = m.find(name);
      return it == m.end() ? 0.0 : it->second;
    };
    return (figure(after) - figure(before)) * 1000;
  };
  const auto measure = [&](const std::string& what, const std::function<void(int)>& send,
                           const std::function<bool()>& done) {
    const auto before = page.Metrics();
    for (int n = 1; n <= kMessages; ++n) send(n);
    if (!done()) {  // a page that takes no changes (an older one)
      std::printf("figure: %d %s | not shown | -\n", kMessages, what.c_str());
      return;
    }
    const auto after = page.Metrics();
    std::printf("figure: %d %s | %.3f ms of main-thread tasks, %.3f ms of script a message | "
                "-\n",
                kMessages, what.c_str(), ms(after, before, "TaskDuration") / kMessages,
                ms(after, before, "ScriptDuration") / kMessages);
  };
  measure(
      "whole screens, screen view",
      [&](int n) {
        ASSERT_TRUE(bridge.Publish(
            "farm/hall1/screen", ScreenJson(change(n), 0, {"r", static_cast<std::uint64_t>(1 + n)}),
            true));
      },
      [&] { return shows(kMessages); });
  cells = change(kMessages);
  measure(
      "changes, screen view",
      [&](int n) {
        const ScreenBuffer next = change(n + 1);
        ASSERT_TRUE(
            bridge.Publish("farm/hall1/screen/delta",
                           ScreenDeltaJson(n == 1 ? cells : change(n), next, 0,
                                           {"r", static_cast<std::uint64_t>(1 + kMessages + n)}),
                           false));
      },
      [&] { return shows(kMessages + 1); });
  page.Evaluate("location.hash = '#rooms'");
  const auto room = [&](int n) {
    const json j = {{"schema", 1},        {"channel", n % 8 + 1}, {"time_ms", 1},
                    {"temperature_c", n}, {"humidity_pct", 80},   {"stale", false}};
    ASSERT_TRUE(bridge.Publish("farm/hall1/channel/" + std::to_string(n % 8 + 1), j.dump(), true));
  };
  measure("room JSON, rooms view", room, [&] {
    return page.WaitFor("document.querySelector('[data-slot=\"" +
                        std::to_string(kMessages % 8 + 1) +
                        "\"] [data-field=\"temperature_c\"]').textContent.startsWith('" +
                        std::to_string(kMessages) + "')");
  });
  const auto before = page.Metrics();
  std::this_thread::sleep_for(10s);
  const auto after = page.Metrics();
  std::printf("figure: idle, rooms view | %.3f ms of main-thread tasks, %.3f ms of script a "
              "second | the ages' tick\n",
              ms(after, before, "TaskDuration") / 10, ms(after, before, "ScriptDuration") / 10);
}

// What a busy line costs on the broker and in the page, a bridge on the simulator at a
// frame every 250 ms: the bytes of each kind of topic a second, and the page's bytes and
// main-thread work in each view. Figures to read, not a test (scripts/bench runs it and
// puts the lines starting "figure:" in docs/performance.md).
TEST_F(WebPage, DISABLED_BusyLineFigures) {
  Browser& page = *browser_;
  Process sim({DRALVO_SIM_BINARY, "--seed", "21", "--interval", "250"});
  const std::string device = sim.FirstLine();
  ASSERT_FALSE(device.empty()) << sim.Stderr();
  Process bridge({DRALVO_BRIDGE_BINARY, "--device", device, "--user", "hall1", "--password-file",
                  broker_.WriteFile("bridge", "bridge-secret\n").string(),
                  broker_.Url("farm/hall1")});
  ASSERT_TRUE(bridge.WaitStderr("connected to broker")) << bridge.Stderr();
  TestClient watcher(broker_, {.user = std::pair{"web", "viewer-secret"}, .cafile = {}});
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/#"));
  OpenPage(Site() + "/?prefix=farm/hall1#screen");
  ASSERT_TRUE(page.WaitFor("document.getElementById('status').textContent === 'online'", 15s));
  constexpr int kSeconds = 20;
  // Topics by kind, each message's payload and topic bytes (MQTT's few header bytes aside).
  struct Kind {
    double screen_whole = 0, screen_changes = 0, json = 0, other = 0;
    int screen_messages = 0, page_messages[2] = {0, 0};
  };
  const auto tally = [](const std::vector<Message>& messages) {
    Kind k;
    for (const Message& m : messages) {
      const std::string rest = m.topic.substr(std::string("farm/hall1/").size());
      const double bytes = static_cast<double>(m.topic.size() + m.payload.size());
      const bool screen = rest == "screen" || rest == "screen/delta";
      if (rest == "screen") k.screen_whole += bytes;
      else if (rest == "screen/delta") k.screen_changes += bytes;
      else if (rest.starts_with("channel/") || rest == "meter") k.json += bytes;
      else k.other += bytes;
      k.screen_messages += screen;
      // What each view subscribes to: the screen view all but the raw frames' last and
      // the log; the rooms view the same without the screen.
      const bool viewed = !rest.starts_with("last/") && rest != "log" && rest != "alarm";
      k.page_messages[0] += viewed;
      k.page_messages[1] += viewed && !screen;
    }
    return k;
  };
  const auto run = [&](const char* view) {
    page.Evaluate(std::string("location.hash = '#") + view + "'");
    page.WaitFor("document.body.dataset.view === '" + std::string(view) + "'");
    page.Evaluate("1");  // the socket's events so far read
    watcher.Clear();
    const auto before = page.Metrics();
    const Browser::SocketCount in_before = page.SocketReceived();
    const auto start = std::chrono::steady_clock::now();
    // Asked now and then, so that the browser's events are read as they come.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(kSeconds)) {
      std::this_thread::sleep_for(200ms);
      page.Evaluate("1");
    }
    const auto after = page.Metrics();
    const Browser::SocketCount in_after = page.SocketReceived();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Kind k = tally(watcher.Messages());
    const auto busy = [&](const char* name) {
      const auto at = [&](const std::map<std::string, double>& m) {
        const auto it = m.find(name);
        return it == m.end() ? 0.0 : it->second;
      };
      return (at(after) - at(before)) * 1000;
    };
    const int messages = k.page_messages[std::string(view) == "screen" ? 0 : 1];
    std::printf(
        "figure: the page on a busy line, %s view | %.0f B/s received (web socket payloads), "
        "%.1f messages/s | %.3f ms of main-thread tasks, %.3f ms of script a message; %.1f ms "
        "of tasks a second\n",
        view, double(in_after.bytes - in_before.bytes) / seconds, messages / seconds,
        messages ? busy("TaskDuration") / messages : 0.0,
        messages ? busy("ScriptDuration") / messages : 0.0, busy("TaskDuration") / seconds);
    return std::pair{k, seconds};
  };
  const auto [k, seconds] = run("screen");
  const double screen_bps = (k.screen_whole + k.screen_changes) / seconds;
  const double json_bps = k.json / seconds;
  const int wholes = [&] {
    int n = 0;
    for (const Message& m : watcher.Messages()) n += m.topic == "farm/hall1/screen";
    return n;
  }();
  // What the same changes cost when each went as the whole screen.
  const double as_wholes =
      wholes ? k.screen_whole / wholes * k.screen_messages / seconds : 0.0;
  std::printf(
      "figure: the bridge's topics on a busy line | screen %.0f B/s (whole %.0f, changes %.0f), "
      "decoded JSON %.0f B/s, the rest %.0f B/s | screen / JSON %.2f (bound 2); each change "
      "as a whole screen would be %.0f B/s, %.2f x the JSON\n",
      screen_bps, k.screen_whole / seconds, k.screen_changes / seconds, json_bps,
      k.other / seconds, json_bps > 0 ? screen_bps / json_bps : 0.0, as_wholes,
      json_bps > 0 ? as_wholes / json_bps : 0.0);
  run("rooms");
  bridge.Stop();
}

// ---- The farm's past: each slot's day as the bridge retains it (PREFIX/history/N), and
// the journal (PREFIX/journal), published by the test.

constexpr std::int64_t kStepMs = 300000;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The topic of slot `slot`'s day: a channel's number, or "meter".
std::string HistoryTopic(int slot) {
  return "farm/hall1/history/" + (slot == kChannels ? std::string("meter") : std::to_string(slot));
}

// 288 five-minute steps to now, each numeric field's min, mean and max on a slow wave, an
// hour stale (no values), the room's limits and an alarm on since the afternoon.
json HistoryDay(int slot, std::int64_t now_ms) {
  const std::int64_t from = (now_ms / kStepMs - 287) * kStepMs;
  json series = json::object();
  for (const Field& f : FieldsOf(GroupOfSlot(slot))) {
    if (f.kind != FieldKind::kNumber && f.kind != FieldKind::kReal) continue;
    json min = json::array(), mean = json::array(), max = json::array();
    const double base = f.unit == "%" ? 86 : 20;
    for (int i = 0; i < 288; ++i) {
      if (i >= 100 && i < 112) {
        min.push_back(nullptr), mean.push_back(nullptr), max.push_back(nullptr);
        continue;
      }
      const double m = base + 4 * std::sin(i / 30.0 + slot);
      min.push_back(std::round(m - 1)), mean.push_back(std::round(m * 10) / 10);
      max.push_back(std::round(m + 1));
    }
    series[std::string(f.key)] = {{"min", min}, {"mean", mean}, {"max", max}};
  }
  return {
      {"slot", slot},
      {"from_ms", from},
      {"step_ms", kStepMs},
      {"points", 288},
      {"series", series},
      {"limits",
       {{"temperature_c", {{"low", 16}, {"high", 22}}},
        {"humidity_pct", {{"low", 82}, {"high", 92}}}}},
      {"stale",
       {{{"what", "stale"}, {"from_ms", from + 100 * kStepMs}, {"to_ms", from + 112 * kStepMs}}}},
      {"alarms",
       {{{"what", "temperature_high"}, {"from_ms", from + 200 * kStepMs}, {"to_ms", nullptr}}}}};
}

json JournalEvent(std::int64_t time_ms, int channel, const char* event, const char* kind,
                  json value, json limit) {
  return {{"time", "-"},  {"time_ms", time_ms}, {"channel", channel}, {"event", event},
          {"kind", kind}, {"value", value},     {"limit", limit}};
}

// The cards' charts: how many are drawn with `points` points (a canvas each).
std::string ChartsDrawn(int points) {
  return "document.querySelectorAll('#cards .chart[data-points=\"" + std::to_string(points) +
         "\"]:not([hidden]) canvas').length";
}

// Every room's day charted on its card, the large chart a tap away with the alarm and the
// room's own lines of the journal; on the real screen a click on "#3" opens room 3's.
TEST_F(TruthfulPage, EverySlotsDayIsChartedAndAClickOnItsNumberOpensIt) {
  StartFarm();
  if (HasFatalFailure()) return;
  Browser& page = *browser_;
  TestClient hand(broker_, {.user = std::pair{"hall1", "bridge-secret"}, .cafile = {}});
  const std::int64_t now = NowMs();
  for (int slot = 0; slot <= kChannels; ++slot) {
    ASSERT_TRUE(hand.Publish(HistoryTopic(slot), HistoryDay(slot, now).dump(), true));
  }
  const std::int64_t from = (now / kStepMs - 287) * kStepMs;
  const json journal = {
      JournalEvent(from + 150 * kStepMs, 3, "cleared", "humidity_low", 83, 82),
      JournalEvent(from + 180 * kStepMs, 2, "raised", "breaker", 1, nullptr),
      JournalEvent(from + 200 * kStepMs, 3, "raised", "temperature_high", 23, 22)};
  ASSERT_TRUE(hand.Publish("farm/hall1/journal", journal.dump(), true));

  page.SetViewport(1280, 1100);
  page.Evaluate("location.hash = '#rooms'");
  ASSERT_TRUE(page.WaitFor(ChartsDrawn(288) + " === " + std::to_string(kChannels + 1), 15s))
      << page.Evaluate(ChartsDrawn(288)) << page.Log();
  page.Screenshot(kScreenshots / "desktop-charts.png");

  // A tap on room 3's chart.
  const json box = page.Evaluate(
      "(() => { const r = document.querySelector('[data-slot=\"3\"] .chart')"
      ".getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  page.Click(box[0].get<double>(), box[1].get<double>());
  const std::string opened =
      "document.getElementById('trend').open && "
      "document.getElementById('trend-title').textContent === 'Room 3: the last 24 h' && "
      "document.querySelectorAll('#trend-chart[data-points=\"288\"] canvas').length === 1";
  ASSERT_TRUE(page.WaitFor(opened, 10s)) << page.Log();
  // The journal comes on its own topic, maybe after the days: waited for, then read.
  page.WaitFor("document.querySelectorAll('#trend-journal li').length >= 2", 10s);
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d  (.*))");
  std::vector<std::string> lines;
  for (const json& text : page.Evaluate(
           "[...document.querySelectorAll('#trend-journal li')].map((l) => l.textContent)")) {
    std::smatch m;
    const std::string t = text.get<std::string>();
    lines.push_back(std::regex_match(t, m, line) ? m[1].str() : "(no time) " + t);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"raised temperature high, value 23, limit 22",
                                             "cleared humidity low, value 83, limit 82"}));
  EXPECT_NE(page.Evaluate("document.getElementById('trend-alarms').textContent")
                .get<std::string>()
                .find("temperature high from "),
            std::string::npos);
  // A week retained in the same form, hour by hour: offered, and drawn when chosen.
  json week = HistoryDay(3, now);
  week["step_ms"] = 12 * kStepMs;
  week["from_ms"] = (now / (12 * kStepMs) - 167) * 12 * kStepMs;
  week["points"] = 168;
  for (auto& [key, parts] : week["series"].items()) {
    for (auto& [part, values] : parts.items()) values.erase(values.begin() + 168, values.end());
  }
  ASSERT_TRUE(hand.Publish(HistoryTopic(3) + "/week", week.dump(), true));
  ASSERT_TRUE(page.WaitFor("!document.getElementById('trend-week').hidden", 10s)) << page.Log();
  page.Evaluate("document.getElementById('trend-week').click()");
  EXPECT_TRUE(page.WaitFor(
      "document.getElementById('trend-title').textContent === 'Room 3: the last 7 days' && "
      "document.querySelectorAll('#trend-chart[data-points=\"168\"] canvas').length === 1"))
      << page.Log();
  page.Evaluate("document.getElementById('trend-day').click()");
  ASSERT_TRUE(page.WaitFor(opened, 10s)) << page.Log();
  page.SetViewport(1280, 800);
  page.Screenshot(kScreenshots / "desktop-trend.png");
  page.Evaluate("document.getElementById('trend-close').click()");
  ASSERT_TRUE(page.WaitFor("!document.getElementById('trend').open"));

  // On the screen: a click beside "#3" opens nothing, one on it opens room 3's.
  page.Evaluate("location.hash = '#screen'");
  const json at = page.Evaluate(R"((() => {
      const rows = [...document.querySelectorAll('#screen .row')].map(
          (r) => [...r.children].map((c) => c.textContent).join(''));
      const row = rows.findIndex((t) => t.includes('#3'));
      return row < 0 ? null : [row + 1, rows[row].indexOf('#3') + 1];
    })())");
  ASSERT_TRUE(at.is_array()) << "no #3 on the page's screen";
  const int row = at[0].get<int>(), column = at[1].get<int>();
  const auto [bx, by] = CellCentre(column - 1, row);
  page.Click(bx, by);
  const auto [x, y] = CellCentre(column + 1, row);
  EXPECT_EQ(page.Evaluate("document.getElementById('trend').open"), false);
  page.Click(x, y);
  EXPECT_TRUE(page.WaitFor(opened, 10s)) << page.Log();
}

// A day that is not one draws nothing, takes the chart it replaces away, and leaves the
// page working: arrays a step short, a value that is a string, text that is not JSON, a
// slot that is no slot's name.
TEST_F(WebPage, AMalformedDayDrawsNoChartAndBreaksNothing) {
  Browser& page = *browser_;
  TestClient hand(broker_, {.user = std::pair{"hall1", "bridge-secret"}, .cafile = {}});
  ASSERT_TRUE(hand.Publish("farm/hall1/status", "online", true));
  const std::int64_t now = NowMs();
  json short_day = HistoryDay(4, now);
  short_day["series"]["temperature_c"]["mean"].erase(0);
  json string_value = HistoryDay(5, now);
  string_value["series"]["humidity_pct"]["max"][7] = "<b>90</b>";
  json many = HistoryDay(7, now);
  many["points"] = 100000;
  ASSERT_TRUE(hand.Publish(HistoryTopic(3), HistoryDay(3, now).dump(), true));
  ASSERT_TRUE(hand.Publish(HistoryTopic(4), short_day.dump(), true));
  ASSERT_TRUE(hand.Publish(HistoryTopic(5), string_value.dump(), true));
  ASSERT_TRUE(hand.Publish(HistoryTopic(6), "<b>not json</b>", true));
  ASSERT_TRUE(hand.Publish(HistoryTopic(7), many.dump(), true));
  ASSERT_TRUE(hand.Publish("farm/hall1/history/constructor", HistoryDay(3, now).dump(), true));
  ASSERT_TRUE(hand.Publish("farm/hall1/journal", R"({"constructor":1})", true));
  OpenPage(Site() + "/?prefix=farm/hall1#rooms");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(page.WaitFor(ChartsDrawn(288) + " === 1", 15s)) << page.Log();
  EXPECT_EQ(page.Evaluate("document.querySelector('[data-slot=\"3\"] .chart').dataset.points"),
            "288");
  EXPECT_EQ(page.Evaluate("document.querySelectorAll('#cards .chart:not([hidden])').length"), 1);

  // Room 3's day spoilt: its chart goes; the cards still show what comes.
  json spoilt = HistoryDay(3, now);
  spoilt["series"]["temperature_c"]["min"] = "x";
  ASSERT_TRUE(hand.Publish(HistoryTopic(3), spoilt.dump(), true));
  ASSERT_TRUE(
      hand.Publish("farm/hall1/channel/3", R"({"schema":1,"channel":3,"temperature_c":19})", true));
  ASSERT_TRUE(page.WaitFor(ChartsDrawn(288) + " === 0", 10s)) << page.Log();
  EXPECT_TRUE(
      page.WaitFor("document.querySelector('[data-slot=\"3\"] "
                   "[data-field=temperature_c]').textContent === '19 °C'"))
      << page.Log();
  EXPECT_EQ(page.Log().find("exception"), std::string::npos) << page.Log();
}

// The alarm list above both views, answered from the page: the bridge on the simulator's
// line with limits no room keeps, so every room's temperature is an alarm, and a watcher of
// the retained list.
class PageAlarms : public TruthfulPage {
 protected:
  void StartFarm(const std::string& user, const std::string& password) {
    std::vector<std::string> args = StartBridgeArgs(bridge_line_.path);
    args.insert(args.begin() + 1,
                {"--config", WriteSettings("[hyphae]\ntemperature = [10, 12]\n"
                                           "[mushroom]\ntemperature = [10, 12]\n")});
    bridge_ = std::make_unique<Process>(args);
    ASSERT_TRUE(bridge_->WaitStderr("connected to broker")) << bridge_->Stderr() << broker_.Log();
    sim_ = std::make_unique<Process>(
        std::vector<std::string>{DRALVO_SIM_BINARY, "--seed", "21", "--interval", "250"});
    const std::string device = sim_->FirstLine();
    ASSERT_FALSE(device.empty()) << sim_->Stderr();
    tee_ = std::make_unique<Tee>(device, std::vector<int>{bridge_line_.master});
    tee_->Open();
    ASSERT_TRUE(watcher_.Subscribe("farm/hall1/alarms"));
    ASSERT_TRUE(watcher_.Subscribe("farm/hall1/frame"));
    browser_->SetViewport(1280, 800);
    browser_->Navigate(Site() + "/?prefix=farm/hall1");
    ASSERT_TRUE(browser_->WaitFor("!document.getElementById('login').hidden", 15s))
        << browser_->Log();
    browser_->Evaluate("(() => { document.getElementById('user').value = '" + user +
                       "'; document.getElementById('password').value = '" + password +
                       "'; document.getElementById('login').requestSubmit(); })()");
    ASSERT_TRUE(browser_->WaitFor(
        "document.querySelectorAll('#alarm-list li').length === " + std::to_string(kLastRoom), 30s))
        << browser_->Evaluate("document.getElementById('alarms').textContent") << browser_->Log();
  }
  // The page's item of room `channel`'s high temperature.
  static std::string Item(int channel) {
    return "document.querySelector('#alarm-list li[data-channel=\"" + std::to_string(channel) +
           "\"][data-kind=\"temperature_high\"]')";
  }
  std::string State(int channel) {
    return browser_->Evaluate(Item(channel) + "?.querySelector('.state').textContent ?? ''")
        .get<std::string>();
  }
  // Waits until the newest retained entry of room `channel`'s high temperature satisfies
  // `done`; `entry` holds it then.
  bool Listed(int channel, const std::function<bool(const json&)>& done, json& entry) {
    return watcher_.WaitFor(
        [&](const std::vector<Message>& messages) {
          for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
            if (m->topic != "farm/hall1/alarms") continue;
            const json list = json::parse(m->payload, nullptr, false);
            for (const json& a : list.is_array() ? list : json::array()) {
              if (a.value("channel", -1) == channel && a.value("kind", "") == "temperature_high") {
                entry = a;
                return done(a);
              }
            }
            return false;
          }
          return false;
        },
        15s);
  }
  static std::size_t Frames(const std::vector<Message>& messages) {
    std::size_t n = 0;
    for (const Message& m : messages) n += m.topic == "farm/hall1/frame";
    return n;
  }

  TestClient watcher_{broker_, {.user = std::pair{"hall1", "bridge-secret"}, .cafile = {}}};
};

// The Acknowledge button and the Shelve choice answer the alarm as the page's account, and
// the page shows the bridge's word for it.
TEST_F(PageAlarms, ItsButtonsAcknowledgeAndShelveAsThePagesAccount) {
  StartFarm("web", "viewer-secret");
  if (HasFatalFailure()) return;
  EXPECT_EQ(State(3), "not acknowledged");
  EXPECT_EQ(
      browser_->Evaluate(Item(3) + ".querySelector('.since').textContent" +
                         ".match(/^([0-9]{4}-[0-9]{2}-[0-9]{2} )?[0-9]{2}:[0-9]{2}$/) !== null"),
      true);
  browser_->Evaluate(Item(3) + ".querySelector('button.ack').click()");
  json entry;
  ASSERT_TRUE(Listed(
      3, [](const json& a) { return a.value("state", "") == "active_acknowledged"; }, entry))
      << entry;
  EXPECT_EQ(entry["acknowledged_by"], "web");
  EXPECT_TRUE(browser_->WaitFor(Item(3) + "?.querySelector('.state').textContent.match(" +
                                "/^acknowledged by web at [0-9]{2}:[0-9]{2}$/) && !" + Item(3) +
                                ".querySelector('button.ack')"))
      << State(3);

  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  browser_->Evaluate("(() => { const s = " + Item(3) +
                     ".querySelector('select.shelve'); s.value = '4'; "
                     "s.dispatchEvent(new Event('change')); })()");
  ASSERT_TRUE(Listed(
      3, [](const json& a) { return a["shelved_by"].is_string(); }, entry))
      << entry;
  EXPECT_EQ(entry["shelved_by"], "web");
  const std::int64_t until = entry["shelved_until_ms"].get<std::int64_t>();
  EXPECT_NEAR(static_cast<double>(until - now_ms), 4 * 3600e3, 60e3);
  EXPECT_TRUE(browser_->WaitFor(
      Item(3) + "?.querySelector('.state').textContent.match(" +
      "/; shelved until ([0-9]{4}-[0-9]{2}-[0-9]{2} )?[0-9]{2}:[0-9]{2} by web$/)"))
      << State(3);
  EXPECT_EQ(State(4), "not acknowledged") << "another alarm is still as it was";
}

// An account the broker lets read but not answer alarms (Home Assistant's, in the example
// ACL): told so when it tries, and offered the buttons no more.
TEST_F(PageAlarms, AnAccountThatMayNotAnswerAlarmsIsToldSo) {
  StartFarm("homeassistant", "ha-secret");
  if (HasFatalFailure()) return;
  const std::string refused = "document.getElementById('alarm-refused')";
  browser_->Evaluate(Item(3) + ".querySelector('button.ack').click()");
  ASSERT_TRUE(browser_->WaitFor("!" + refused + ".hidden", 15s)) << browser_->Log();
  EXPECT_EQ(browser_->Evaluate(refused + ".textContent"),
            "The account homeassistant may not acknowledge alarms on this broker: its "
            "administrator can let it write farm/hall1/ack (the example ACL lets the viewers).");
  EXPECT_EQ(browser_->Evaluate("document.querySelectorAll('#alarm-list button.ack').length"), 0);
  browser_->Evaluate("(() => { const s = " + Item(3) +
                     ".querySelector('select.shelve'); s.value = '1'; "
                     "s.dispatchEvent(new Event('change')); })()");
  EXPECT_TRUE(browser_->WaitFor(refused + ".textContent.includes('may not shelve alarms') && " +
                                refused + ".textContent.includes('farm/hall1/shelve')"))
      << browser_->Evaluate(refused + ".textContent");
  EXPECT_EQ(browser_->Evaluate("document.querySelectorAll('#alarm-list select').length"), 0);
  EXPECT_EQ(State(3), "not acknowledged");
  const std::optional<Message> last = watcher_.Last("farm/hall1/alarms");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->payload.find("acknowledged_by\":\"homeassistant"), std::string::npos);
}

// The list stands still while frames come and the same list comes again, and changes,
// announced once, when an alarm does; an alarm that did not change keeps its item.
TEST_F(PageAlarms, TheListChangesOnlyWhenTheAlarmsChange) {
  StartFarm("web", "viewer-secret");
  if (HasFatalFailure()) return;
  browser_->Evaluate(R"((() => {
      window.alarmChanges = [];
      window.keptItem = )" +
                     Item(3) + R"(;
      new MutationObserver((records) => window.alarmChanges.push(...records.map((r) => r.type)))
          .observe(document.getElementById('alarms'),
                   {subtree: true, childList: true, attributes: true, characterData: true});
    })())");
  const std::optional<Message> retained = watcher_.Last("farm/hall1/alarms");
  ASSERT_TRUE(retained);
  TestClient hand(broker_, {.user = std::pair{"hall1", "bridge-secret"}, .cafile = {}});
  ASSERT_TRUE(hand.Publish("farm/hall1/alarms", retained->payload, true));
  // Some seconds of frames, and the page's clock ticking, with the same alarms.
  const std::size_t frames = Frames(watcher_.Messages());
  ASSERT_TRUE(watcher_.WaitFor(
      [&](const std::vector<Message>& messages) { return Frames(messages) >= frames + 16; }, 30s));
  ASSERT_TRUE(hand.Publish("farm/hall1/alarms", retained->payload, true));
  ASSERT_TRUE(browser_->WaitFor(
      "document.querySelector('[data-slot=\"3\"] .age').textContent === 'just now'"));
  EXPECT_EQ(browser_->Evaluate("window.alarmChanges"), json::array());
  EXPECT_EQ(
      browser_->Evaluate("document.getElementById('alarm-summary').textContent"),
      std::to_string(kLastRoom) + " alarms: " + std::to_string(kLastRoom) + " not acknowledged.");

  TestClient viewer(broker_, {.user = std::pair{"web", "viewer-secret"}, .cafile = {}});
  ASSERT_TRUE(viewer.Publish("farm/hall1/ack",
                             R"({"channel": 4, "kind": "temperature_high", "by": "ana"})", false));
  EXPECT_TRUE(browser_->WaitFor(Item(4) + "?.querySelector('.state').textContent" +
                                ".startsWith('acknowledged by ana at ')"))
      << State(4);
  EXPECT_NE(browser_->Evaluate("window.alarmChanges"), json::array());
  EXPECT_EQ(browser_->Evaluate(Item(3) + " === window.keptItem"), true);
  EXPECT_EQ(browser_->Evaluate("document.getElementById('alarm-summary').textContent"),
            std::to_string(kLastRoom) + " alarms: " + std::to_string(kLastRoom - 1) +
                " not acknowledged.");
}

}  // namespace
}  // namespace dralvo::e2e
