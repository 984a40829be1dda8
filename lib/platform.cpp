// Platform flags: what kind of appliance this is and whether an HA cluster runs
// with this node active, from the platform files and the markers in /tmp.
#include "quor/platform.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include "quor/keyvalue.h"
#include "quor/log.h"
#include "quor/trust.h"

namespace {
constexpr char kLogUnit[] = "platform";

// Holds "yes" and its NUL; anything longer is no "yes".
constexpr int kFlagBufferSize = 5;

// Process-lifetime answers; the updater is single-threaded.
struct CachedFlag {
    bool read = false;
    int value = 0;
};
CachedFlag gUsbBox;
CachedFlag gSupportRaid;
int gDualHead = -1;

int CachedDefaultsFlag(CachedFlag& cache, const char* key)
{
    if (!cache.read) {
        cache.read = true;
        cache.value = ConfDefaultsFlagGet(key);
    }
    return cache.value;
}

// Anyone may create files in /tmp: a marker counts only when it is one that
// root made and only root can write, and one that is not is named in the log.
bool Marker(const char* path)
{
    std::string why;
    if (quor::trust::OpenTrusted(AT_FDCWD, path, quor::trust::Kind::File, why)) {
        return true;
    }
    if (errno != ENOENT) {
        QLOG("ignoring [%s]: not a regular file of root's", path);  // nor one that only root writes
    }
    return false;
}

bool ConfiguredYes(const char* path, const char* key)
{
    return QLIBCFileCheckKeyValue(path, key, "yes", 0) == 1;
}
}  // namespace

int ConfDefaultsFlagGet(const char* key)
{
    if (key == nullptr) {
        return 0;
    }
    char value[kFlagBufferSize] = "";
    if (QLIBCFileGetKeyValue(quor::platform::kDefaultsInfo, key, value, sizeof(value), 0) < 0) {
        return 0;
    }
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

int ConfIsUsbBox()
{
    return CachedDefaultsFlag(gUsbBox, "usbbox");
}

int ConfSupportRaid()
{
    return CachedDefaultsFlag(gSupportRaid, "supportraid");
}

int ConfSupportDualHead()
{
    using namespace quor::platform;
    if (gDualHead != -1) {
        return gDualHead;
    }
    int result = 0;
    if (Marker(kDualHeadMarker)) {
        result = 1;
    } else if (Marker(kNotDualHeadMarker)) {
        result = 0;
    } else {
        result = ConfiguredYes(kDefaultsInfo, "support_dual_head") ? 1 : 0;
        const char* marker = result ? kDualHeadMarker : kNotDualHeadMarker;
        if (QLIBCFileTouch(marker) != 0) {
            QLOG("Failed to touch '%s'", marker);
        }
    }
    gDualHead = result;
    return result;
}

int HAIsRunning()
{
    using namespace quor::platform;
    if (Marker(kHaRunningMarker)) {
        return 1;
    }
    if (Marker(kHaNotRunningMarker)) {
        return 0;
    }
    if (ConfiguredYes(kDefaultsInfo, "support_ha") && ConfiguredYes(kCurrentInfo, "runha")) {
        return 1;  // never persisted: the HA service owns the positive marker
    }
    QLIBCFileTouch(kHaNotRunningMarker);
    return 0;
}

int HAIsActiveRole()
{
    return HAIsRunning() == 1 && Marker(quor::platform::kHaActiveRoleMarker) ? 1 : 0;
}
