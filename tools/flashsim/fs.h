// Serving a chip: the FUSE file system whose files mtd0.. answer reads,
// writes and the MTD ioctls through Flash, in the foreground or as a daemon
// with a pid file.
#pragma once

#include <string>

namespace flashsim {

struct ServeOptions {
    std::string state;
    std::string mountpoint;
    std::string faults;   // fault plan file, or empty
    std::string pidFile;  // or empty
    std::string journal;  // file that gets one line per counted operation, or empty
    bool background = false;
};

// Exit status: 0 after a clean unmount, 1 on failure.
int Serve(const ServeOptions& given);

}  // namespace flashsim
