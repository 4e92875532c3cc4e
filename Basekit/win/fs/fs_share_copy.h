#pragma once
// Copies between two shares that want different credentials. A thread
// presents one set of credentials at a time, so one copy call cannot read the
// source under the source share's credentials and write the target under the
// target's; instead each side is opened under its own share session and the
// data then goes between the two open files.
#include <string>

namespace win::fs::detail {

// Whether the two paths (UTF-8) lie on registered shares whose contexts put
// different credentials on the calling thread.
bool NeedSeparateShareSessions(const std::string& source, const std::string& target);

// Copies `source` to `target` (UTF-8), failing when the target exists: the
// source is opened for reading under its share session, the target created
// under its own; the data, then the source's attributes go across. A failure
// removes a partly written target and raises boost::filesystem::filesystem_error
// as boost::filesystem::copy_file does. The target's times are those of its creation.
void CopyFileAcrossShares(const std::string& source, const std::string& target);

}  // namespace win::fs::detail
