#include "decoding/power_frame.h"

#include <cstddef>
#include <cstdint>

#include "decoding/scaling.h"
#include "screens/tables.h"

namespace dralvo {

namespace {

// "SP" and seven two-byte values.
constexpr std::size_t kPowerFrameLength = 16;

// The value at `position` (1-based) and the next one, high byte first, as a signed 16-bit
// number: 0xFF 0xFF is -1, 0x80 0x00 is -32768.
std::int16_t RawAt(std::string_view frame, std::size_t position) {
  const auto high = static_cast<std::uint8_t>(frame[position - 1]);
  const auto low = static_cast<std::uint8_t>(frame[position]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(high << 8 | low));
}

void WriteValueAt(TextConsole& con, int column, int row, double value, int decimals,
                  std::string_view unit) {
  con.MoveCursor(column, row);
  con.WriteReal(value, decimals);
  con.WriteText(unit);
}

}  // namespace

void ShowPowerFrame(TextConsole& con, std::string_view frame) {
  if (frame.size() < kPowerFrameLength) return;

  const double voltage = ScaleVoltage(RawAt(frame, 3));
  const double current = ScaleCurrent(RawAt(frame, 5)) * CurrentScale;
  const double active = ScalePower(RawAt(frame, 7)) * CurrentScale;
  const double reactive = ScalePower(RawAt(frame, 9)) * CurrentScale;
  const double apparent = ScalePower(RawAt(frame, 11)) * CurrentScale;
  const double power_factor = ScalePowerFactor(RawAt(frame, 13));
  const double flow = ScaleFlow(RawAt(frame, 15));

  con.SetForeground(15);
  con.SetBackground(1);
  // The six electrical values each get a fresh window; the flow cell is only written over.
  con.SetWindow(9, 17, 21, 18);
  con.ClearWindow();
  con.SetWindow(30, 17, 41, 18);
  con.ClearWindow();
  con.SetWindow(46, 17, 61, 18);
  con.ClearWindow();
  con.SetWindow(1, 1, kColumns, kRows);

  WriteValueAt(con, 9, 17, voltage, 2, " V");
  WriteValueAt(con, 9, 18, current, 2, " A");
  WriteValueAt(con, 30, 18, active, 2, " W");
  WriteValueAt(con, 46, 17, reactive, 2, " VAr");
  WriteValueAt(con, 46, 18, apparent, 2, " VA");
  WriteValueAt(con, 30, 17, power_factor, 4, "");
  WriteValueAt(con, 67, 17, flow, 2, " l/min");
}

}  // namespace dralvo
