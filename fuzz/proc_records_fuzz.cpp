// What /proc tells of another process, which names itself: any bytes as a
// stat line and as a command name. A start time read is a number that stands
// after the last ")" of the line; a name is one line of valid UTF-16.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Pal/rm/restartmanager.h"
#include "Pal/textcodec/textcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    unsigned long long ticks = 0;
    if (pal::rm::StartTicksOfStat(text, ticks) &&
        text.substr(text.rfind(')')).find(std::to_string(ticks)) == std::string_view::npos)
        std::abort();
    const std::u16string name = pal::rm::NameOfComm(text);
    if (name.find(u'\n') != std::u16string::npos) std::abort();
    if (!pal::textcodec::Utf16ToUtf8(name, pal::textcodec::BadInput::Refuse).ok) std::abort();
    return 0;
}
