// PosixSerialLine on pseudo-terminal pairs: the test writes to the master side, the line
// reads the slave device by its path.
#include "serial/serial_port.h"

#include "core/line_notes.h"
#include "devices/ports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/devpts.h"
#include "support/login_terminal.h"
#include "support/hex.h"
#include "support/links.h"

namespace dralvo {
namespace {

// The kernel's BOTHER (speed given in c_ospeed), which glibc's headers do not name.
constexpr speed_t kOtherSpeed = CBAUDEX;

using testing::Hex;
using testing::PrivateDevpts;

// Sets (or with nullptr unsets) an environment variable for the scope of one test.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value, 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct Pty {
  Pty() {
    char name[256];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
    path = name;
  }
  ~Pty() {
    CloseMaster();
    if (slave >= 0) ::close(slave);
  }
  void CloseMaster() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  // Both ends gone, as when a USB adapter is pulled: the device node goes too.
  void Unplug() {
    CloseMaster();
    if (slave >= 0) ::close(slave);
    slave = -1;
  }
  void Send(const std::vector<std::uint8_t>& bytes) const {
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  termios Settings() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return t;
  }
  int master = -1;
  int slave = -1;  // held open by the test to read the settings back
  std::string path;
};

// What arrives until `count` bytes have come or the line has been quiet for 200 ms.
std::vector<std::uint8_t> Receive(PosixSerialLine& line, std::size_t count) {
  std::vector<std::uint8_t> got;
  for (int waits = 0; got.size() < count && waits < 20;) {
    std::string chunk;
    if (line.SerialReadAvailable(chunk) > 0) {
      got.insert(got.end(), chunk.begin(), chunk.end());
      waits = 0;
      continue;
    }
    pollfd p{line.WaitFd(), POLLIN, 0};
    if (line.WaitFd() < 0 || ::poll(&p, 1, 10) == 0) ++waits;
  }
  return got;
}

TEST(SerialPort, LineControlSelectsDataBitsStopBitsAndParity) {
  struct Case {
    std::uint8_t lineControl;
    tcflag_t cflag;
  };
  const Case cases[] = {
      {0x00, CS5},
      {0x01, CS6},
      {0x02, CS7},
      {0x03, CS8},
      {0x07, CS8 | CSTOPB},
      {0x0B, CS8 | PARENB | PARODD},           // odd
      {0x1B, CS8 | PARENB},                    // even
      {0x2B, CS8 | PARENB | CMSPAR | PARODD},  // mark
      {0x3B, CS8 | PARENB | CMSPAR},           // space
      {0x13, CS8},                             // even select without parity enable
      {0xC3, CS8},                             // DLAB and break have no termios meaning
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LineControlCflag(c.lineControl), c.cflag)
        << "lineControl 0x" << std::hex << unsigned{c.lineControl};
  }
}

// A character's bits at the divisor's speed, rounded up; the line's own once a divisor is set.
TEST(SerialPort, ACharacterTakesItsBitsAtTheDivisorsSpeed) {
  struct Case {
    std::uint8_t lineControl;
    std::uint16_t divisor;
    std::uint64_t ns;
  };
  const Case cases[] = {
      {0x03, 12, 1'041'667},     // 8N1 at 9600: 10 bits
      {0x1F, 12, 1'250'000},     // 8E2: 12 bits
      {0x00, 1, 60'764},         // 5N1 at 115200: 7 bits
      {0x04, 1, 69'445},         // 5 bits and one and a half stop bits, counted as two
      {0x03, 0, 5'688'888'889},  // 65536: 1.76 baud
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CharacterNs(c.lineControl, c.divisor), c.ns)
        << "lineControl 0x" << std::hex << unsigned{c.lineControl} << std::dec << " divisor "
        << c.divisor;
  }
  Pty pty;
  ScopedEnv env("DRALVO_COM1", pty.path.c_str());
  PosixSerialLine line;
  line.SerialOpen(0x3F8, 3);
  EXPECT_EQ(line.CharacterTimeNs(), 0u) << "the device's own speed is not known";
  line.SerialSetDivisor(12);
  EXPECT_EQ(line.CharacterTimeNs(), 1'041'667u);
}

TEST(SerialPort, OpenMakesTheLineRawAndDivisorTwelveIs9600) {
  Pty pty;
  ScopedEnv env("DRALVO_COM1", pty.path.c_str());
  termios cooked = pty.Settings();
  cooked.c_iflag |= ICRNL | IXON | ISTRIP;
  cooked.c_oflag |= OPOST;
  cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  cfsetspeed(&cooked, B2400);
  ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &cooked), 0);

  PosixSerialLine line;
  line.SerialOpen(0x3F8, 3);
  line.SerialSetDivisor(12);

  const termios t = pty.Settings();
  EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | INPCK), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
  EXPECT_EQ(cfgetispeed(&t), speed_t(B9600));
}

TEST(SerialPort, DivisorGivesTheStandardSpeedWhenExact) {
  struct Case {
    std::uint16_t divisor;
    speed_t speed;
  };
  const Case cases[] = {
      {1, B115200}, {2, B57600}, {3, B38400}, {12, B9600}, {96, B1200}, {384, B300},
      {7, kOtherSpeed},    // 16457 baud, no standard constant
      {767, kOtherSpeed},  // 150.2 baud is not 150
      {0, kOtherSpeed},  // 65536 on the UART
  };
  Pty pty;
  ScopedEnv env("DRALVO_COM2", pty.path.c_str());
  PosixSerialLine line;
  line.SerialOpen(0x2F8, 3);
  for (const Case& c : cases) {
    line.SerialSetDivisor(c.divisor);
    const termios t = pty.Settings();
    EXPECT_EQ(t.c_cflag & CBAUD, c.speed) << "divisor " << c.divisor;
  }
}

TEST(SerialPort, InputBeforeOpenIsDropped) {
  Pty pty;
  ScopedEnv env("DRALVO_COM1", pty.path.c_str());
  termios raw = pty.Settings();
  cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &raw), 0);
  pty.Send({'s', 't', 'a', 'l', 'e'});
  pollfd p{pty.slave, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1) << "stale bytes never reached the slave";

  PosixSerialLine line;
  line.SerialOpen(0x3F8, 3);
  pty.Send({'n', 'e', 'w'});
  const std::vector<std::uint8_t> want = {'n', 'e', 'w'};
  const std::vector<std::uint8_t> got = Receive(line, 10);
  EXPECT_EQ(got, want) << Hex(got);
}

TEST(SerialPort, EveryByteValueArrivesUnchanged) {
  // Control characters that a terminal would act on (CR, LF, ^C, ^D, ^Q, ^S, ^Z, ESC, DEL,
  // 0x00, 0xFF) are frame content here.
  std::vector<std::uint8_t> sent;
  for (int b = 0; b < 256; ++b) sent.push_back(std::uint8_t(b));
  sent.insert(sent.end(), {0x0D, 0x0A, 0x0D, 0x00, 0xFF, 0x03, 0x1B});

  Pty pty;
  ScopedEnv env("DRALVO_COM4", pty.path.c_str());
  PosixSerialLine line;
  line.SerialOpen(0x3E8, 3);
  line.SerialSetDivisor(12);
  pty.Send(sent);
  const std::vector<std::uint8_t> got = Receive(line, sent.size() + 1);
  EXPECT_EQ(got, sent) << "got " << Hex(got);
}

TEST(SerialPort, QuietLineIsNeitherDataNorAnUnplug) {
  Pty pty;
  ScopedEnv env("DRALVO_COM1", pty.path.c_str());
  PosixSerialLine line;
  line.SerialOpen(0x3F8, 3);
  line.SerialSetDivisor(12);
  std::string chunk;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(line.SerialReadAvailable(chunk), 0u) << "call " << i;
  EXPECT_GE(line.WaitFd(), 0);
}

TEST(SerialPort, LostDeviceClosesTheLineQuietly) {
  Pty pty;
  ScopedEnv env("DRALVO_COM1", pty.path.c_str());
  PosixSerialLine line;
  line.SerialOpen(0x3F8, 3);
  pty.CloseMaster();
  std::string chunk;
  for (int i = 0; i < 100 && line.WaitFd() >= 0; ++i) {
    EXPECT_EQ(line.SerialReadAvailable(chunk), 0u);
    ::usleep(1000);
  }
  EXPECT_EQ(line.WaitFd(), -1);
  EXPECT_EQ(line.SerialReadAvailable(chunk), 0u);
}

using dralvo::testing::CookedDevice;
using dralvo::testing::ModesOf;
using dralvo::testing::Repoint;
using dralvo::testing::TermiosModes;
using dralvo::testing::Unlocked;

// Reads the line as the control loop would, every millisecond, for `ms`; returns
// the line events that came meanwhile, as the monitor's log shows them.
std::vector<std::string> Poll(PosixSerialLine& line, int ms, bool until_lost = false,
                              bool until_back = false) {
  std::vector<std::string> events;
  for (int i = 0; i < ms; ++i) {
    std::string ignored;
    line.SerialReadAvailable(ignored);
    while (const auto e = line.TakeLineEvent()) events.push_back(SerialLogNote(*e));
    if (until_back && !line.Lost()) break;
    if (until_lost && line.Lost()) break;
    ::usleep(1000);
  }
  return events;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "[" + l + "] ";
  return out;
}

TEST(SerialPort, UnpluggedDeviceIsOpenedAgainBehindTheSamePath) {
  const std::filesystem::path link =
      std::filesystem::temp_directory_path() / ("dralvo-replug-" + std::to_string(::getpid()));
  const std::filesystem::path file = link.string() + ".file";
  { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  auto first = std::make_unique<Pty>();
  Repoint(link, first->path);
  ScopedEnv env("DRALVO_COM1", link.c_str());
  const std::string where = "COM1 (" + link.string() + ")";

  PosixSerialLine line;
  line.SerialOpen(0x3F8, 0x07);  // 8 bits, two stop bits: must survive the reopen
  line.SerialSetDivisor(12);
  // The link goes with the device, as udev removes it; a pseudo-terminal made meanwhile
  // elsewhere may take the old device's name.
  first->Unplug();
  std::filesystem::remove(link);
  std::vector<std::string> events = Poll(line, 100);
  EXPECT_TRUE(line.Lost());
  EXPECT_EQ(line.WaitFd(), -1);
  EXPECT_EQ(events, std::vector<std::string>{where + " lost: device gone; retrying"})
      << Joined(events);

  // The path leads nowhere, then to something that is no serial device, then nowhere again:
  // the first is what "gone" already said; each change is told, however often it is tried,
  // so that the last note gives the reason of now.
  events = Poll(line, 1100);
  EXPECT_TRUE(events.empty()) << Joined(events);
  Repoint(link, file.string());
  events = Poll(line, 2200);
  EXPECT_EQ(events, std::vector<std::string>{"COM1 still lost: not a serial device"}) << Joined(events);
  std::filesystem::remove(link);
  events = Poll(line, 1100);
  EXPECT_EQ(events, std::vector<std::string>{"COM1 still lost: no such device"}) << Joined(events);
  EXPECT_TRUE(line.Lost());

  Pty second;
  termios cooked = second.Settings();
  cooked.c_lflag |= ICANON | ECHO;
  cfsetspeed(&cooked, B2400);
  ASSERT_EQ(::tcsetattr(second.slave, TCSANOW, &cooked), 0);
  Repoint(link, second.path);
  events = Poll(line, 1500, false, true);
  EXPECT_FALSE(line.Lost());
  EXPECT_EQ(events, std::vector<std::string>{"COM1 back"}) << Joined(events);
  const termios t = second.Settings();
  EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB), tcflag_t(CS8 | CSTOPB));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(cfgetispeed(&t), speed_t(B9600));

  const std::vector<std::uint8_t> want = {'C', 'H', 0x00, 0xFF};
  second.Send(want);
  const std::vector<std::uint8_t> got = Receive(line, want.size());
  EXPECT_EQ(got, want) << Hex(got);
  std::filesystem::remove(link);
  std::filesystem::remove(file);
}

TEST(SerialPort, BaseSelectsPortAndPortSelectsDevice) {
  struct Case {
    std::uint16_t base;
    int port;
    const char* env;  // DRALVO_COMn, nullptr for unset
    std::string path;
  };
  const Case cases[] = {
      {0x3F8, 1, nullptr, "/dev/ttyS0"},
      {0x2F8, 2, nullptr, "/dev/ttyS1"},
      {0x2E8, 3, nullptr, "/dev/ttyS2"},
      {0x3E8, 4, nullptr, "/dev/ttyS3"},
      {0x3F8, 1, "/dev/serial/by-id/usb-adapter", "/dev/serial/by-id/usb-adapter"},
      {0x3E8, 4, "/dev/ttyUSB0", "/dev/ttyUSB0"},
      {0x2F8, 2, "", "/dev/ttyS1"},  // set but empty counts as unset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("base 0x" + std::to_string(c.base) + " env " + (c.env ? c.env : "unset"));
    ScopedEnv env("DRALVO_COM" + std::to_string(c.port), c.env);
    EXPECT_EQ(PortForBase(c.base), c.port);
    EXPECT_EQ(PortPath(c.port), c.path);
  }
  EXPECT_EQ(PortForBase(0x3F0), 0);
}

TEST(SerialPort, SymbolicLinkToTheDeviceWorks) {
  Pty pty;
  const std::filesystem::path link =
      std::filesystem::temp_directory_path() / ("dralvo-serial-link-" + std::to_string(::getpid()));
  std::filesystem::remove(link);
  std::filesystem::create_symlink(pty.path, link);
  ScopedEnv env("DRALVO_COM3", link.c_str());

  PosixSerialLine line;
  line.SerialOpen(0x2E8, 3);
  EXPECT_EQ(line.path(), link.string());
  pty.Send({'C', 'H', 0x01});
  const std::vector<std::uint8_t> want = {'C', 'H', 0x01};
  EXPECT_EQ(Receive(line, 3), want);
  std::filesystem::remove(link);
}

TEST(SerialPort, UnusableDeviceIsReportedWithPortPathAndReason) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("dralvo-serial-file-" + std::to_string(::getpid()));
  { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"/nonexistent/ttyS9",
       "dralvo: cannot open COM2 (/nonexistent/ttyS9): no such device; set DRALVO_COM2 to the "
       "path of the serial device"},
      {"/dev/null", "dralvo: cannot open COM2 (/dev/null): not a serial device"},
      {file.string(), "dralvo: cannot open COM2 (" + file.string() + "): not a serial device"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("DRALVO_COM2", c.path.c_str());
    PosixSerialLine line;
    try {
      line.SerialOpen(0x2F8, 3);
      ADD_FAILURE() << "opened " << c.path;
    } catch (const SerialOpenError& e) {
      EXPECT_EQ(SerialOpenErrorLine(e), c.message) << c.path;
    }
    EXPECT_EQ(line.WaitFd(), -1) << c.path;
  }
  std::filesystem::remove(file);

  PosixSerialLine line;
  try {
    line.SerialOpen(0x123, 3);
    ADD_FAILURE() << "opened base 0x123";
  } catch (const SerialOpenError& e) {
    EXPECT_EQ(SerialOpenErrorLine(e), "dralvo: no serial port at I/O base 0x123");
  }
}

// The lock names its holder, as the system tells it: here this very process.
std::string OwnCommand() {
  std::string name;
  std::FILE* f = std::fopen("/proc/self/comm", "r");
  if (f == nullptr) return name;
  for (int c; (c = std::fgetc(f)) != EOF && c != '\n';) name.push_back(static_cast<char>(c));
  std::fclose(f);
  return name;
}

TEST(SerialPort, SecondMonitorOnTheSameDeviceIsBusy) {
  Pty pty;
  ScopedEnv env("DRALVO_COM1", pty.path.c_str());
  auto first = std::make_unique<PosixSerialLine>();
  first->SerialOpen(0x3F8, 3);
  PosixSerialLine second;
  try {
    second.SerialOpen(0x3F8, 3);
    ADD_FAILURE() << "second open of " << pty.path << " succeeded";
  } catch (const SerialOpenError& e) {
    EXPECT_EQ(SerialOpenErrorLine(e), "dralvo: COM1 (" + pty.path +
                                          ") is busy: locked by process " +
                                          std::to_string(::getpid()) + " (" + OwnCommand() + ")");
  }
  first.reset();  // the lock goes with the first line
  EXPECT_NO_THROW(second.SerialOpen(0x3F8, 3));
}

TEST(SerialPort, ReadAvailableTakesAllThatWaitsInOneChunk) {
  Pty pty;
  // Behind a link, so that the lost line is tried again.
  const std::filesystem::path link =
      std::filesystem::temp_directory_path() / ("dralvo-chunk-" + std::to_string(::getpid()));
  Repoint(link, pty.path);
  ScopedEnv env("DRALVO_COM1", link.c_str());
  PosixSerialLine line;
  line.SerialOpen(0x3F8, 3);
  std::vector<std::uint8_t> sent;
  for (int i = 0; i < 100; ++i) sent.push_back(std::uint8_t(i * 7));
  pty.Send(sent);
  pollfd p{line.WaitFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  // All of it through the pty.
  int unread = 0;
  for (int i = 0; i < 10000 && ::ioctl(line.WaitFd(), FIONREAD, &unread) == 0 &&
                  unread < static_cast<int>(sent.size());
       ++i) {
    ::usleep(1000);
  }
  ASSERT_EQ(unread, static_cast<int>(sent.size()));
  // All of it in one call, after what the chunk already held.
  std::string chunk = "x";
  EXPECT_EQ(line.SerialReadAvailable(chunk), sent.size());
  EXPECT_EQ(chunk, "x" + std::string(sent.begin(), sent.end()));
  EXPECT_FALSE(line.RetryDeadlineNs());

  pty.CloseMaster();
  for (int i = 0; i < 100 && line.WaitFd() >= 0; ++i) {
    line.SerialReadAvailable(chunk);
    ::usleep(1000);
  }
  EXPECT_EQ(line.WaitFd(), -1);
  ASSERT_TRUE(line.RetryDeadlineNs()) << "a lost line says when to try again";
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto now_ns = static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + now.tv_nsec;
  EXPECT_GT(*line.RetryDeadlineNs(), now_ns);
  EXPECT_LE(*line.RetryDeadlineNs(), now_ns + PosixSerialLine::kRetryIntervalNs);
  std::filesystem::remove(link);
}

TEST(SerialPort, NotesFitTheLogRowWhateverThePathsLength) {
  const std::filesystem::path link = std::filesystem::temp_directory_path() /
                                     ("dralvo-" + std::string(60, 'l') + std::to_string(::getpid()));
  auto pty = std::make_unique<Pty>();
  Repoint(link, pty->path);
  ScopedEnv env("DRALVO_COM1", link.c_str());
  PosixSerialLine line;
  line.SerialOpen(0x3F8, 3);
  pty->Unplug();
  std::vector<std::string> events = Poll(line, 100);
  // The path does not fit: the note names the port alone.
  EXPECT_EQ(events, std::vector<std::string>{"COM1 lost: device gone; retrying"})
      << Joined(events);
  Pty second;
  Repoint(link, second.path);
  events = Poll(line, 1500, false, true);
  EXPECT_EQ(events, std::vector<std::string>{"COM1 back"}) << Joined(events);
  std::filesystem::remove(link);
}

// In a devpts of the test's own, a new terminal surely takes the lost one's number, as a
// new login or window does on a busy machine.
TEST(SerialPort, ALostPseudoTerminalIsOpenedAgainOnlyThroughALinkMadeAnew) {
  PrivateDevpts devpts;
  if (!devpts.Mount()) GTEST_SKIP() << "no mount namespace for a devpts of our own";
  // By its bare number: lost for good, and the next terminal of that number is left alone.
  std::optional<PrivateDevpts::Pty> first = devpts.Open();
  ASSERT_TRUE(first);
  std::optional<std::string> bare_event;
  {
    ScopedEnv env("DRALVO_COM1", first->path.c_str());
    PosixSerialLine line;
    line.SerialOpen(0x3F8, 3);
    ::close(first->master);
    std::vector<std::string> events = Poll(line, 2000, /*until_lost=*/true);
    EXPECT_EQ(events, std::vector<std::string>{"COM1 (" + first->path +
                                               ") lost: pseudo-terminal gone; not reopened"})
        << Joined(events);
    EXPECT_FALSE(line.RetryDeadlineNs());
    std::optional<PrivateDevpts::Pty> login = devpts.OpenNumbered(first->number);
    ASSERT_TRUE(login) << "no new terminal took number " << first->number;
    const int device = CookedDevice(login->path);
    const TermiosModes before = ModesOf(device);
    events = Poll(line, 2200);  // two retry intervals
    EXPECT_TRUE(events.empty()) << Joined(events);
    EXPECT_TRUE(line.Lost());
    EXPECT_EQ(line.WaitFd(), -1);
    EXPECT_EQ(ModesOf(device), before);
    EXPECT_TRUE(Unlocked(device));
    ::close(device);
    ::close(login->master);
  }

  // Behind a link: not through the old link, which still leads to the old number; through
  // one made anew, at once.
  const std::filesystem::path link =
      std::filesystem::temp_directory_path() / ("dralvo-pty-link-" + std::to_string(::getpid()));
  std::optional<PrivateDevpts::Pty> second = devpts.OpenNumbered(first->number);
  ASSERT_TRUE(second);
  Repoint(link, second->path);
  ScopedEnv env("DRALVO_COM1", link.c_str());
  PosixSerialLine line;
  line.SerialOpen(0x3F8, 3);
  ::close(second->master);
  std::vector<std::string> events = Poll(line, 2000, /*until_lost=*/true);
  EXPECT_EQ(events,
            std::vector<std::string>{"COM1 (" + link.string() + ") lost: device gone; retrying"})
      << Joined(events);
  std::optional<PrivateDevpts::Pty> third = devpts.OpenNumbered(first->number);
  ASSERT_TRUE(third);
  const int device = CookedDevice(third->path);
  const TermiosModes before = ModesOf(device);
  events = Poll(line, 2200);
  EXPECT_TRUE(events.empty()) << Joined(events);
  EXPECT_EQ(ModesOf(device), before) << "opened through the old link";
  EXPECT_TRUE(Unlocked(device));
  Repoint(link, third->path);
  events = Poll(line, 3000, false, /*until_back=*/true);
  EXPECT_EQ(events, std::vector<std::string>{"COM1 back"}) << Joined(events);
  EXPECT_EQ(ModesOf(device).lflag & (ICANON | ECHO), 0u);
  EXPECT_FALSE(Unlocked(device));
  ::close(device);
  ::close(third->master);
  std::filesystem::remove(link);
}

// The exclusive mark of a pseudo-terminal outlives its holder as long as the master is
// open, so the line does not set it there; one set by another program is told as such,
// not as a program that uses the device.
TEST(SerialPort, NoExclusiveMarkOnAPseudoTerminalAndAStrangeOneIsToldForWhatItIs) {
  Pty pty;
  ScopedEnv env("DRALVO_COM1", pty.path.c_str());
  {
    PosixSerialLine line;
    line.SerialOpen(0x3F8, 3);
    int marked = -1;
    ASSERT_EQ(::ioctl(pty.slave, TIOCGEXCL, &marked), 0);
    EXPECT_EQ(marked, 0);
  }
  ASSERT_EQ(::chmod(pty.path.c_str(), 0666), 0);
  ASSERT_EQ(::ioctl(pty.slave, TIOCEXCL), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root passes the mark: as root, the attempt is made as nobody; any other user meets it.
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(3);
    std::string said = "opened";
    try {
      PosixSerialLine line;
      line.SerialOpen(0x3F8, 3);
    } catch (const SerialOpenError& e) {
      said = SerialOpenErrorLine(e);
    }
    [[maybe_unused]] const ssize_t n = ::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char chunk[256];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
    said.append(chunk, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::ioctl(pty.slave, TIOCNXCL);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not become nobody";
  EXPECT_EQ(said, "dralvo: COM1 (" + pty.path + ") is busy: marked for exclusive use");
}

// The process's standard input for the scope of one test.
class ScopedStdin {
 public:
  explicit ScopedStdin(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
  ~ScopedStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(SerialPort, OwnTerminalAndPseudoTerminalMastersAreRefusedUntouched) {
  Pty terminal;  // the test's stand-in for the terminal the program runs on
  termios cooked = terminal.Settings();
  cooked.c_lflag |= ICANON | ECHO | ISIG;
  cooked.c_iflag |= ICRNL;
  ASSERT_EQ(::tcsetattr(terminal.slave, TCSANOW, &cooked), 0);
  ScopedStdin on_terminal(terminal.slave);
  const std::string own = "it is this program's own terminal; set DRALVO_COM1 to the path of the serial device";
  const std::string master =
      "it is a pseudo-terminal master, not a serial device; set DRALVO_COM1 to the path of the serial device";
  struct Case {
    std::string path, reason;
  };
  const Case cases[] = {
      {terminal.path, own},
      {"/dev/stdin", own},
      {"/proc/self/fd/0", own},
      {"/dev/ptmx", master},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv env("DRALVO_COM1", c.path.c_str());
    PosixSerialLine line;
    try {
      line.SerialOpen(0x3F8, 3);
      ADD_FAILURE() << "opened " << c.path;
    } catch (const SerialOpenError& e) {
      EXPECT_EQ(SerialOpenErrorLine(e), "dralvo: cannot use COM1 (" + c.path + "): " + c.reason);
    }
    EXPECT_EQ(line.WaitFd(), -1);
    const termios t = terminal.Settings();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(ICANON | ECHO | ISIG));
    EXPECT_EQ(t.c_iflag & ICRNL, tcflag_t(ICRNL));
  }
}

// A container or chroot mounts a devpts of its own, whose first pseudo-terminal has the
// same number as the first one outside. Run in a child with mount namespaces of its own,
// two devpts instances stand for the two sides: its terminal is pty 0 of one, the serial
// device pty 0 of the other, and that is not its own terminal.
TEST(SerialPort, SameNumberedPseudoTerminalOfAnotherDevptsIsNotOurOwn) {
  char base[] = "/tmp/dralvo-devpts-XXXXXX";
  ASSERT_NE(::mkdtemp(base), nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 0 opened, 1 wrongly refused, 2 other failure, 3 no mount namespace here.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(3);
    std::string slaves[2];
    int masters[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      const std::string dir = std::string(base) + "/" + std::to_string(i);
      if (::mkdir(dir.c_str(), 0700) != 0) ::_exit(2);
      if (::mount("devpts", dir.c_str(), "devpts", 0, "newinstance,ptmxmode=0666") != 0) ::_exit(3);
      masters[i] = ::open((dir + "/ptmx").c_str(), O_RDWR | O_NOCTTY);
      int unlock = 0;
      if (masters[i] < 0 || ::ioctl(masters[i], TIOCSPTLCK, &unlock) != 0) ::_exit(2);
      slaves[i] = dir + "/0";
    }
    const int terminal = ::open(slaves[0].c_str(), O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::dup2(terminal, STDIN_FILENO) < 0) ::_exit(2);
    ::setenv("DRALVO_COM1", slaves[1].c_str(), 1);
    try {
      PosixSerialLine line;
      line.SerialOpen(0x3F8, 3);
    } catch (const SerialOpenError& e) {
      ::_exit(e.problem.kind == SerialProblem::Kind::kOwnTerminal ? 1 : 2);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::filesystem::remove_all(base);  // the mounts went with the child's namespace
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no mount namespace for a devpts of our own";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: refused as our own terminal; 2: failed otherwise";
}

}  // namespace
}  // namespace dralvo
