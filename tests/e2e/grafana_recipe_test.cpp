// The Prometheus and Grafana recipe against a real bridge: every series the dashboard and the
// alert rules of docs/recipes/ name, with every room they name, is in the bridge's /metrics
// once the simulator's frames have come. (tests/recipes/check-prometheus-grafana checks the
// files themselves with promtool and a JSON Schema.)
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "broker/test_broker.h"
#include "e2e/process.h"
#include "support/files.h"
#include "support/http.h"

namespace dralvo::e2e {
namespace {

using namespace std::chrono_literals;
using dralvo::testing::TestBroker;

// Every series a file names, with the rooms it names it with ("" for no room).
std::map<std::string, std::set<std::string>> SeriesNamed(const std::string& text) {
  std::map<std::string, std::set<std::string>> named;
  const std::regex series(R"((dralvo_[a-z0-9_]+)(\{[^}]*\})?)");
  // In the dashboard's JSON the quotes are escaped.
  const std::regex room(R"re(room=\\?"([0-9]+))re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), series);
       it != std::sregex_iterator(); ++it) {
    const std::string labels = (*it)[2];
    std::smatch m;
    named[(*it)[1]].insert(std::regex_search(labels, m, room) ? m[1].str() : "");
  }
  return named;
}

// What of `named` the scrape lacks: a family with no series, or a room with none.
std::string Missing(const std::map<std::string, std::set<std::string>>& named,
                    const std::string& scrape) {
  std::string missing;
  for (const auto& [name, rooms] : named) {
    for (const std::string& room : rooms) {
      const std::string series =
          "\n" + name + "{prefix=\"farm/hall1\"" + (room.empty() ? "" : ",room=\"" + room + "\"");
      const bool found = scrape.find(series) != std::string::npos;
      if (!found) missing += " " + name + (room.empty() ? "" : "{room=" + room + "}");
    }
  }
  return missing;
}

TEST(GrafanaRecipe, EverySeriesTheDashboardAndTheRulesNameIsServedByTheBridge) {
  const std::string recipes = std::string(DRALVO_SOURCE_DIR) + "/docs/recipes/";
  auto named = SeriesNamed(dralvo::testing::Slurp(recipes + "grafana-dashboard.json"));
  ASSERT_GE(named.size(), 15u) << "the dashboard names too few series to be the recipe's";
  ASSERT_EQ(named["dralvo_room_temperature_celsius"].size(), 8u);
  for (const auto& [name, rooms] :
       SeriesNamed(dralvo::testing::Slurp(recipes + "prometheus-rules.yml"))) {
    named[name].insert(rooms.begin(), rooms.end());
  }

  TestBroker broker;
  Process sim({DRALVO_SIM_BINARY, "--seed", "30", "--interval", "250"});
  Process bridge({DRALVO_BRIDGE_BINARY, "--device", sim.FirstLine(), "--metrics", "127.0.0.1:0",
                  broker.Url("farm/hall1")});
  ASSERT_TRUE(bridge.WaitStderr("serving metrics at http://127.0.0.1:")) << bridge.Stderr();
  const std::string notes = bridge.Stderr();
  const int port = std::stoi(notes.substr(notes.find("http://127.0.0.1:") + 17));

  // A series comes with its frame's first arrival: wait until every channel and the meter
  // have come, then every name must be there.
  std::string scrape, missing;
  const bool all = dralvo::testing::Eventually(
      [&] {
        scrape = "\n" + dralvo::testing::HttpBody(dralvo::testing::HttpGet(port, "/metrics"));
        missing = Missing(named, scrape);
        return missing.empty();
      },
      60s);
  EXPECT_TRUE(all) << "not served:" << missing << "\n" << scrape;
  bridge.Kill(SIGTERM);
  EXPECT_EQ(bridge.WaitExit(), 0) << bridge.Stderr();
}

}  // namespace
}  // namespace dralvo::e2e
