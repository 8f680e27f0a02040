// The devices the control loop and the screens work with, as one bundle.
#pragma once

#include "devices/clock.h"
#include "devices/frame_source.h"
#include "devices/keyboard.h"
#include "devices/mouse.h"
#include "devices/serial.h"
#include "devices/text_console.h"

namespace dralvo {

struct Devices {
  TextConsole& console;
  Keyboard& keyboard;
  Mouse& mouse;
  SerialLine& serial;  // opened and set up at start
  Clock& clock;
  FrameSource& frames;  // where the loop takes its frames, served by the clock's waits
};

}  // namespace dralvo
