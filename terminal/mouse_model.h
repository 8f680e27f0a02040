// The mouse as a PC mouse driver keeps it, built from the terminal's mouse reports: the
// pointer's cell, the buttons held and the cell of the last left press. Pure: the terminal
// layer queues reports as they are decoded and advances the model between polls.
#pragma once

#include <cstdint>
#include <deque>

#include "terminal/input_decoder.h"

namespace dralvo {

class MouseModel {
 public:
  // Column 1, row 1 before any report: the screen's corner, in no hint region, so the
  // hints show their default text until the pointer is first seen.
  static constexpr int kStartColumn = 1, kStartRow = 1;

  // Press and release reports queued at most; a press beyond them is dropped.
  static constexpr std::size_t kMaxQueuedChanges = 16;

  // In arrival order; runs of motion may be merged, never across a press or release. A
  // press not taken (`take_presses` false: the screen is not shown; or the queue is full)
  // is dropped, and its button counts as not held until the terminal reports it released,
  // so that no later report turns it into a click.
  void Queue(const InputEvent& mouse_event, bool take_presses = true);
  // Applies queued reports in order and stops right after the first press or release, so that every
  // button change stays visible for at least one pass of the control loop (a click whose press and
  // release arrive in one read is still seen by the next pass's click test). Returns true if anything changed.
  bool Advance();
  bool HasQueued() const;
  int Column() const; int Row() const;            // pointer cell now
  int PressColumn() const; int PressRow() const;  // cell of the last left press (0,0 before any)
  std::uint16_t Buttons() const;                  // buttons held now

 private:
  std::deque<InputEvent> queued_;  // mouse reports only
  std::size_t queued_changes_ = 0;
  std::uint16_t reported_ = 0;        // buttons held as the last report said
  std::uint16_t ignored_ = 0;         // ... of them, pressed but not taken
  std::uint16_t queued_buttons_ = 0;  // buttons held once the queue is applied
  int column_ = kStartColumn, row_ = kStartRow;
  int press_column_ = 0, press_row_ = 0;
  std::uint16_t buttons_ = 0;
};

}  // namespace dralvo
