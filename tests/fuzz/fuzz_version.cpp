// The VERSION readers. Input: the system's quorinfo.conf, a line "%%", then
// the VERSION text, which serves both as the installed system's and as the
// patch's. Each reader must cope with any text; a record it accepts must be
// consistent: a version code from its own numbers, terminated strings.
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "fuzz_util.h"
#include "version.h"

namespace {

template <std::size_t N>
bool Terminated(const char (&text)[N])
{
    return std::memchr(text, '\0', N) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const auto parts = fuzz::Split(fuzz::AsText(data, size), "\n%%\n", 2);
    const std::string_view info = parts[0];
    const std::string_view version = parts.size() > 1 ? parts[1] : std::string_view();

    const std::string root = fuzz::ScratchDir();
    const std::string etc = root + "/etc.defaults";
    mkdir(etc.c_str(), 0755);
    fuzz::WriteFile(etc + "/quorinfo.conf", info);
    fuzz::WriteFile(etc + "/VERSION", version);
    fuzz::WriteFile(root + "/VERSION", version);

    SystemVersionInfo system;
    std::memset(&system, 0x5A, sizeof system);
    int failure = 0;
    if (SystemVersionInfoGet(root.c_str(), &system, &failure) == 0) {
        FUZZ_CHECK(system.version_code == system.major * 100 + system.minor % 100);
        FUZZ_CHECK(system.version_code > 99 && system.buildnumber != 0);
        FUZZ_CHECK(Terminated(system.unique) && Terminated(system.os_name) && Terminated(system.productversion));
    } else {
        FUZZ_CHECK(failure == 6 || failure == 8);
    }

    PatchVersionInfo patch;
    std::memset(&patch, 0x5A, sizeof patch);
    failure = 0;
    if (PatchVersionInfoGet(root.c_str(), &patch, &failure) == 0) {
        FUZZ_CHECK(patch.version_code == patch.major * 100 + patch.minor % 100);
        FUZZ_CHECK(patch.version_code >= 100 && patch.buildnumber != 0);
        FUZZ_CHECK(Terminated(patch.unique) && Terminated(patch.productversion));
    } else {
        FUZZ_CHECK(failure == 7 || failure == 9);
    }
    return 0;
}
