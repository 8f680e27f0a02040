#include "terminal/mouse_model.h"

namespace dralvo {

void MouseModel::Queue(const InputEvent& mouse_event, bool take_presses) {
  if (mouse_event.kind != InputEvent::Kind::Mouse) return;
  const std::uint16_t pressed = mouse_event.buttons & ~reported_;
  reported_ = mouse_event.buttons;
  if (!take_presses || queued_changes_ >= kMaxQueuedChanges) ignored_ |= pressed;
  ignored_ &= mouse_event.buttons;  // released: no longer ignored

  InputEvent e = mouse_event;
  e.buttons = mouse_event.buttons & ~ignored_;
  // A change is what changes the buttons held, once the dropped presses are left out.
  e.button_change = e.buttons != queued_buttons_;
  queued_buttons_ = e.buttons;
  // Only the last position of a run of motion matters; a press or release keeps its place.
  if (!e.button_change && !queued_.empty() && !queued_.back().button_change) {
    queued_.back() = e;
  } else {
    queued_.push_back(e);
    if (e.button_change) ++queued_changes_;
  }
}

bool MouseModel::Advance() {
  bool changed = false;
  while (!queued_.empty()) {
    const InputEvent e = queued_.front();
    queued_.pop_front();
    if (e.button_change) --queued_changes_;
    const bool left_pressed = e.button_change && (e.buttons & 1) && !(buttons_ & 1);
    if (left_pressed && (press_column_ != e.column || press_row_ != e.row)) {
      press_column_ = e.column;
      press_row_ = e.row;
      changed = true;
    }
    if (column_ != e.column || row_ != e.row || buttons_ != e.buttons) changed = true;
    column_ = e.column;
    row_ = e.row;
    buttons_ = e.buttons;
    if (e.button_change) break;
  }
  return changed;
}

bool MouseModel::HasQueued() const { return !queued_.empty(); }
int MouseModel::Column() const { return column_; }
int MouseModel::Row() const { return row_; }
int MouseModel::PressColumn() const { return press_column_; }
int MouseModel::PressRow() const { return press_row_; }
std::uint16_t MouseModel::Buttons() const { return buttons_; }

}  // namespace dralvo
