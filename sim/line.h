// The simulator's side of the serial line: a pseudo-terminal whose device end the monitor
// opens, or a real serial port for a null-modem cable. Output is paced like 9600 baud 8N1.
#pragma once

#include <string>
#include <string_view>

#include <termios.h>

namespace dralvo::sim {

// Ten bit times (start, eight data, stop) at 9600 baud.
inline constexpr long kByteNanoseconds = 10L * 1'000'000'000L / 9600;

class Line {
 public:
  Line() = default;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  ~Line();

  // A pseudo-terminal pair in raw mode. The device end stays open here as well, so the
  // line does not hang up while the monitor closes and reopens it. False with `error` set.
  bool OpenPseudoTerminal(std::string& error);
  // A serial device at 9600 baud 8N1, raw, no flow control; its settings are restored at
  // the end. False with `error` set.
  bool OpenDevice(const std::string& path, std::string& error);

  // The path the monitor opens.
  const std::string& DevicePath() const { return path_; }

  // Sends the frame one byte a bit-time apart and returns once its last byte is on the
  // line. Bytes that nobody is reading fall off, as on a cable without a listener.
  // False with `error` set when a real device went away.
  bool SendFrame(std::string_view frame, std::string& error);

  // Waits until the monitor has read everything sent, at most `timeout_ms`, or until a stop
  // signal.
  void Drain(int timeout_ms);

 private:
  bool WriteByte(unsigned char byte, std::string& error);

  int out_ = -1;    // where the bytes are written: the pty's master end or the device
  int slave_ = -1;  // the pty's device end, held open; -1 for a real device
  std::string path_;
  bool restore_ = false;
  termios saved_{};
};

// The stop signals (SIGINT, SIGTERM, SIGHUP) wake the waits through base/signals' self-pipe;
// the simulator catches nothing else and never empties the pipe, so it stays readable from
// the first stop on. Until signals::Started() a stop ends it at once with status 0: the
// start's steps (a replay's files, the device's open) wait on no pipe. Throws
// signals::SetupError.
void InstallStopSignals();
// A stop signal has come.
bool StopRequested();
// Sleeps `ms` milliseconds, or less once a stop signal has come.
void SleepMs(long ms);

}  // namespace dralvo::sim
