// Which device stands for which PC serial port. Port n (1 to 4) is the device named by the
// environment variable DRALVO_COMn, else /dev/ttyS0 to /dev/ttyS3.
#pragma once

#include <cstdint>
#include <string>

namespace dralvo {

int PortForBase(std::uint16_t base);  // 0x3F8 1, 0x2F8 2, 0x2E8 3, 0x3E8 4, else 0
std::uint16_t BaseForPort(int port);  // the reverse: 1 0x3F8, ..., 4 0x3E8, else 0
std::string PortPath(int port);       // DRALVO_COMn when set and not empty, else /dev/ttyS<n-1>

}  // namespace dralvo
