#include "screens/clock_display.h"

namespace dralvo {

std::string TwoDigits(std::uint16_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() == 1) digits.insert(0, 1, '0');
  return digits;
}

void UpdateClock(TextConsole& con, Clock& clock, std::optional<TimeOfDay>& LastShownTime) {
  con.SetWindow(1, 1, 80, 25);
  con.SetBackground(1);
  con.SetForeground(15);
  const TimeOfDay now = clock.ReadClock();
  // Called far more often than once a second: write only when the second has changed.
  if (LastShownTime && LastShownTime->hour == now.hour && LastShownTime->minute == now.minute &&
      LastShownTime->second == now.second)
    return;
  // Only the digit pairs: the colons and blanks belong to the title " HH:MM:SS ".
  con.MoveCursor(71, 1);
  con.WriteText(TwoDigits(now.hour));
  con.MoveCursor(74, 1);
  con.WriteText(TwoDigits(now.minute));
  con.MoveCursor(77, 1);
  con.WriteText(TwoDigits(now.second));
  LastShownTime = TimeOfDay{now.hour, now.minute, now.second, 0};
}

}  // namespace dralvo
