// Test driver: runs a hook table of the test's own through the table runner,
// inside the simulated appliance (the runner reads the installed build there).
//
//   hooks_driver pre|post ENTRY...
//
// ENTRY is VERSION:ACTION:TYPE with ACTION "ok", "failN" (returns N) or
// "segv" (dies through SIGSEGV). Each action that runs appends its entry's
// index and a newline to /tmp/hooks.trail. Prints "result=R".
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "hooks.h"
#include "quor/process.h"

namespace {
constexpr int kMaxEntries = 8;
std::string gActions[kMaxEntries];

template <int N>
int Action()
{
    const int fd = open("/tmp/hooks.trail", O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
    const std::string line = std::to_string(N) + "\n";
    if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return 99;
    }
    close(fd);
    const std::string& action = gActions[N];
    if (action == "segv") {
        signal(SIGSEGV, SIG_DFL);  // die as a crash would, past any sanitizer handler
        raise(SIGSEGV);
    }
    return action.rfind("fail", 0) == 0 ? atoi(action.c_str() + 4) : 0;
}

template <int... N>
constexpr std::array<int (*)(), sizeof...(N)> MakeActions(std::integer_sequence<int, N...>)
{
    return {Action<N>...};
}
}  // namespace

int main(int argc, char* argv[])
{
    quor::RestoreChildSignal();
    if (argc < 2 || argc - 2 > kMaxEntries) {
        fprintf(stderr, "usage: hooks_driver pre|post ENTRY...\n");
        return 2;
    }
    constexpr auto actions = MakeActions(std::make_integer_sequence<int, kMaxEntries>());
    std::vector<UPGRADE_HOOK> table;
    for (int i = 2; i < argc; ++i) {
        unsigned version = 0;
        char action[32] = "";
        int type = 0;
        if (sscanf(argv[i], "%u:%31[^:]:%d", &version, action, &type) != 3) {
            fprintf(stderr, "bad entry %s\n", argv[i]);
            return 2;
        }
        gActions[i - 2] = action;
        table.push_back({version, actions[i - 2], type});
    }
    table.push_back({0, nullptr, 0});
    printf("result=%d\n", UpgradeHooksRunTable(table.data(), strcmp(argv[1], "pre") == 0 ? 1 : 0));
    return 0;
}
