/*
 * Recolours the cells of values already on the console to show stale and alarm states; the
 * characters are only read. ValueStretches derives the cells from the layout, and both Show
 * functions pick their slot's stretches from it for Recolour, which sets each cell's attribute
 * anew, so an earlier form needs no separate reset.
 */
#include "screens/value_forms.h"

#include "screens/layout.h"
#include "screens/palette.h"

namespace dralvo {

namespace {

// Columns x1 to x2 of `row`: up to the last non-blank cell in the form, the rest plain.
void Recolour(TextConsole& con, int row, int x1, int x2, bool stale, bool alarm,
              bool unacknowledged = false) {
  const std::uint8_t plain = MakeAttr(palette::kScreenForeground, palette::kScreenBackground);
  const bool urgent = alarm && unacknowledged;
  std::uint8_t form =
      stale ? MakeAttr(alarm ? palette::kStaleAlarmForeground : palette::kStaleForeground,
                       palette::kStaleBackground)
            : MakeAttr(urgent ? palette::kUnacknowledgedForeground : palette::kScreenForeground,
                       alarm ? palette::kAlarmBackground : palette::kScreenBackground);
  // Added after the choice above, so a stale value blinks too while its alarm is unacknowledged.
  if (urgent) form = static_cast<std::uint8_t>(form | kBlinkBit);
  // Starts before the first column, so a stretch of nothing but blanks or 0 characters takes no
  // form at all.
  int last = x1 - 1;
  for (int x = x1; x <= x2; ++x) {
    const std::uint8_t ch = con.At(x, row).ch;
    if (ch != ' ' && ch != 0) last = x;
  }
  for (int x = x1; x <= x2; ++x) con.At(x, row).attr = x <= last ? form : plain;
}

}  // namespace

std::vector<ValueStretch> ValueStretches() {
  std::vector<ValueStretch> stretches;
  for (int n = 0; n <= kLastRoom; ++n) {
    // Both ends count: column 10 with width 5 gives 10 to 14.
    const int x1 = layout::ChannelColumn(n), x2 = x1 + layout::ValueWidth(n) - 1;
    for (const int row : layout::kValueRows) {
      if (layout::HasValueRow(n, row)) stretches.push_back({n, row, x1, x2});
    }
  }
  for (const layout::Rect& w : layout::kMeterValueWindows)
    for (int row = w.y1; row <= w.y2; ++row) stretches.push_back({kMeterSlot, row, w.x1, w.x2});
  const layout::Rect& f = layout::kFlowValueCells;
  stretches.push_back({kMeterSlot, f.y1, f.x1, f.x2});
  return stretches;
}

void ShowChannelLook(TextConsole& con, int n, ValueLook look) {
  if (n < 0 || n > kLastRoom) return;
  for (const ValueStretch& s : ValueStretches()) {
    if (s.slot != n) continue;
    // Each mask is shifted until the row's bit is lowest: 0x10 stands for row 4.
    Recolour(con, s.row, s.x1, s.x2, look.stale, (look.alarm_rows >> s.row & 1u) != 0,
             (look.unacknowledged_rows >> s.row & 1u) != 0);
  }
}

void ShowMeterLook(TextConsole& con, bool stale) {
  for (const ValueStretch& s : ValueStretches()) {
    if (s.slot == kMeterSlot) Recolour(con, s.row, s.x1, s.x2, stale, false);
  }
}

}  // namespace dralvo
