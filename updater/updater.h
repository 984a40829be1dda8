// The entry point: start-up, the command line and the dispatch to one run mode.
#pragma once

// Runs one invocation and returns the mode's result (the caller exits with it).
int UpdaterMain(int argc, char* argv[]);
