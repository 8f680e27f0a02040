// A pseudo-terminal whose device end a program opens as its serial line (by path); the
// test or bench writes the line's bytes on the master end.
#pragma once

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace dralvo::e2e {

struct SerialPty {
  SerialPty() {
    int slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    ::close(slave);
    path = name;
  }
  ~SerialPty() { ::close(master); }
  SerialPty(const SerialPty&) = delete;
  SerialPty& operator=(const SerialPty&) = delete;
  void Write(const std::string& bytes) const {
    [[maybe_unused]] const ssize_t n = ::write(master, bytes.data(), bytes.size());
  }
  int master = -1;
  std::string path;
};

}  // namespace dralvo::e2e
