#include "screens/clock_display.h"

#include "screens/layout.h"
#include "screens/palette.h"

namespace dralvo {

std::string TwoDigits(std::uint16_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() == 1) digits.insert(0, 1, '0');
  return digits;
}

std::string HoursMinutesSeconds(const TimeOfDay& t) {
  return TwoDigits(t.hour) + ":" + TwoDigits(t.minute) + ":" + TwoDigits(t.second);
}

void UpdateClock(TextConsole& con, Clock& clock, std::optional<TimeOfDay>& LastShownTime) {
  con.SetWindow(1, 1, kColumns, kRows);
  con.SetBackground(palette::kScreenBackground);
  con.SetForeground(palette::kScreenForeground);
  const TimeOfDay now = clock.ReadClock();
  // Called far more often than once a second: write only when the second has changed.
  if (LastShownTime && LastShownTime->hour == now.hour && LastShownTime->minute == now.minute &&
      LastShownTime->second == now.second)
    return;
  // Only the digit pairs: the colons and blanks belong to the title " HH:MM:SS ".
  const std::uint16_t pairs[] = {now.hour, now.minute, now.second};
  for (int i = 0; i < 3; ++i) {
    con.MoveCursor(layout::kClockColumns[i], layout::kClockRow);
    con.WriteText(TwoDigits(pairs[i]));
  }
  LastShownTime = TimeOfDay{now.hour, now.minute, now.second, 0};
}

}  // namespace dralvo
