// Test driver: calls the eligibility, capacity and command/mount functions of
// the updater inside the simulated appliance and prints one line per call:
//
//   eligibility_driver STEP [ARGS] [STEP [ARGS] ...]
//
//   installer 0|1            sets gbNetworkInstall
//   analyze DIR INSTALLER    UpgradeAnalyze with gszPatchDir = DIR
//   capacity KIB             SystemPartitionCapacityCheck
//   resizable SECTORS        SystemPartitionResizable
//   package KIB              CheckPackageSize
//   execute CMD|-            UPDTExecute ("-": a null command)
//   mount DEVICE             RootPartitionMount
//   unmount PATH             RootPartitionUnmount
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capacity.h"
#include "eligibility.h"
#include "execute.h"
#include "quor/process.h"
#include "settings.h"

namespace {
long long Number(const char* text)
{
    return strtoll(text, nullptr, 10);
}
}  // namespace

int main(int argc, char* argv[])
{
    quor::RestoreChildSignal();
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        auto arg = [&]() -> char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s: missing argument\n", step.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (step == "installer") {
            gbNetworkInstall = static_cast<int>(Number(arg()));
        } else if (step == "analyze") {
            snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", arg());
            const int installer = static_cast<int>(Number(arg()));
            PatchVersionInfo patch{};
            const int result = UpgradeAnalyze(installer, &patch);
            printf("analyze result=%d build=%d extractsize=%lld\n", result, patch.buildnumber, patch.extractsize);
        } else if (step == "capacity") {
            printf("capacity result=%d\n", SystemPartitionCapacityCheck(Number(arg())));
        } else if (step == "resizable") {
            printf("resizable result=%d\n", SystemPartitionResizable(Number(arg())));
        } else if (step == "package") {
            printf("package result=%d\n", CheckPackageSize(Number(arg())));
        } else if (step == "execute") {
            const char* command = arg();
            fflush(stdout);
            printf("execute result=%d\n", UPDTExecute(strcmp(command, "-") == 0 ? nullptr : command));
        } else if (step == "mount") {
            const char* device = arg();
            fflush(stdout);
            printf("mount result=%d\n", RootPartitionMount(device));
        } else if (step == "unmount") {
            const char* path = arg();
            fflush(stdout);
            printf("unmount result=%d\n", RootPartitionUnmount(path));
        } else {
            fprintf(stderr, "unknown step %s\n", step.c_str());
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}
