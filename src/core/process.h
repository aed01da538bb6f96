// What every program does first, so that the conditions it was started in
// cannot turn a message or a failed write into lost or misplaced data.
#pragma once

// Opens descriptors 0, 1 and 2 on /dev/null where they are closed, so no file
// of the tree takes one of them and receives the program's messages; ignores
// SIGPIPE and SIGXFSZ, so a message nobody reads and a write past the file
// size limit fail like any other write instead of ending the run. Returns
// which of them were closed: bit fd for descriptor fd.
unsigned guard_process();
