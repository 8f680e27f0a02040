// The controller's frames, byte for byte as the monitor's decoders read them. Header-only so
// the unit tests can check them against the decoders without linking the simulator.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace dralvo::sim {

// A switched output or water tube: its state and whether an override forces it.
struct Output {
  bool on = false;
  bool overridden = false;
};

// Status byte of an output: the state in bit 0; 2 and 3 are the states forced by an override.
constexpr std::uint8_t StatusByte(Output o) {
  return static_cast<std::uint8_t>((o.overridden ? 2 : 0) | (o.on ? 1 : 0));
}

struct ExternalChannel {
  bool breaker_error = false;
  bool low_pressure = false;
  bool high_pressure = false;
  std::uint8_t temperature = 0;  // °C; the frame has no sign
  Output tubes[3];
};

enum class OperationMode : std::uint8_t { kHyphae = 0, kMushroom = 1 };
enum class ControlMode : std::uint8_t { kAuto = 0, kManual = 1 };

struct RoomChannel {
  std::uint8_t temperature = 0;  // °C
  std::uint8_t humidity = 0;     // % relative humidity
  OperationMode operation = OperationMode::kHyphae;
  ControlMode control = ControlMode::kAuto;
  bool breaker_error = false;
  Output lamp, ventilator, heater;
};

// The meter's values as the monitor shows them (after its ×10 on current and powers).
struct PowerReading {
  double voltage = 0;       // V
  double current = 0;       // A
  double active = 0;        // W
  double reactive = 0;      // VAr
  double apparent = 0;      // VA
  double power_factor = 0;  // -1 to 1
  double flow = 0;          // l/min
};

// What raw 32767 stands for on the monitor's screen. The meter's own full scales for the
// current (8.16 A) and the powers (3000) are multiplied by the monitor's CurrentScale of 10.
inline constexpr double kVoltageFullScale = 367.7;
inline constexpr double kCurrentFullScale = 8.16 * 10;
inline constexpr double kPowerFullScale = 3000.0 * 10;
inline constexpr double kPowerFactorFullScale = 1.0;
inline constexpr double kFlowFullScale = 100.0;

// raw = value × 32767 / full scale, rounded, held to the 16-bit range.
inline std::int16_t RawFromValue(double value, double full_scale) {
  const double raw = std::round(value * 32767.0 / full_scale);
  return static_cast<std::int16_t>(std::clamp(raw, -32768.0, 32767.0));
}

namespace detail {
inline void PushByte(std::string& frame, unsigned value) {
  frame.push_back(static_cast<char>(static_cast<std::uint8_t>(value)));
}
inline void PushRaw(std::string& frame, std::int16_t raw) {  // high byte first
  const auto u = static_cast<std::uint16_t>(raw);
  PushByte(frame, u >> 8);
  PushByte(frame, u & 0xFF);
}
}  // namespace detail

// "CH", 0, BE, LP, HP, T, T1, T2, T3: ten bytes.
inline std::string EncodeExternalFrame(const ExternalChannel& ch) {
  std::string f = "CH";
  detail::PushByte(f, 0);
  detail::PushByte(f, ch.breaker_error);
  detail::PushByte(f, ch.low_pressure);
  detail::PushByte(f, ch.high_pressure);
  detail::PushByte(f, ch.temperature);
  for (const Output& tube : ch.tubes) detail::PushByte(f, StatusByte(tube));
  return f;
}

// "CH", n, T, RH, 0, OM, CM, BE, 0, LA, VE, HE: thirteen bytes; the two zeros are fields
// the monitor does not show.
inline std::string EncodeRoomFrame(int room, const RoomChannel& ch) {
  std::string f = "CH";
  detail::PushByte(f, static_cast<unsigned>(room));
  detail::PushByte(f, ch.temperature);
  detail::PushByte(f, ch.humidity);
  detail::PushByte(f, 0);
  detail::PushByte(f, static_cast<unsigned>(ch.operation));
  detail::PushByte(f, static_cast<unsigned>(ch.control));
  detail::PushByte(f, ch.breaker_error);
  detail::PushByte(f, 0);
  detail::PushByte(f, StatusByte(ch.lamp));
  detail::PushByte(f, StatusByte(ch.ventilator));
  detail::PushByte(f, StatusByte(ch.heater));
  return f;
}

// "SP" and seven big-endian raw values: voltage, current, P, Q, S, power factor, flow.
inline std::string EncodePowerFrame(const PowerReading& p) {
  std::string f = "SP";
  detail::PushRaw(f, RawFromValue(p.voltage, kVoltageFullScale));
  detail::PushRaw(f, RawFromValue(p.current, kCurrentFullScale));
  detail::PushRaw(f, RawFromValue(p.active, kPowerFullScale));
  detail::PushRaw(f, RawFromValue(p.reactive, kPowerFullScale));
  detail::PushRaw(f, RawFromValue(p.apparent, kPowerFullScale));
  detail::PushRaw(f, RawFromValue(p.power_factor, kPowerFactorFullScale));
  detail::PushRaw(f, RawFromValue(p.flow, kFlowFullScale));
  return f;
}

// A text the monitor puts in its log: printable ASCII, at most one frame long, and not
// starting like a channel or power frame.
inline bool IsLogText(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  if (text.starts_with("CH") || text.starts_with("SP")) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace dralvo::sim
