// The commands besides serving: building a chip from a description, and
// reading one back as an inspector and as the boot loader would.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace flashsim {

// Exit status 0 or 1; errors on stderr.
int CreateCommand(const std::string& stateDir, const std::string& description);
int InspectCommand(const std::string& stateDir, bool json);
// 0 when bootable, 1 when not, 2 when the state cannot be read.
int BootCheckCommand(const std::string& stateDir,
                     const std::vector<std::pair<std::string, std::string>>& compare);

}  // namespace flashsim
