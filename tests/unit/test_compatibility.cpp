// Compatibility report: the version template of the patch is text with one
// placeholder, never a format.
#include <gtest/gtest.h>

#include "compatibility.h"

namespace {
TEST(ExpandVersionTemplate, OnlyTheFirstStringPlaceholderAndDoublePercentAreExpanded)
{
    const struct {
        const char* text;
        const char* expanded;
    } cases[] = {
        {"Update to %s first.", "Update to KOS 6.0 first."},
        {"%s and %s", "KOS 6.0 and %s"},
        {"%n%x%d%s", "%n%x%dKOS 6.0"},
        {"100%% %%s %s", "100% %s KOS 6.0"},
        {"ends in %", "ends in %"},
        {"%5s %-s", "%5s %-s"},  // only a bare %s is the placeholder
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quor::compatibility::ExpandVersionTemplate(c.text, "KOS 6.0"), c.expanded) << c.text;
    }
}
}  // namespace
