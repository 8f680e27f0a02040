/*
 * Runs a program on a new pseudo-terminal and relays bytes both ways in one poll loop, holding its
 * output back to a set rate. Input is forwarded as it arrives, while output is read in small
 * pieces, each of which pushes back the time the next one is due. The loop ends when either side
 * closes or a read or write fails; the child is then signalled and reaped for its status.
 */
#include "bench/paced_relay.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

extern char** environ;

namespace dralvo::bench {

namespace {

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int RunPacedRelay(long bytes_per_second, char** program_argv) {
  winsize size{};
  if (ioctl(STDIN_FILENO, TIOCGWINSZ, &size) != 0) {
    size.ws_row = 25;
    size.ws_col = 80;
  }
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) {
    std::perror("bench relay: forkpty");
    return 127;
  }
  if (child == 0) {
    // Ends with us, whatever ends us.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    execve(program_argv[0], program_argv, environ);
    std::perror("bench relay: exec");
    // _exit skips the exit handlers and stdio buffers copied from the parent, which a plain exit
    // would run and flush a second time.
    _exit(127);
  }
  // Our side passes keys on untouched: the program's terminal does the interpreting.
  termios raw{};
  if (tcgetattr(STDIN_FILENO, &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }

  const double ns_per_byte = 1e9 / static_cast<double>(bytes_per_second);
  // At most 2 ms of the link's bytes in one read, so the pace stays even.
  const std::size_t most = static_cast<std::size_t>(std::max(1L, bytes_per_second / 500));
  std::int64_t next_ns = NowNs();  // when the link can take its next byte
  char buffer[4096];
  for (;;) {
    const std::int64_t now = NowNs();
    const bool link_free = now >= next_ns;
    // Until the link is free the master is polled for no events, so waiting output stays unread
    // while keys still wake the loop.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {master, static_cast<short>(link_free ? POLLIN : 0), 0}};
    timespec wait{};
    if (!link_free) {
      wait.tv_sec = static_cast<time_t>((next_ns - now) / 1'000'000'000);
      wait.tv_nsec = static_cast<long>((next_ns - now) % 1'000'000'000);
    }
    if (ppoll(fds, 2, link_free ? nullptr : &wait, nullptr) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0 || !WriteAll(master, buffer, static_cast<std::size_t>(n))) break;
    } else if (fds[0].revents != 0) {
      break;  // our terminal is gone
    }
    if (fds[1].revents != 0) {
      const std::size_t want = std::min(most, sizeof buffer);
      const ssize_t n = read(master, buffer, want);
      if (n <= 0) break;  // the program has closed its terminal
      if (!WriteAll(STDOUT_FILENO, buffer, static_cast<std::size_t>(n))) break;
      // Counting from the old due time keeps late wake-ups from lowering the average rate, and the
      // 2 ms bound stops an idle link from saving up a burst. At 11520 bytes a second a full read
      // is 23 bytes, which books about 2 ms.
      next_ns = std::max(next_ns, NowNs() - 2'000'000) +
                static_cast<std::int64_t>(static_cast<double>(n) * ns_per_byte);
    }
  }
  close(master);
  int status = 0;
  kill(child, SIGTERM);
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal is reported as a shell would: SIGTERM, 15, gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace dralvo::bench
