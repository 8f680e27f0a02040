// The monitor against the controller simulator: within a few seconds every channel column,
// the meter and the log window show what the simulator sends.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "e2e/checks.h"
#include "e2e/harness.h"
#include "e2e/simulator.h"

namespace dralvo::e2e {
namespace {

using namespace std::chrono_literals;

// What the screen does not show yet; empty once every channel, meter value and the log have
// something in their cells.
std::string NotYetShown(const Session& s) {
  struct Field {
    std::string name;
    int column, row, last_column;
    std::regex shown;
  };
  const std::regex temperature("^[0-9]+ °C");
  std::vector<Field> fields;
  fields.push_back({"#0 T", 8, 3, 16, temperature});
  for (int n = 1; n <= 8; ++n)
    fields.push_back({"#" + std::to_string(n) + " T", 7 * n + 17, 3, 7 * n + 22, temperature});
  const std::string number = "^-?[0-9]+\\.[0-9]{2}";
  fields.push_back({"Urms", 9, 17, 22, std::regex(number + " V( |$)")});
  fields.push_back({"Irms", 9, 18, 22, std::regex(number + " A( |$)")});
  fields.push_back({"cosFi", 30, 17, 42, std::regex("^-?[0-9]\\.[0-9]{4}( |$)")});
  fields.push_back({"P", 30, 18, 42, std::regex(number + " W( |$)")});
  fields.push_back({"Q", 46, 17, 62, std::regex(number + " VAr( |$)")});
  fields.push_back({"S", 46, 18, 62, std::regex(number + " VA( |$)")});
  fields.push_back({"qv", 67, 17, 79, std::regex(number + " l/min")});
  fields.push_back({"log", 4, 20, 79, std::regex("[^ ]")});
  std::string missing;
  for (const Field& f : fields) {
    if (!std::regex_search(s.Text(f.row, f.column, f.last_column), f.shown))
      missing += (missing.empty() ? "" : ", ") + f.name;
  }
  return missing;
}

TEST(Simulator, FillsEveryChannelTheMeterAndTheLogWithinSeconds) {
  if (std::string(DRALVO_SIM_BINARY).empty()) GTEST_SKIP() << "dralvo-sim is not built";
  Simulator sim({"--seed", "7", "--interval", "250"});
  const std::string device = sim.Device();
  ASSERT_FALSE(device.empty()) << "the simulator named no device; it said: " << sim.Output();

  Options options;
  options.serial_device = device;
  Session s(options);
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  // One controller cycle is eleven frames a quarter second apart.
  const bool all_shown = s.WaitFor([&] { return NotYetShown(s).empty(); }, 10s);
  EXPECT_TRUE(all_shown) << "not shown: " << NotYetShown(s) << "\n" << s.Dump();
  EXPECT_EQ(s.Text(25, 1, 18), " F1 Help  ESC Exit") << s.Dump();
  EXPECT_EQ(s.Text(20, 80, 80), "│") << s.Dump();

  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

}  // namespace
}  // namespace dralvo::e2e
