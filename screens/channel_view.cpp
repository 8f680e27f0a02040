#include "screens/channel_view.h"

#include <optional>
#include <string>

#include "protocol/catalogue.h"
#include "screens/layout.h"
#include "screens/palette.h"

namespace dralvo {

namespace {

using namespace layout;

using Field = std::optional<std::uint8_t>;
using CellWriter = void (*)(TextConsole&, std::uint8_t, std::uint8_t, std::uint8_t);

// A field the frame holds goes to its cell; a missing one leaves the cell as it was.
void WriteIfHeld(CellWriter write, TextConsole& con, Field value, std::uint8_t column, int row) {
  if (value) write(con, *value, column, static_cast<std::uint8_t>(row));
}

void ShowExternalChannel(TextConsole& con, const ChannelFields& f) {
  const std::uint8_t c = kExternalColumn;
  const Field flags[] = {f.breaker, f.low_pressure, f.high_pressure};
  for (int i = 0; i < 3; ++i) WriteIfHeld(WriteFlagCell, con, flags[i], c, kExternalFlagRows[i]);
  if (f.temperature) {
    con.MoveCursor(c, kTemperatureRow);
    con.WriteInteger(*f.temperature);
    con.WriteText(std::string(" ") + kDegreeSign + "C ");
  }
  const Field tubes[] = {f.tube1, f.tube2, f.tube3};
  for (int i = 0; i < 3; ++i) WriteIfHeld(WriteFlagCell, con, tubes[i], c, kOutputRows[i]);
  for (int i = 0; i < 3; ++i) WriteIfHeld(WriteOverrideCell, con, tubes[i], c, kOverrideRows[i]);
}

// A room frame shorter than 13 characters lacks some of the lamp, ventilator and heater
// fields; the cells of the ones it lacks keep their older texts.
void ShowRoom(TextConsole& con, const ChannelFields& f) {
  const auto c = static_cast<std::uint8_t>(RoomColumn(f.channel));
  if (f.temperature) {
    con.MoveCursor(c, kTemperatureRow);
    con.WriteInteger(*f.temperature);
    con.WriteText(std::string(" ") + kDegreeSign + "C");
  }
  if (f.humidity) {
    con.MoveCursor(c, kHumidityRow);
    con.WriteInteger(*f.humidity);
    con.WriteText("%");
  }
  WriteIfHeld(WriteOperationModeCell, con, f.operation_mode, c, kOperationModeRow);
  WriteIfHeld(WriteControlModeCell, con, f.control_mode, c, kControlModeRow);
  WriteIfHeld(WriteFlagCell, con, f.breaker, c, kRoomBreakerRow);
  const Field outputs[] = {f.lamp, f.ventilator, f.heater};
  for (int i = 0; i < 3; ++i) WriteIfHeld(WriteFlagCell, con, outputs[i], c, kOutputRows[i]);
  for (int i = 0; i < 3; ++i) WriteIfHeld(WriteOverrideCell, con, outputs[i], c, kOverrideRows[i]);
}

}  // namespace

void WriteFlagCell(TextConsole& con, std::uint8_t value, std::uint8_t column, std::uint8_t row) {
  con.MoveCursor(column, row);
  // Bit 1 only says the state is forced, which the override row shows.
  if (const std::optional<bool> on = FlagState(value)) con.WriteChar(*on ? '1' : '0');
}

void WriteOverrideCell(TextConsole& con, std::uint8_t value, std::uint8_t column,
                       std::uint8_t row) {
  con.MoveCursor(column, row);
  // Five characters each, so every text covers the one before it.
  con.WriteText(value == 2 ? "off  " : value == 3 ? "on   " : "neut.");
}

void WriteControlModeCell(TextConsole& con, std::uint8_t value, std::uint8_t column,
                          std::uint8_t row) {
  con.MoveCursor(column, row);
  con.WriteChar(value == 0 ? 'A' : 'M');
}

void WriteOperationModeCell(TextConsole& con, std::uint8_t value, std::uint8_t column,
                            std::uint8_t row) {
  con.MoveCursor(column, row);
  con.WriteChar(value == 0 ? 'H' : value == 1 ? 'M' : 'D');
}

void ShowChannelFrame(TextConsole& con, const ChannelFields& fields) {
  // The screen has columns for channels 0 to 8 only; channel 9 would land on the right
  // border and higher ones off the screen, so such a frame is dropped whole.
  if (fields.channel > kLastRoom) return;

  con.SetForeground(palette::kScreenForeground);
  con.SetBackground(palette::kScreenBackground);
  con.SetWindow(1, 1, kColumns, kRows);
  if (fields.channel == 0)
    ShowExternalChannel(con, fields);
  else
    ShowRoom(con, fields);
}

}  // namespace dralvo
