#pragma once
// The check that every file and folder operation of the Windows layer makes
// before it touches a path (through CBasekitCtx::CheckFilesAccess).
#include "Basekit/runtime/dual_string.h"

namespace security {

class IFilesAccessPermissions {
public:
    // Returns when the process may touch the file or folder; refuses by throwing.
    virtual void CheckFilesAccess(const util::dual_string_t& path) = 0;
    virtual ~IFilesAccessPermissions() = default;
};

// Allows every path.
class CUnrestrictedFilesAccessPermissions : public IFilesAccessPermissions {
public:
    void CheckFilesAccess(const util::dual_string_t& path) override;
};

}  // namespace security
