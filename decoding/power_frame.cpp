#include "decoding/power_frame.h"

#include <cstddef>
#include <cstdint>

#include "decoding/scaling.h"
#include "screens/layout.h"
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

void WriteValueAt(TextConsole& con, layout::Position cell, double value, int decimals,
                  std::string_view unit) {
  con.MoveCursor(cell.column, cell.row);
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
  for (const layout::Rect& w : layout::kMeterValueWindows) {
    con.SetWindow(w.x1, w.y1, w.x2, w.y2);
    con.ClearWindow();
  }
  con.SetWindow(1, 1, kColumns, kRows);

  WriteValueAt(con, layout::kVoltageCell, voltage, 2, " V");
  WriteValueAt(con, layout::kCurrentCell, current, 2, " A");
  WriteValueAt(con, layout::kActiveCell, active, 2, " W");
  WriteValueAt(con, layout::kReactiveCell, reactive, 2, " VAr");
  WriteValueAt(con, layout::kApparentCell, apparent, 2, " VA");
  WriteValueAt(con, layout::kPowerFactorCell, power_factor, 4, "");
  WriteValueAt(con, layout::kFlowCell, flow, 2, " l/min");
}

}  // namespace dralvo
