// Signals, turned into something the one thread can look at: every handler only sets a
// flag and writes a byte to a self-pipe, whose read end the waits poll beside the terminal.
// The fatal ones (SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) are the exception:
// they give the terminal back from the handler, then die of the signal as they would have.
#pragma once

namespace dralvo::signals {

// Called from the fatal handlers before the signal is re-raised; must be async-signal-safe.
using RestoreFunction = void (*)();

// Creates the self-pipe and installs the handlers; `restore` may be null. Idempotent.
void Install(RestoreFunction restore);

// The self-pipe's read end, readable when a signal came (for poll); -1 before Install.
int WakeFd();

// Empties the self-pipe. The flags below keep what came.
void Drain();

// Each returns what came since it was last asked and forgets it.
bool TakeInterrupt();   // SIGINT
bool TakeResize();      // SIGWINCH
int TakeTermination();  // SIGTERM or SIGHUP: the signal's number, else 0

}  // namespace dralvo::signals
