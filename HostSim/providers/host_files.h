#pragma once
// The files of the simulated host named by Windows paths: a drive path
// ("X:\...") is the file under the host root's folder of that drive.
#include <string>

namespace hostsim {

// The file of a drive path under the host root (empty: the process's), or an
// empty text for any other path, for a name that is no valid text and for a
// path with a ".." component (which would climb out of its drive).
std::string HostFileOf(const std::string& hostRoot, const std::u16string& windowsPath);

}  // namespace hostsim
