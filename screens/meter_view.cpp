/*
 * Writes one decoded power frame into the meter section: the colours are set, the old electrical
 * values blanked, then each number is written with its unit. The fixed labels are not touched, so
 * they must have been drawn before.
 */
#include "screens/meter_view.h"

#include <string_view>

#include "screens/layout.h"
#include "screens/palette.h"

namespace dralvo {

namespace {

void WriteValueAt(TextConsole& con, layout::Position cell, double value, int decimals,
                  std::string_view unit) {
  // The unit follows wherever the number ends, so its column moves with the number's length.
  con.MoveCursor(cell.column, cell.row);
  con.WriteReal(value, decimals);
  con.WriteText(unit);
}

}  // namespace

void ShowPowerFrame(TextConsole& con, const PowerValues& v) {
  con.SetForeground(palette::kScreenForeground);
  con.SetBackground(palette::kScreenBackground);
  // The six electrical values each get a fresh window; the flow cell is only written over.
  for (const layout::Rect& w : layout::kMeterValueWindows) {
    con.SetWindow(w.x1, w.y1, w.x2, w.y2);
    con.ClearWindow();
  }
  // The cells are screen positions; without this the cursor would count from the corner of the
  // last value window.
  con.SetWindow(1, 1, kColumns, kRows);

  WriteValueAt(con, layout::kVoltageCell, v.voltage, kMeterDecimals, " V");
  WriteValueAt(con, layout::kCurrentCell, v.current, kMeterDecimals, " A");
  WriteValueAt(con, layout::kActiveCell, v.active, kMeterDecimals, " W");
  WriteValueAt(con, layout::kReactiveCell, v.reactive, kMeterDecimals, " VAr");
  WriteValueAt(con, layout::kApparentCell, v.apparent, kMeterDecimals, " VA");
  WriteValueAt(con, layout::kPowerFactorCell, v.power_factor, kPowerFactorDecimals, "");
  WriteValueAt(con, layout::kFlowCell, v.flow, kMeterDecimals, " l/min");
}

}  // namespace dralvo
