#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "eligibility.h"
#include "settings.h"

using quor::eligibility::RulesVerdict;
using quor::eligibility::UpgradeRulesDecide;

namespace {
SystemVersionInfo System(int major, int minor, int build, const char* productversion = "")
{
    SystemVersionInfo info{};
    info.major = major;
    info.minor = minor;
    info.version_code = major * 100 + minor % 100;
    info.buildnumber = build;
    snprintf(info.productversion, sizeof(info.productversion), "%s", productversion);
    return info;
}

PatchVersionInfo Patch(int major, int build, const char* productversion = "6.2")
{
    PatchVersionInfo info{};
    info.major = major;
    info.minor = 2;
    info.version_code = major * 100 + 2;
    info.buildnumber = build;
    snprintf(info.productversion, sizeof(info.productversion), "%s", productversion);
    return info;
}

struct RulesCase {
    const char* name;
    SystemVersionInfo system;
    PatchVersionInfo patch;
    int installer;
    int onDisk;
    int failure;
    const char* message;
};

const RulesCase kRulesCases[] = {
    {"2.0 sent to 2.1", System(2, 0, 1000), Patch(6, 7400), 0, 0, UPDT_ERR_VERSION_TOO_OLD,
     "Please upgrade to KOS 2.1 first."},
    {"2.1 sent to 4.3", System(2, 1, 2000), Patch(6, 7400), 0, 0, UPDT_ERR_VERSION_TOO_OLD,
     "Please upgrade to KOS 4.3 first."},
    {"4.2 sent to 4.3", System(4, 2, 3000), Patch(6, 7400), 0, 0, UPDT_ERR_VERSION_TOO_OLD,
     "Please upgrade to KOS 4.3 first."},
    {"4.3 sent to 5.0", System(4, 3, 4000), Patch(6, 7400), 0, 0, UPDT_ERR_VERSION_TOO_OLD,
     "Please upgrade to KOS 5.0 first."},
    {"5.2-5564 sent to 5.2-5565", System(5, 2, 5564), Patch(6, 7400), 0, 0, UPDT_ERR_VERSION_TOO_OLD,
     "Please upgrade to KOS 5.2-5565 first."},
    {"5.2-5565 sent to 6.0-7321", System(5, 2, 5565), Patch(6, 7400), 0, 0, UPDT_ERR_VERSION_TOO_OLD,
     "Please upgrade to KOS 6.0-7321 first."},
    {"6.0-7320 sent to 6.0-7321", System(6, 0, 7320), Patch(6, 7400), 0, 0, UPDT_ERR_VERSION_TOO_OLD,
     "Please upgrade to KOS 6.0-7321 first."},
    // A system on disk is never sent to an intermediate release: only the
    // installer flag lifts the rule.
    {"on disk alone keeps the intermediate rule", System(6, 0, 7320), Patch(6, 7400), 0, 1,
     UPDT_ERR_VERSION_TOO_OLD, "Please upgrade to KOS 6.0-7321 first."},
    {"installer skips the intermediate rule", System(5, 2, 5000), Patch(6, 7400), 1, 0, 0, nullptr},
    {"installer still refuses a downgrade", System(6, 0, 7320), Patch(6, 7300), 1, 1, UPDT_ERR_BUILD_NOT_NEWER,
     nullptr},

    {"newer build", System(6, 1, 7321), Patch(6, 7322), 0, 0, 0, nullptr},
    {"equal build on the running system", System(6, 1, 7321), Patch(6, 7321), 0, 0, UPDT_ERR_BUILD_NOT_NEWER,
     nullptr},
    {"equal build in the installer", System(6, 1, 7321), Patch(6, 7321), 1, 0, 0, nullptr},
    {"equal build on disk", System(6, 1, 7321), Patch(6, 7321), 0, 1, 0, nullptr},
    {"older build", System(6, 1, 7400), Patch(6, 7399), 0, 0, UPDT_ERR_BUILD_NOT_NEWER, nullptr},

    // The major versions come first, before any build number.
    {"patch major 1", System(6, 1, 7321), Patch(1, 9999), 0, 0, UPDT_ERR_MAJOR_TOO_LOW, nullptr},
    {"system major 1", System(1, 9, 100), Patch(6, 7400), 0, 0, UPDT_ERR_MAJOR_TOO_LOW, nullptr},
    {"patch major 1 in the installer", System(6, 1, 7321), Patch(1, 7000), 1, 1, UPDT_ERR_MAJOR_TOO_LOW, nullptr},
};
}  // namespace

TEST(UpgradeRules, DecideByMajorIntermediateReleaseAndBuild)
{
    for (const RulesCase& c : kRulesCases) {
        SCOPED_TRACE(c.name);
        const RulesVerdict verdict = UpgradeRulesDecide(c.system, c.patch, c.installer, c.onDisk);
        EXPECT_EQ(verdict.failure, c.failure);
        EXPECT_STREQ(verdict.message, c.message);
        EXPECT_EQ(verdict.history.empty(), c.failure != 0);
    }
}

TEST(UpgradeRules, HistoryLineNamesBothVersions)
{
    EXPECT_EQ(UpgradeRulesDecide(System(6, 1, 7321), Patch(6, 7400, "6.2"), 0, 0).history,
              "Upgrade from version 6.1.0.7321 to version 6.2.7400");
    SystemVersionInfo phased = System(6, 1, 7321);
    phased.buildphase = 3;
    EXPECT_EQ(UpgradeRulesDecide(phased, Patch(6, 7400, ""), 0, 0).history,
              "Upgrade from version 6.1.3.7321 to version .7400");
    EXPECT_EQ(UpgradeRulesDecide(System(6, 1, 7321, "6.1.1"), Patch(6, 7400, "6.2"), 0, 0).history,
              "Upgrade from version 6.1.1.7321 to version 6.2.7400");
}

TEST(UpgradeRules, NullArgumentsStoreNothing)
{
    const SystemVersionInfo system = System(6, 1, 7321);
    const PatchVersionInfo patch = Patch(6, 7000);
    int failure = -99;
    EXPECT_EQ(UpgradeRulesCheck(nullptr, &patch, 0, 0, &failure), -1);
    EXPECT_EQ(UpgradeRulesCheck(&system, nullptr, 0, 0, &failure), -1);
    EXPECT_EQ(failure, -99);
    EXPECT_EQ(UpgradeRulesCheck(&system, &patch, 0, 0, nullptr), -1);
}
