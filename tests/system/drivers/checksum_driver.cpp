// Test driver: calls the checksum-file functions inside the simulated
// appliance, where the tool record (in the process's scratch folder) and the
// tool /usr/bin/cksum are the real ones, and prints one line per step. The
// scratch folder is left in place, for the test to look at.
//
//   checksum_driver STEP [ARGS] [STEP [ARGS] ...]
//
//   verify DIR            QUORChecksumDirVerify: "0x%04X"
//   compare CKSUM SIZE    QUORChecksumToolCompare: "0x%04X"
//   line DIR NAME SIZE    QUORChecksumLineMake into SIZE bytes: "0x%04X",
//                         then on success a blank and the line without its newline
//   record                the tool record's path
//   record-write TEXT     the record replaced by a file holding TEXT: "0" or "-1"
//   record-remove         the record removed: "0" or "-1"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/checksum.h"
#include "quor/checksum_file.h"
#include "quor/process.h"
#include "quor/scratch.h"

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
        } else if (step == "record") {
            printf("%s\n", quor::scratch::Path(quor::checksum::kToolRecord).c_str());
        } else if (step == "record-write" && left >= 1) {
            const std::string path = quor::scratch::Path(quor::checksum::kToolRecord);
            FILE* file = std::fopen(path.c_str(), "w");
            const bool ok = file != nullptr && std::fputs(args[0], file) >= 0;
            printf("%d\n", file != nullptr && std::fclose(file) == 0 && ok ? 0 : -1);
            i += 1;
        } else if (step == "record-remove") {
            printf("%d\n", std::remove(quor::scratch::Path(quor::checksum::kToolRecord).c_str()));
        } else {
            fprintf(stderr, "checksum_driver: bad step %s\n", step.c_str());
            return 2;
        }
    }
    return 0;
}
