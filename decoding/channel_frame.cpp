#include "decoding/channel_frame.h"

#include <cstddef>
#include <string>

#include "screens/layout.h"

namespace dralvo {

namespace {

// "CH", the channel number and seven fields: a complete external frame, and the shortest
// frame of either kind that is shown.
constexpr std::size_t kMinimumFrameLength = 10;
constexpr std::size_t kRoomFrameLength = 13;
using layout::kExternalColumn;
using layout::kLastRoom;
using layout::RoomColumn;

// The byte at 1-based `position`, as the unsigned field value it is.
std::uint8_t At(std::string_view frame, std::size_t position) {
  return static_cast<std::uint8_t>(frame[position - 1]);
}

void ShowExternalChannel(TextConsole& con, std::string_view frame) {
  for (std::size_t k = 4; k <= 6; ++k)
    WriteFlagCell(con, At(frame, k), kExternalColumn, static_cast<std::uint8_t>(k + 1));
  con.MoveCursor(kExternalColumn, 3);
  con.WriteInteger(At(frame, 7));
  con.WriteText(std::string(" ") + layout::kDegreeSign + "C ");
  for (std::size_t k = 8; k <= 10; ++k)
    WriteFlagCell(con, At(frame, k), kExternalColumn, static_cast<std::uint8_t>(k));
  for (std::size_t k = 8; k <= 10; ++k)
    WriteOverrideCell(con, At(frame, k), kExternalColumn, static_cast<std::uint8_t>(k + 5));
}

// A room frame shorter than 13 characters shows the lamp, ventilator and heater fields it
// has; the cells of the ones it lacks keep their older texts.
void ShowRoom(TextConsole& con, std::string_view frame, int room) {
  const auto c = static_cast<std::uint8_t>(RoomColumn(room));
  con.MoveCursor(c, 3);
  con.WriteInteger(At(frame, 4));
  con.WriteText(std::string(" ") + layout::kDegreeSign + "C");
  con.MoveCursor(c, 4);
  con.WriteInteger(At(frame, 5));
  con.WriteText("%");
  WriteOperationModeCell(con, At(frame, 7), c, 5);
  WriteControlModeCell(con, At(frame, 8), c, 6);
  WriteFlagCell(con, At(frame, 9), c, 7);
  const std::size_t last = frame.size() < kRoomFrameLength ? frame.size() : kRoomFrameLength;
  for (std::size_t k = 11; k <= last; ++k)
    WriteFlagCell(con, At(frame, k), c, static_cast<std::uint8_t>(k - 3));
  for (std::size_t k = 11; k <= last; ++k)
    WriteOverrideCell(con, At(frame, k), c, static_cast<std::uint8_t>(k + 2));
}

}  // namespace

void WriteFlagCell(TextConsole& con, std::uint8_t value, std::uint8_t column, std::uint8_t row) {
  con.MoveCursor(column, row);
  // The low bit is the state; bit 1 only says it is forced, which the override row shows.
  if (value <= 3) con.WriteChar((value & 1) ? '1' : '0');
}

void WriteOverrideCell(TextConsole& con, std::uint8_t value, std::uint8_t column, std::uint8_t row) {
  con.MoveCursor(column, row);
  // Five characters each, so every text covers the one before it.
  con.WriteText(value == 2 ? "off  " : value == 3 ? "on   " : "neut.");
}

void WriteControlModeCell(TextConsole& con, std::uint8_t value, std::uint8_t column, std::uint8_t row) {
  con.MoveCursor(column, row);
  con.WriteChar(value == 0 ? 'A' : 'M');
}

void WriteOperationModeCell(TextConsole& con, std::uint8_t value, std::uint8_t column,
                            std::uint8_t row) {
  con.MoveCursor(column, row);
  con.WriteChar(value == 0 ? 'H' : value == 1 ? 'M' : 'D');
}

void ShowChannelFrame(TextConsole& con, std::string_view frame) {
  if (frame.size() < kMinimumFrameLength) return;
  const std::uint8_t channel = At(frame, 3);
  // The screen has columns for channels 0 to 8 only; channel 9 would land on the right
  // border and higher ones off the screen, so such a frame is dropped whole.
  if (channel > kLastRoom) return;

  con.SetForeground(15);
  con.SetBackground(1);
  con.SetWindow(1, 1, kColumns, kRows);
  if (channel == 0)
    ShowExternalChannel(con, frame);
  else
    ShowRoom(con, frame, channel);
}

}  // namespace dralvo
