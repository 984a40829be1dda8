// Compatibility report (-p): decides before an upgrade whether it may go
// ahead on this appliance, and writes for the management interface a verdict
// (can_continue) and a localized, HTML-formatted reason. Hard checks block
// the upgrade; soft checks only inform.
#pragma once

#include <string>
#include <string_view>

namespace quor::compatibility {
inline constexpr char kReasonFile[] = "/tmp/customized_reason";
inline constexpr char kStringsPattern[] = "%s/texts/%s/strings";
inline constexpr char kPackageMarkerPattern[] = "/var/packages/%s/enabled";
inline constexpr char kLunConfigPatterns[2][32] = {"%s/@iSCSITrg/iscsi_lun.conf", "%s/@iSCSI/LUN/iscsi_lun.conf"};
inline constexpr char kVolumePrefix[] = "/volume";
inline constexpr char kLdapService[] = "ldap-server";
// The result when a reason was written or a check could not be carried out.
inline constexpr int kReportResult = 62;

// The patch's version template with `version` in place of its first "%s" and
// "%%" as "%"; every other "%" sequence stays as written. The template is
// data of the patch, never a format.
std::string ExpandVersionTemplate(std::string_view text, std::string_view version);
}  // namespace quor::compatibility

// Reads gszProgramPath and gszLanguage. 0 when there is nothing to report, 62
// when a reason was written or a check could not be carried out.
int CheckCompatibility();
