// The nandpeel program as a function: the whole run on a command line.
#pragma once

// Guards the process, reads the command line, opens the image, chooses the
// geometry and runs the mode asked for; returns the exit status. It leaves
// nothing open and nothing set, so it may run again in the same process
// with the same result.
int run_nandpeel(int argc, char **argv);
