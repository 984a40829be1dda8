// Test driver: calls the checksum-file functions inside the simulated
// appliance, where the tool record /tmp/cksum.tmp and the tool
// /usr/bin/cksum are the real ones, and prints one line per step:
//
//   checksum_driver STEP [ARGS] [STEP [ARGS] ...]
//
//   verify DIR            QUORChecksumDirVerify: "0x%04X"
//   compare CKSUM SIZE    QUORChecksumToolCompare: "0x%04X"
//   line DIR NAME SIZE    QUORChecksumLineMake into SIZE bytes: "0x%04X",
//                         then on success a blank and the line without its newline
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/checksum.h"
#include "quor/process.h"

int main(int argc, char* argv[])
{
    quor::RestoreChildSignal();
    for (int i = 1; i < argc;) {
        const std::string step = argv[i++];
        const int left = argc - i;
        char** args = argv + i;
        if (step == "verify" && left >= 1) {
            printf("0x%04X\n", QUORChecksumDirVerify(args[0]));
            i += 1;
        } else if (step == "compare" && left >= 2) {
            printf("0x%04X\n", QUORChecksumToolCompare(args[0], args[1]));
            i += 2;
        } else if (step == "line" && left >= 3) {
            std::vector<char> line(static_cast<std::size_t>(std::atol(args[2])) + 1, '\0');
            const int rc = QUORChecksumLineMake(args[0], args[1], line.data(), line.size() - 1);
            if (rc == 0) {
                line[std::strcspn(line.data(), "\n")] = '\0';
                printf("0x%04X %s\n", rc, line.data());
            } else {
                printf("0x%04X\n", rc);
            }
            i += 3;
        } else {
            fprintf(stderr, "checksum_driver: bad step %s\n", step.c_str());
            return 2;
        }
    }
    return 0;
}
