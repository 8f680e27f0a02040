// Signals turned into something a program's waiting thread can look at, the one way for
// every program here: a caught signal's handler only notes it and writes a byte to a
// self-pipe, whose read end the program's waits poll beside everything else.
//
// The crash signals (SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS) are
// the exception. Their handler runs on a stack of its own (the crash may be a stack
// overflow), gives back what the program's restore function gives back (the terminal),
// writes one line saying what happened, and lets the signal end the program as it would
// have: a real fault (SIGSEGV, SIGBUS, SIGILL or SIGFPE raised by an instruction) returns
// with the default action back in place, so that the instruction faults again and the
// kernel ends the program there, and a core dump points at the fault; any other crash
// signal is raised again.
#pragma once

#include <signal.h>

#include <span>
#include <stdexcept>
#include <string_view>

namespace dralvo::signals {

// Gives back what the program holds (a terminal's modes) from a crash handler: must be
// async-signal-safe, and do its work at most once.
using RestoreFunction = void (*)();

// The pipe, the stack or a handler could not be set up; what() says which and why.
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Creates the self-pipe and the alternate signal stack (the first time), then installs the
// handlers: each of `caught` notes itself and wakes the pipe; the crash signals as above,
// their line "PROGRAM: ended by SIGSEGV (invalid memory access)", `program` as given the
// first time. `restore` may be null. Throws SetupError.
void Install(std::string_view program, std::span<const int> caught, RestoreFunction restore);

// What a caught signal ends the program with while it starts.
struct ExitOn {
  int signo;
  int status;
};

// From now until Started(), each of `exits` (caught signals, installed already or later)
// ends the program from its handler: the restore function, then _exit with its status. A
// start's steps (an open, a name's lookup, a connect, a lock) look at no pipe, and a
// handler's SA_RESTART takes a blocked call up again: a stop noted then would wait for the
// step, and a step may wait for good. Only what may be cut off anywhere goes here.
void EndAtOnceWhileStarting(std::span<const ExitOn> exits);

// The program's waits look at the pipe from here on: its caught signals are noted again.
// A signal that came before stays noted for Take.
void Started();

// Every signal but the crash signals, for the mask of a thread that takes none of the
// program's signals: a fault on that thread still runs the crash handler there (the kernel
// ends the program without it when the fault's signal is blocked).
sigset_t AllButCrashSignals();

// The self-pipe's read end, readable once a caught signal came (for poll); -1 before
// Install.
int WakeFd();

// Empties the self-pipe. What came stays noted for Take.
void Drain();

// Whether `signo` came since it was last asked; forgets it.
bool Take(int signo);

// Stops the process as SIGTSTP's default would, and returns once it is continued. A caller
// that holds the terminal gives it back first. SIGCONT must be among the caught signals.
void StopProcess();

}  // namespace dralvo::signals
