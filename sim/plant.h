// The simulated installation: outside weather, eight growing rooms with the controller's
// own regulation, water tubes and the meter. Values drift slowly and repeat for one seed.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "sim/frames.h"

namespace dralvo::sim {

// Small, fully specified generator so that a seed gives the same run on every build.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next();            // splitmix64
  double Uniform();                // [0, 1)
  double Between(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
  bool Chance(double p) { return Uniform() < p; }
  int Cycles(int lo, int hi);      // lo to hi inclusive

 private:
  std::uint64_t state_;
};

class Plant {
 public:
  static constexpr int kRooms = 8;

  explicit Plant(std::uint64_t seed);

  // One controller cycle of drift, regulation and chance events.
  void Step();

  ExternalChannel External() const;
  RoomChannel Room(int n) const;  // n = 1 to 8
  PowerReading Power() const;

  // The next line for the log, if one is due: an event of the last cycles or, now and then,
  // a heartbeat stamped with the controller's time of day (seconds since midnight).
  std::optional<std::string> TakeLogLine(long seconds_of_day);

  // The words for the two states of an output in a log line.
  struct Words {
    const char* on;
    const char* off;
  };

 private:
  // An output that the controller switches, or an override holds for a while.
  struct Switched {
    Output out;
    int override_left = 0;  // cycles until the override is released
  };
  struct RoomState {
    double temperature = 20;
    double humidity = 88;
    OperationMode operation = OperationMode::kHyphae;
    ControlMode control = ControlMode::kAuto;
    int breaker_left = 0;  // cycles until the tripped breaker is reset; 0 = not tripped
    Switched lamp, ventilator, heater;
    int lamp_phase = 0;  // cycles into the lamp's on/off schedule
  };
  struct Fault {
    int left = 0;  // cycles until it clears; 0 = no fault
  };

  void StepRoom(int n, RoomState& r);
  void StepOverride(const std::string& subject, Words forced, Switched& s);
  void Switch(const std::string& subject, Words words, Switched& s, bool on);
  void StepFault(Fault& f, double chance, const char* raised, const char* cleared);
  void StepMeter();
  void Event(std::string line);

  Random rng_;
  double outside_ = 12;
  Fault breaker_, low_pressure_, high_pressure_;
  std::array<Switched, 3> tubes_;
  std::array<RoomState, kRooms> rooms_;
  double voltage_ = 230;
  PowerReading power_;
  std::deque<std::string> events_;
  int cycles_since_log_ = 0;
  int cycles_since_heartbeat_ = 0;
  bool started_ = false;
};

}  // namespace dralvo::sim
