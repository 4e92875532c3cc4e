/*
 * Builds the message texts of the particular failures and the copies that let an exception outlive
 * its catch block. Each clone here copies the object's own class, so a path or code survives.
 * Classes that define rethrow here also keep their class when thrown again; the others use the
 * root's, which throws a plain exc_base_t.
 */
#include "Basekit/exc/special_exc.h"

#include "Basekit/logging/log_section.h"
#include "Basekit/win/rm/restart_manager.h"

namespace exc {

CNotImplExc::CNotImplExc(const std::string& method)
    : exc_base_t(util::FormatPercentArgs("Method %1 is not implemented.", {method})) {}

CNotImplExc::CNotImplExc(const std::string& className, const std::string& method)
    : exc_base_t(util::FormatPercentArgs("Method %1::%2 is not implemented.", {className, method})) {}

boost::shared_ptr<exc_base_t> CRuntimeExcWithStack::clone() const {
    return boost::shared_ptr<exc_base_t>(new CRuntimeExcWithStack(*this));
}
void CRuntimeExcWithStack::rethrow() const { throw CRuntimeExcWithStack(*this); }

CKorvoInternalError::CKorvoInternalError(const std::string& message) : exc_base_t(message) {
    add_trace("[KorvoInternalError]");
    add_stack(*this);
    // Logging comes last so that the record includes the marker and the stack. The copy
    // constructor skips this body, so copies do not log again.
    logging::default_section().error(*this);
}

boost::shared_ptr<exc_base_t> CKorvoInternalError::clone() const {
    return boost::shared_ptr<exc_base_t>(new CKorvoInternalError(*this));
}
void CKorvoInternalError::rethrow() const { throw CKorvoInternalError(*this); }

namespace {
std::string LockedText(const std::string& path) {
    // The holders are looked up once, at construction, and become part of the message entry; an
    // empty answer adds not even the line feed.
    std::string text = util::FormatPercentArgs("File [%1] is locked.", {path});
    const std::string holders = win::DescribeLockingProcesses(path);
    if (!holders.empty()) text += "\n" + holders;
    return text;
}
}  // namespace

file_locked_exc_t::file_locked_exc_t(const std::string& path) : exc_base_t(LockedText(path)), path_(path) {}

boost::shared_ptr<exc_base_t> file_locked_exc_t::clone() const {
    return boost::shared_ptr<exc_base_t>(new file_locked_exc_t(*this));
}

boost::shared_ptr<exc_base_t> CRemoteExc::clone() const { return boost::shared_ptr<exc_base_t>(new CRemoteExc(*this)); }

CAlreadyExistsExc::CAlreadyExistsExc(const std::string& path)
    : exc_base_t(util::FormatKeepError("File already exists: [%1]", path)), path_(path) {}

boost::shared_ptr<exc_base_t> CAlreadyExistsExc::clone() const {
    return boost::shared_ptr<exc_base_t>(new CAlreadyExistsExc(*this));
}

}  // namespace exc
