// Test driver: calls the service configuration store and the upgrade-reason
// reset inside the simulated appliance and prints what they answer.
//
//   service_driver STEP [ARGS] [STEP [ARGS] ...]
//
//   enum                     ServiceEnum: "enum result=R", then "service NAME" lines
//   merged NAME              the merged configuration as compact JSON, or null
//   get NAME ID PRESET       ServiceCfgConfigInfoGet into a list holding PRESET
//   set NAME ID ITEMS        ServiceCfgConfigInfoSet; ITEMS "a,b", "-" (empty), "null"
//   runkey NAME | enabled NAME | package NAME
//   reset                    ServiceUpgradeReasonReset
//   hammer NAME MS           a child runs ServiceCfgConfigInfoSet in a loop while
//                            this process reads the run-time file; after MS
//                            milliseconds the child is killed (SIGKILL)
// Lists are printed comma-joined; "-" stands for an empty list.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quor/error.h"
#include "quor/list.h"
#include "quor/process.h"
#include "quor/service_config.h"
#include "reason_reset.h"

namespace {
// A list from "a,b" ("-": empty); the caller frees it.
StrList* ParseList(const char* text)
{
    StrList* list = QLIBCListAlloc(1024);
    if (strcmp(text, "-") == 0) {
        return list;
    }
    std::string rest(text);
    size_t start = 0;
    while (true) {
        const size_t comma = rest.find(',', start);
        QLIBCListInsert(&list, rest.substr(start, comma - start).c_str());
        if (comma == std::string::npos) {
            return list;
        }
        start = comma + 1;
    }
}

std::string Join(const StrList* list)
{
    std::string text;
    // Appended piece by piece: g++ 12 at -O2 takes `literal + std::string`
    // for an overlapping copy (a false -Wrestrict), which breaks the Release
    // build, whose warnings stay errors.
    for (int i = 0; i < list->count; ++i) {
        if (i > 0) {
            text += ',';
        }
        text += QLIBCListGet(list, i);
    }
    return text.empty() ? "-" : text;
}

int Hammer(const char* service, int milliseconds)
{
    char path[4096];
    ServiceCfgConfigPathGet(SERVICE_CFG_TYPE_RUNTIME, service, path, sizeof(path));
    auto* completed = static_cast<volatile long*>(
        mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    *completed = 0;
    const pid_t child = fork();
    if (child == 0) {
        for (long i = 0;; ++i) {
            StrList* list = QLIBCListAlloc(1024);
            QLIBCListInsert(&list, "kos-upgrade");
            for (long j = 0; j < i % 40; ++j) {  // files of changing length
                QLIBCListInsert(&list, ("reason-" + std::to_string(i) + "-" + std::to_string(j)).c_str());
            }
            if (ServiceCfgConfigInfoSet(service, SERVICE_CFG_ITEM_CUSTOM, list) != 0) {
                _exit(3);
            }
            QLIBCListFree(list);
            *completed = *completed + 1;
        }
    }
    while (*completed == 0) {
        usleep(1000);
    }
    long reads = 0;
    long bad = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < until) {
        json_object* root = json_object_from_file(path);
        ++reads;
        if (root == nullptr || !json_object_is_type(root, json_type_object)) {
            ++bad;
        }
        json_object_put(root);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;

    // Temporaries beside the file: at most the one of the call the kill cut short.
    const std::string file = strrchr(path, '/') + 1;
    std::string folder(path, strrchr(path, '/') - path);
    int temporaries = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() == file.size() + 7 && name.compare(0, file.size() + 1, file + ".") == 0) {
                ++temporaries;
            }
        }
        closedir(dir);
    }
    json_object* last = json_object_from_file(path);
    printf("hammer calls=%ld reads=%ld bad=%ld killed=%d temporaries=%d final=%s\n", *completed, reads, bad,
           killed ? 1 : 0, temporaries, last && json_object_is_type(last, json_type_object) ? "object" : "broken");
    json_object_put(last);
    return 0;
}
}  // namespace

int main(int argc, char* argv[])
{
    quor::RestoreChildSignal();
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        const auto arg = [&](int n) -> const char* {
            if (i + n >= argc) {
                fprintf(stderr, "%s: missing argument\n", step.c_str());
                exit(2);
            }
            return argv[i + n];
        };
        if (step == "enum") {
            StrList* list = QLIBCListAlloc(1024);
            const int result = ServiceEnum(&list);
            printf("enum result=%d\n", result);
            for (int k = 0; k < list->count; ++k) {
                printf("service %s\n", QLIBCListGet(list, k));
            }
            QLIBCListFree(list);
        } else if (step == "merged") {
            json_object* root = ServiceCfgRootObjectGet(arg(1));
            printf("merged %s\n", root ? json_object_to_json_string_ext(root, JSON_C_TO_STRING_PLAIN) : "null");
            json_object_put(root);
            i += 1;
        } else if (step == "get") {
            StrList* list = ParseList(arg(3));
            const int result = ServiceCfgConfigInfoGet(arg(1), atoi(arg(2)), &list);
            printf("get result=%d items=%s\n", result, Join(list).c_str());
            QLIBCListFree(list);
            i += 3;
        } else if (step == "set") {
            StrList* list = strcmp(arg(3), "null") == 0 ? nullptr : ParseList(arg(3));
            const int result = ServiceCfgConfigInfoSet(arg(1), atoi(arg(2)), list);
            printf("set result=%d err=0x%04X\n", result, result ? QLIBCErrGet() : 0);
            QLIBCListFree(list);
            i += 3;
        } else if (step == "runkey") {
            int state = 0;
            const int result = ServiceCfgServiceRunkeyGet(arg(1), &state);
            printf("runkey result=%d state=%d\n", result, state);
            i += 1;
        } else if (step == "enabled") {
            printf("enabled %d\n", ServiceIsEnabled(arg(1)));
            i += 1;
        } else if (step == "package") {
            printf("package %d\n", ServiceIsPackage(arg(1)));
            i += 1;
        } else if (step == "reset") {
            ServiceUpgradeReasonReset();
            printf("reset done\n");
        } else if (step == "hammer") {
            Hammer(arg(1), atoi(arg(2)));
            i += 2;
        } else {
            fprintf(stderr, "unknown step %s\n", step.c_str());
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}
