// Takes the terminal as the monitor does, with the monitor's own terminal devices and signal
// handling, then faults for real in the way its argument names (segv, bus, ill, fpe): the
// monitor has no fault of its own to show how a crash ends. Exits 3 for an unknown way and
// 4 when the fault cannot be prepared.
#include <sys/mman.h>
#include <unistd.h>

#include <string_view>

#include "devices/text_console.h"
#include "terminal/terminal_devices.h"

namespace {

constexpr std::size_t kPage = 4096;

// A page that may not be touched at all.
volatile char* GuardedPage() {
  void* page = mmap(nullptr, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : static_cast<volatile char*>(page);
}

// A page of an empty file: touching it is a bus error.
volatile char* PagePastTheEnd() {
  const int fd = memfd_create("dralvo-fault", 0);
  if (fd < 0) return nullptr;
  void* page = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return page == MAP_FAILED ? nullptr : static_cast<volatile char*>(page);
}

void DivideByZero() {
#if defined(__x86_64__) || defined(__i386__)
  // In assembly: a division by zero in C++ is undefined and the sanitizers would catch it.
  const unsigned zero = 0;
  asm volatile("xorl %%edx, %%edx\n\tmovl $1, %%eax\n\tdivl %0" : : "r"(zero) : "eax", "edx");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view way = argc > 1 ? argv[1] : "";
  volatile char* guarded = GuardedPage();
  volatile char* past_the_end = PagePastTheEnd();
  if (guarded == nullptr || past_the_end == nullptr) return 4;

  dralvo::TextConsole console;
  dralvo::TerminalDevices terminal(console, STDIN_FILENO, STDOUT_FILENO);
  terminal.Present();  // the terminal taken, the signal handlers installed
  if (way == "segv") *guarded = 1;
  if (way == "bus") *past_the_end = 1;
  if (way == "ill") __builtin_trap();
  if (way == "fpe") DivideByZero();
  terminal.Restore();
  return 3;
}
