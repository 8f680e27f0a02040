// The devices the control loop and the screens work with, as one bundle.
#pragma once

#include "devices/clock.h"
#include "devices/keyboard.h"
#include "devices/mouse.h"
#include "devices/serial.h"
#include "devices/text_console.h"

namespace dralvo {

struct Devices {
  TextConsole& console;
  Keyboard& keyboard;
  Mouse& mouse;
  SerialLine& serial;
  Clock& clock;
};

}  // namespace dralvo
