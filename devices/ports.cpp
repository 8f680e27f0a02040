/*
 * Maps serial I/O bases to port numbers and back, and port numbers to device paths that the
 * environment can override.
 */
#include "devices/ports.h"

#include <cstdlib>

namespace dralvo {

int PortForBase(std::uint16_t base) {
  switch (base) {
    case 0x3F8: return 1;
    case 0x2F8: return 2;
    case 0x2E8: return 3;
    case 0x3E8: return 4;
    default: return 0;
  }
}

std::uint16_t BaseForPort(int port) {
  // Indexed by port - 1, so the order must mirror the switch above: 0x2E8 is port 3.
  static constexpr std::uint16_t kBases[] = {0x3F8, 0x2F8, 0x2E8, 0x3E8};
  return port >= 1 && port <= 4 ? kBases[port - 1] : 0;
}

std::string PortPath(int port) {
  const std::string name = "DRALVO_COM" + std::to_string(port);
  if (const char* value = std::getenv(name.c_str()); value != nullptr && *value != '\0') {
    return value;
  }
  return "/dev/ttyS" + std::to_string(port - 1);
}

}  // namespace dralvo
