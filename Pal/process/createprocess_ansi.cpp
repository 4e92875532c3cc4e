// CreateProcessA: its texts converted from the ANSI code page (UTF-8), then
// CreateProcessW, which sets the last error of the call.
#include <optional>
#include <string>
#include <string_view>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/process/processhandles.h"
#include "Pal/textcodec/textcodec.h"

namespace {

// The UTF-16 form of an optional text; false when it is no UTF-8.
bool Widen(LPCSTR text, std::optional<std::u16string>& out) {
    if (!text) return true;
    auto converted = pal::textcodec::Utf8ToUtf16(std::string_view(text), pal::textcodec::BadInput::Refuse);
    if (!converted.ok) return false;
    out = std::move(converted.text);
    return true;
}

}  // namespace

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation) {
    if (!startupInfo) return pal::Fail(ERROR_INVALID_PARAMETER);
    std::optional<std::u16string> application, command, directory;
    if (!Widen(applicationName, application) || !Widen(commandLine, command) || !Widen(currentDirectory, directory))
        return pal::Fail(ERROR_NO_UNICODE_TRANSLATION);
    // Standard handles are not taken over, so the size is all that carries over.
    STARTUPINFOW wide{};
    wide.cb = sizeof wide;
    return CreateProcessW(application ? application->c_str() : nullptr, command ? command->data() : nullptr,
                          processAttributes, threadAttributes, inheritHandles, creationFlags, environment,
                          directory ? directory->c_str() : nullptr, &wide, processInformation);
}
