/*
 * Simulates the mushroom farm in steps of one controller cycle: weather, water tubes, eight rooms,
 * their operators and faults, and the electricity meter. Step advances everything in a fixed
 * order, while External, Room and Power only copy out the resulting state. Changes along the way
 * put wordings into a short event queue, from which TakeLogLine releases at most one line per
 * call. All chance comes from one generator, so a seed fixes the whole run, and adding, removing
 * or reordering a draw changes what follows it.
 */
#include "sim/plant.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace dralvo::sim {

namespace {

// What the controller aims for in each operation mode: mycelium grows warm, damp and
// dark; fruiting bodies want it cooler, a little drier, and light.
struct Target {
  double temperature, humidity;
};
constexpr Target kHyphae{24.0, 94.0};
constexpr Target kMushroom{17.0, 88.0};

Target TargetOf(OperationMode m) { return m == OperationMode::kHyphae ? kHyphae : kMushroom; }

// Rooms that each water tube feeds: tube 1 rooms 1-3, tube 2 rooms 4-6, tube 3 rooms 7-8.
int TubeOfRoom(int n) { return std::min((n - 1) / 3, 2); }

// Rounds first and then clamps, so 17.6 becomes 18 and a value outside 0 to 255 sticks at the
// nearer end instead of wrapping round.
std::uint8_t ToByte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// Electrical loads: watts when on and their power factor.
struct Load {
  // The power factor must be above 0 and at most 1, as StepMeter takes its arc cosine and then the
  // tangent; 1.0 means no reactive power.
  double watts, power_factor;
};
constexpr Load kBaseLoad{250, 0.85};  // controller, meter, lighting of the hall
constexpr Load kHeater{1500, 1.0};
constexpr Load kVentilator{180, 0.78};
constexpr Load kLamp{60, 0.95};
constexpr Load kPump{370, 0.80};  // one for each open water tube

constexpr double kFlowPerTube = 7.5;  // l/min

// How the log words a change of state.
constexpr Plant::Words kSwitched{"switched on", "switched off"};
constexpr Plant::Words kStarted{"started", "stopped"};
constexpr Plant::Words kOpened{"opened", "closed"};
constexpr Plant::Words kOnOff{"on", "off"};
constexpr Plant::Words kOpenClosed{"open", "closed"};

// New events are dropped while this many wait, so a busy spell cannot fill the log with old news.
constexpr std::size_t kMaxPendingEvents = 4;
constexpr int kCyclesBetweenEvents = 3;
constexpr int kCyclesBetweenHeartbeats = 20;
constexpr int kLampOnCycles = 60, kLampCycle = 100;

}  // namespace

// The SplitMix64 generator: the state moves on by a fixed step and the shifts and multiplications
// mix a copy of it. Unsigned overflow wraps and is part of the method.
std::uint64_t Random::Next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales them to 0 or more and below
// 1.
double Random::Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

// Both ends are included: Cycles(0, 2) gives 0, 1 or 2. hi must not be below lo.
int Random::Cycles(int lo, int hi) {
  return lo + static_cast<int>(Next() % static_cast<std::uint64_t>(hi - lo + 1));
}

Plant::Plant(std::uint64_t seed) : rng_(seed) {
  outside_ = rng_.Between(6, 18);
  for (int n = 1; n <= kRooms; ++n) {
    RoomState& r = rooms_[n - 1];
    r.operation = rng_.Chance(0.4) ? OperationMode::kHyphae : OperationMode::kMushroom;
    r.control = rng_.Chance(0.15) ? ControlMode::kManual : ControlMode::kAuto;
    const Target t = TargetOf(r.operation);
    r.temperature = t.temperature + rng_.Between(-1.0, 1.0);
    r.humidity = t.humidity + rng_.Between(-2.0, 2.0);
    r.heater.out.on = r.temperature < t.temperature;
    // Random phases keep the rooms' lamps from all switching in the same cycle.
    r.lamp_phase = rng_.Cycles(0, kLampCycle - 1);
  }
  voltage_ = rng_.Between(226, 234);
  // Gives Power a full reading before the first Step.
  StepMeter();
}

void Plant::Event(std::string line) {
  if (events_.size() < kMaxPendingEvents) events_.push_back(std::move(line));
}

void Plant::Switch(const std::string& subject, Words words, Switched& s, bool on) {
  // Only a real change is logged, so callers may pass the wanted state every cycle.
  if (s.out.on == on) return;
  s.out.on = on;
  Event(subject + " " + (on ? words.on : words.off));
}

// An operator now and then forces an output for a while; the controller then takes it back.
void Plant::StepOverride(const std::string& subject, Words forced, Switched& s) {
  // A running override is only counted down. In the cycle that releases it the flag is already
  // cleared when the caller regulates, so the controller can switch the output at once.
  if (s.override_left > 0) {
    if (--s.override_left == 0) {
      s.out.overridden = false;
      Event(subject + " override released");
    }
    return;
  }
  if (!rng_.Chance(0.001)) return;
  s.out.overridden = true;
  s.out.on = rng_.Chance(0.5);
  s.override_left = rng_.Cycles(15, 60);
  Event(subject + " forced " + (s.out.on ? forced.on : forced.off));
}

void Plant::StepFault(Fault& f, double chance, const char* raised, const char* cleared) {
  // left is both the flag and the timer: a fault raised with 5 stays active until the fifth step
  // after it.
  if (f.left > 0) {
    if (--f.left == 0) Event(cleared);
  } else if (rng_.Chance(chance)) {
    f.left = rng_.Cycles(5, 25);
    Event(raised);
  }
}

void Plant::StepRoom(int n, RoomState& r) {
  const std::string room = "Room " + std::to_string(n);

  if (r.breaker_left > 0) {
    if (--r.breaker_left == 0) Event(room + ": breaker reset");
  } else if (rng_.Chance(0.0008)) {
    r.breaker_left = rng_.Cycles(8, 30);
    Event(room + ": overcurrent breaker tripped");
  }
  if (rng_.Chance(0.0005)) {
    r.operation = r.operation == OperationMode::kHyphae ? OperationMode::kMushroom
                                                        : OperationMode::kHyphae;
    Event(room + (r.operation == OperationMode::kHyphae ? ": hyphae mode" : ": mushroom mode"));
  }
  // Manual control is the exception: an operator takes a room over for a while.
  if (rng_.Chance(r.control == ControlMode::kAuto ? 0.0005 : 0.005)) {
    // With these chances automatic control lasts about 2000 cycles on average and a manual spell
    // about 200.
    r.control = r.control == ControlMode::kAuto ? ControlMode::kManual : ControlMode::kAuto;
    Event(room + (r.control == ControlMode::kAuto ? ": automatic control" : ": manual control"));
  }

  StepOverride(room + ": lamp", kOnOff, r.lamp);
  StepOverride(room + ": ventilator", kOnOff, r.ventilator);
  StepOverride(room + ": heater", kOnOff, r.heater);

  // Regulation with some hysteresis, so outputs switch now and then rather than every cycle.
  const Target t = TargetOf(r.operation);
  r.lamp_phase = (r.lamp_phase + 1) % kLampCycle;
  // Starts from the present outputs, so whatever no rule below decides stays as it is. In hyphae
  // mode the heater goes on below 23.2 and off above 24.8; at 24 it keeps its state.
  bool lamp = r.lamp.out.on, ventilator = r.ventilator.out.on, heater = r.heater.out.on;
  if (r.control == ControlMode::kAuto) {
    lamp = r.operation == OperationMode::kMushroom && r.lamp_phase < kLampOnCycles;
    if (r.temperature < t.temperature - 0.8) heater = true;
    if (r.temperature > t.temperature + 0.8) heater = false;
    if (r.temperature > t.temperature + 1.0 || r.humidity > t.humidity + 3) ventilator = true;
    if (r.temperature < t.temperature + 0.3 && r.humidity < t.humidity + 1) ventilator = false;
  } else if (rng_.Chance(0.03)) {  // someone at the switchboard, now and then
    switch (rng_.Cycles(0, 2)) {
      case 0: lamp = !lamp; break;
      case 1: ventilator = r.temperature > t.temperature + 1.0; break;
      default: heater = r.temperature < t.temperature; break;
    }
  }
  if (r.breaker_left > 0) lamp = ventilator = heater = false;  // no power behind the breaker
  // An overridden output is left out, so its forced state holds until StepOverride releases it.
  if (!r.lamp.out.overridden) Switch(room + ": lamp", kSwitched, r.lamp, lamp);
  if (!r.ventilator.out.overridden) Switch(room + ": ventilator", kStarted, r.ventilator, ventilator);
  if (!r.heater.out.overridden) Switch(room + ": heater", kSwitched, r.heater, heater);

  // The room's physics: it loses heat to the outside, the heater warms it, the ventilator
  // brings in outside air, and the water tube feeding it adds moisture.
  const bool watered = tubes_[TubeOfRoom(n)].out.on && low_pressure_.left == 0;
  // With 12 outside and 24 inside the loss is 0.048 a cycle, just under the heater's 0.06, leaving
  // a slow rise of 0.012 before the noise.
  r.temperature += (outside_ - r.temperature) * 0.004 + rng_.Between(-0.03, 0.03);
  if (r.heater.out.on) r.temperature += 0.06;
  if (r.ventilator.out.on) r.temperature -= 0.03;
  if (r.lamp.out.on) r.temperature += 0.01;
  // Humidity drifts towards 75: at 88 it loses 0.13 a cycle, which the 0.15 from an open tube
  // slightly outweighs.
  r.humidity += (75 - r.humidity) * 0.01 + rng_.Between(-0.2, 0.2);
  if (watered) r.humidity += 0.15;
  if (r.ventilator.out.on) r.humidity -= 0.25;
  r.temperature = std::clamp(r.temperature, 0.0, 45.0);
  r.humidity = std::clamp(r.humidity, 30.0, 100.0);
}

void Plant::StepMeter() {
  double p = 0, q = 0;
  auto add = [&](Load load, bool on) {
    if (!on) return;
    const double w = load.watts * rng_.Between(0.98, 1.02);
    p += w;
    // Reactive power from real power and power factor: a pump at 370 W and 0.80 adds 370 * 0.75 =
    // 277.5.
    q += w * std::tan(std::acos(load.power_factor));
  };
  // The base load is always on, so the apparent power that p is divided by below is never zero.
  add(kBaseLoad, true);
  for (const RoomState& r : rooms_) {
    add(kHeater, r.heater.out.on);
    add(kVentilator, r.ventilator.out.on);
    add(kLamp, r.lamp.out.on);
  }
  double flow = 0;
  for (const Switched& tube : tubes_) {
    add(kPump, tube.out.on);
    if (tube.out.on) flow += kFlowPerTube * rng_.Between(0.93, 1.07);
  }
  // Two open tubes nominally give 15 l/min: 3 under low pressure, 21 under high, and 4.2 if both
  // faults are active.
  if (low_pressure_.left > 0) flow *= 0.2;
  if (high_pressure_.left > 0) flow *= 1.4;

  voltage_ += (230 - voltage_) * 0.05 + rng_.Between(-0.6, 0.6);
  voltage_ = std::clamp(voltage_, 215.0, 245.0);
  // Real and reactive power add at right angles: p = 300 and q = 400 give s = 500 and a power
  // factor of 0.6.
  const double s = std::hypot(p, q);
  power_ = PowerReading{voltage_, s / voltage_, p, q, s, p / s, flow};
}

void Plant::Step() {
  ++cycles_since_log_;
  ++cycles_since_heartbeat_;
  outside_ += (12 - outside_) * 0.002 + rng_.Between(-0.08, 0.08);
  outside_ = std::clamp(outside_, 0.0, 35.0);

  // Faults come before the tubes and rooms, which read them in the same cycle.
  StepFault(breaker_, 0.0005, "External: overcurrent breaker tripped", "External: breaker reset");
  StepFault(low_pressure_, 0.001, "Low water pressure", "Water pressure back to normal");
  StepFault(high_pressure_, 0.0008, "High water pressure", "Water pressure back to normal");

  for (int k = 0; k < 3; ++k) {
    Switched& tube = tubes_[k];
    const std::string subject = "Water tube " + std::to_string(k + 1);
    StepOverride(subject, kOpenClosed, tube);
    if (tube.out.overridden) continue;
    // Open while the rooms it feeds are drier than they should be.
    double lack = 0;
    int fed = 0;
    for (int n = 1; n <= kRooms; ++n) {
      if (TubeOfRoom(n) != k) continue;
      lack += TargetOf(rooms_[n - 1].operation).humidity - rooms_[n - 1].humidity;
      ++fed;
    }
    // The mean shortfall of the rooms on this tube. Rooms 3 and 3 points too dry give 3.0, which
    // opens it; between -1.5 and 2.0 the tube stays as it was.
    lack /= fed;
    bool open = tube.out.on;
    if (lack > 2.0) open = true;
    if (lack < -1.5) open = false;
    if (breaker_.left > 0) open = false;
    Switch(subject, kOpened, tube, open);
  }

  // Rooms follow the tubes so that they get this cycle's water, and the meter comes last so that
  // it counts the outputs as just switched.
  for (int n = 1; n <= kRooms; ++n) StepRoom(n, rooms_[n - 1]);
  StepMeter();
}

ExternalChannel Plant::External() const {
  ExternalChannel ch;
  ch.breaker_error = breaker_.left > 0;
  ch.low_pressure = low_pressure_.left > 0;
  ch.high_pressure = high_pressure_.left > 0;
  ch.temperature = ToByte(outside_);
  for (int k = 0; k < 3; ++k) ch.tubes[k] = tubes_[k].out;
  return ch;
}

RoomChannel Plant::Room(int n) const {
  // n runs from 1 to kRooms and is not checked.
  const RoomState& r = rooms_[n - 1];
  RoomChannel ch;
  ch.temperature = ToByte(r.temperature);
  ch.humidity = ToByte(r.humidity);
  ch.operation = r.operation;
  ch.control = r.control;
  ch.breaker_error = r.breaker_left > 0;
  ch.lamp = r.lamp.out;
  ch.ventilator = r.ventilator.out;
  ch.heater = r.heater.out;
  return ch;
}

PowerReading Plant::Power() const { return power_; }

std::optional<std::string> Plant::TakeLogLine(long seconds_of_day) {
  if (!started_) {
    started_ = true;
    // Step advances both counters, so the first heartbeat is due 20 steps after this line.
    cycles_since_log_ = cycles_since_heartbeat_ = 0;
    return "Controller started";
  }
  // The heartbeat keeps its beat whatever else happens; events wait their turn.
  if (cycles_since_heartbeat_ >= kCyclesBetweenHeartbeats) {
    // Restarting the event counter as well keeps a waiting event at least three cycles behind the
    // heartbeat.
    cycles_since_log_ = cycles_since_heartbeat_ = 0;
    char line[40];
    // Taking the hours modulo 24 lets a seeded clock run past midnight: 86400 prints as 00:00:00.
    std::snprintf(line, sizeof line, "Controller heartbeat %02ld:%02ld:%02ld",
                  seconds_of_day / 3600 % 24, seconds_of_day / 60 % 60, seconds_of_day % 60);
    return std::string(line);
  }
  if (!events_.empty() && cycles_since_log_ >= kCyclesBetweenEvents) {
    std::string line = std::move(events_.front());
    events_.pop_front();
    // The heartbeat counter is left alone, so events cannot delay the next heartbeat.
    cycles_since_log_ = 0;
    return line;
  }
  return std::nullopt;
}

}  // namespace dralvo::sim
