#pragma once
// The two calls that precede file access in the Windows layer: the access
// check of the common-library context, and the share impersonation session of
// a network path.
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/ctx/share_impersonation.h"
#include "Basekit/runtime/dual_string.h"

namespace win::fs::detail {

// Refuses by throwing whatever the context's permissions throw.
void CheckFilesAccess(const util::dual_string_t& path);

// The impersonation session of a file operation: while it is held, an
// operation on a network path with registered share credentials runs under
// them (the share impersonation registry of the common-library context). Empty
// for a path without such credentials. Beginning it raises when the
// credentials cannot be put in force, so the operation does not run.
class share_session_t {
public:
    share_session_t() = default;
    explicit share_session_t(boost::shared_ptr<win::win_impersonation_session_t> session)
        : session_(std::move(session)) {}
    ~share_session_t() = default;  // ends the session
    share_session_t(const share_session_t&) = delete;
    share_session_t& operator=(const share_session_t&) = delete;
    share_session_t(share_session_t&&) = default;

private:
    boost::shared_ptr<win::win_impersonation_session_t> session_;
};
share_session_t BeginFileOperation(const std::u16string& path);
share_session_t BeginFileOperationUtf8(const std::string& path);

// The path in UTF-8 for texts, never failing.
std::string U8(const std::u16string& path);

}  // namespace win::fs::detail
