// The host's volume table: a drive set in any table reads back with the GUID
// set (in lower case) while the other drives keep theirs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "Pal/volumes/volumes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pal::volumes;
    const std::string table(reinterpret_cast<const char*>(data), size);
    const char16_t set = size ? static_cast<char16_t>(u'A' + data[0] % 26) : u'C';
    const std::u16string guid = u"{0f0e0d0c-0b0a-4908-8706-05040302010A}";
    const std::string changed = TableWithDrive(table, set, guid);
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
        const std::optional<std::u16string> before = GuidInTable(table, letter);
        const std::optional<std::u16string> after = GuidInTable(changed, letter);
        if (letter == set ? after != u"{0f0e0d0c-0b0a-4908-8706-05040302010a}" : after != before) std::abort();
    }
    return 0;
}
