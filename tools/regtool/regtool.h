#pragma once
// korvo_regtool: loads and dumps keys of the host's registry store in the .reg text format.
//
//   korvo_regtool [--root DIR] import FILE.reg|FOLDER...
//   korvo_regtool [--root DIR] export HKEY_LOCAL_MACHINE\PATH [FILE.reg]
//   korvo_regtool [--root DIR] delete HKEY_LOCAL_MACHINE\PATH
//   korvo_regtool [--root DIR] check
//   korvo_regtool [--root DIR] path
//
// import of a folder imports its .reg files in name order (a host's registry as
// a fixture folder keeps it: HostSim/fixtures/sample-host).
// --root sets the host root (else KORVO_HOST_ROOT or the build tree's default).
// export writes a file as UTF-16LE with its byte-order mark, standard output as UTF-8.
#include <ostream>
#include <string>
#include <vector>

namespace tools::regtool {

// Returns the exit code: 0 done, 1 failed, 2 wrong usage.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tools::regtool
