// Signals, turned into something the one thread can look at: every handler only sets a
// flag and writes a byte to a self-pipe, whose read end the waits poll beside the terminal.
// The crash signals (SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS)
// are the exception: they give the terminal back from the handler, on a stack of their own
// (the crash may be a stack overflow), write one line saying what happened, then die of the
// signal as they would have. Every other signal whose default ends the program ends it
// through the loop, so that the terminal is given back first.
#pragma once

namespace dralvo::signals {

// Called from the crash handlers before the line is written and the signal re-raised; must
// be async-signal-safe.
using RestoreFunction = void (*)();

// Creates the self-pipe and the alternate signal stack and installs the handlers; `restore`
// may be null. Idempotent.
void Install(RestoreFunction restore);

// The self-pipe's read end, readable when a signal came (for poll); -1 before Install.
int WakeFd();

// Empties the self-pipe. The flags below keep what came.
void Drain();

// Each returns what came since it was last asked and forgets it.
bool TakeInterrupt();   // SIGINT
bool TakeResize();      // SIGWINCH
bool TakeSuspend();     // SIGTSTP
bool TakeContinue();    // SIGCONT
// A signal whose default action ends the program (SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, ...):
// its number, else 0.
int TakeTermination();

// Stops the process as SIGTSTP's default would, and returns once it is continued. The caller
// has given the terminal back first.
void StopProcess();

}  // namespace dralvo::signals
