// A slow terminal link for the bench: runs a program on a pseudo-terminal of its own and
// passes its output on to our standard output no faster than `bytes_per_second`, as a
// modem or a slow ssh hop would; what the program writes meanwhile waits in the
// pseudo-terminal's buffer and, once that is full, in the program's write. Keys from our
// standard input go to the program at once. Returns the program's exit status.
#pragma once

namespace dralvo::bench {

int RunPacedRelay(long bytes_per_second, char** program_argv);

}  // namespace dralvo::bench
