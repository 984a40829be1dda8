// Service upgrade-reason reset after a failed update.
#include "reason_reset.h"

#include <memory>
#include <string_view>

#include "quor/keyvalue.h"
#include "quor/list.h"
#include "quor/log.h"
#include "quor/service_config.h"

namespace {
// Compares the build number in the VERSION file with the marked build and, on a match, walks the
// enumerated services and takes the upgrade reason off the packages among them. One reasons list
// is allocated up front, refilled by ResetService for each package and freed after the loop.
// Failures are logged, not returned, so one service's failure does not stop the next.
constexpr char kLogUnit[] = "updater";

struct ListFree {
    void operator()(StrList* list) const { QLIBCListFree(list); }
};
using List = std::unique_ptr<StrList, ListFree>;

// Takes the first "kos-upgrade" off one package service's reasons; a service
// without it is read but never written.
void ResetService(const char* service, StrList*& reasons)
{
    using namespace quor::reason_reset;
    // The list is shared between calls: without this, the previous service's reasons could be
    // found here and written to this one.
    QLIBCListClear(reasons);
    if (ServiceCfgConfigInfoGet(service, SERVICE_CFG_ITEM_CUSTOM, &reasons) != 0) {
        QLOG_LIBFAIL("Failed to get info of %s ", service);
        return;
    }
    const int index = QLIBCListFind(reasons, kUpgradeReason);
    if (index < 0) {
        return;
    }
    if (QLIBCListRemove(reasons, index) == nullptr ||
        ServiceCfgConfigInfoSet(service, SERVICE_CFG_ITEM_CUSTOM, reasons) != 0) {
        QLOG_LIBFAIL("Failed to reset %s ", service);
    }
}
}  // namespace

void ServiceUpgradeReasonReset()
{
    using namespace quor::reason_reset;
    char build[16] = {};
    if (QLIBCFileGetKeyValue(kVersionFile, "buildnumber", build, sizeof(build), 0) <= 0) {
        QLOG_LIBFAIL("Failed to get build number ");
        return;
    }
    // The whole string must match: "7135" goes on, "71350" returns before any list is allocated.
    if (std::string_view(build) != kMarkedBuild) {
        QLOG("No need to reset reason for v.%s ", build);
        return;
    }
    QLOG("Start reset reason for v.%s ", build);

    List services(QLIBCListAlloc(1024));
    StrList* reasons = QLIBCListAlloc(1024);
    if (!services || reasons == nullptr) {
        QLOG_LIBFAIL("Failed to alloc list ");
        QLIBCListFree(reasons);
        return;
    }
    // ServiceEnum gets the pointer's address and may change it, so ownership is released first and
    // taken back before the result is checked.
    StrList* names = services.release();
    const int enumerated = ServiceEnum(&names);
    services.reset(names);
    if (enumerated != 0) {
        QLOG_LIBFAIL("Failed to enum service ");
    } else {
        for (int i = 0; i < services->count; ++i) {
            const char* service = QLIBCListGet(services.get(), i);
            if (service != nullptr && ServiceIsPackage(service)) {
                ResetService(service, reasons);
            }
        }
    }
    QLIBCListFree(reasons);
}
