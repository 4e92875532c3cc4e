/*
 * Gives an HRESULT a readable text and carries the code inside an exception. The text joins the
 * description from the thread's COM error object, if there is one, with the code in hexadecimal.
 * Serializing writes the base part and then the code, and reading must keep that order.
 */
#include "Basekit/runtime/com_exc.h"

#include <windows.h>

#include "Basekit/runtime/buf_reader.h"
#include "Basekit/runtime/mem_writer.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/number_hex.h"
#include "Basekit/runtime/unicode.h"

namespace exc {

std::string com_error_text(std::int32_t hr) {
    const std::string tail = " Error code: " + util::Int32ToHexString(hr);
    IErrorInfo* info = nullptr;
    // GetErrorInfo also clears the thread's error object, so a second call for the same failure
    // would find no description.
    if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return tail;
    struct Releaser {
        IErrorInfo* p;
        ~Releaser() { p->Release(); }
    } releaser{info};
    BSTR description = nullptr;
    if (FAILED(info->GetDescription(&description))) return tail;
    struct Freer {
        BSTR p;
        ~Freer() { SysFreeString(p); }
    } freer{description};
    // A null BSTR is a valid empty string with length 0, so only the code remains.
    return util::WideToUtf8(std::u16string_view(description ? description : u"", SysStringLen(description))) + tail;
}

com_exc_t::com_exc_t(std::int32_t hr, const std::string& message) : code_(hr) {
    add_message(com_error_text(hr));
    add_message(message);
}

com_exc_t::com_exc_t(std::int32_t hr, const std::string& pattern, const std::string& a1)
    : com_exc_t(hr, util::FormatKeepError(pattern, a1)) {}

com_exc_t::com_exc_t(std::int32_t hr, const std::string& pattern, const std::string& a1, const std::string& a2)
    : com_exc_t(hr, util::FormatKeepError(pattern, a1, a2)) {}

boost::shared_ptr<exc_base_t> com_exc_t::clone() const { return boost::shared_ptr<exc_base_t>(new com_exc_t(*this)); }

void com_exc_t::rethrow() const { throw com_exc_t(*this); }

void com_exc_t::deserialize(CBufReader& reader) {
    exc_base_t::deserialize(reader);
    // The cast brings back the sign: 0x80004005 becomes negative again.
    code_ = static_cast<std::int32_t>(reader.ReadUInt32());
}

void com_exc_t::serialize(CMemWriter& writer) const {
    exc_base_t::serialize(writer);
    writer.WriteInt32(code_);
}

}  // namespace exc
