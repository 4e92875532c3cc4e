/*
 * Builds message texts and delivers them to the caller. Both public functions first compose the
 * text in UTF-16, from the caller's string or from a module's or the system's table, expanding
 * inserts unless told not to. They then copy it into the caller's buffer or a newly allocated
 * block; the 8-bit form converts to UTF-8 in between. Helpers return an error code, 0 for success,
 * which the public functions turn into a failed call returning 0. Module tables are shared by the
 * whole process behind one lock.
 */
#include "Pal/base/formatmessage.h"

#include <cstring>
#include <mutex>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/textcodec/textcodec.h"

namespace {

constexpr DWORD kErrorResourceTypeNotFound = 1813;
constexpr DWORD kErrorResourceLangNotFound = 1815;

// The values follow MAKELANGID, the sublanguage shifted left by 10 bits plus the primary language:
// English (0x09) with sublanguage 1 gives 0x0400 + 0x09 = 0x0409.
bool LanguageAvailable(DWORD lang) {
    switch (lang) {
        case 0:       // neutral
        case 0x0400:  // user default
        case 0x0800:  // system default
        case 0x0409:  // English (United States)
            return true;
        default: return false;
    }
}

struct MessageTables {
    std::mutex lock;
    std::map<HMODULE, std::map<DWORD, std::u16string>> tables;
};

MessageTables& Tables() {
    // Never destroyed, so code that runs during static destruction can still use the lock and the
    // tables.
    static auto* t = new MessageTables;  // lives until the process ends
    return *t;
}

// Digits come out lowest first and are appended in reverse: 120 is stored as 0, 2, 1. The do loop
// makes 0 print one digit, and 24 units hold the 20 digits of the largest 64-bit value.
void AppendNumber(std::u16string& out, unsigned long long v) {
    char16_t buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<char16_t>(u'0' + v % 10);
        v /= 10;
    } while (v);
    while (n) out += buf[--n];
}

// Applies the escape and insert sequences of a message text. False: the text
// needs arguments that were not given.
bool ExpandInserts(const std::u16string& text, DWORD flags, va_list* arguments, std::u16string& out) {
    // With the array flag the va_list pointer really carries an array of DWORD_PTR. Without it
    // args stays null, and the first numbered insert makes the expansion fail.
    const DWORD_PTR* args = (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) ? reinterpret_cast<const DWORD_PTR*>(arguments)
                                                                    : nullptr;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        // A percent sign at the very end has nothing to escape and is copied as it is.
        if (c != u'%' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        char16_t d = text[++i];
        if (d == u'0') return true;  // ends the message without a line break
        if (d >= u'1' && d <= u'9') {
            unsigned idx = d - u'0';
            // A second digit belongs to the number, so "%12" reads argument 12 at args[11], not
            // argument 1 followed by a "2".
            if (i + 1 < text.size() && text[i + 1] >= u'0' && text[i + 1] <= u'9') idx = idx * 10 + (text[++i] - u'0');
            std::u16string spec = u"s";
            if (i + 1 < text.size() && text[i + 1] == u'!') {
                // For "%1!s!" i stands on the digit at index 1, the closing mark is found at 4,
                // the format is the one unit at 3, and scanning resumes at 5. Without a closing
                // mark the format stays "s" and the "!" is copied as text.
                auto end = text.find(u'!', i + 2);
                if (end != std::u16string::npos) {
                    spec = text.substr(i + 2, end - i - 2);
                    i = end;
                }
            }
            if (!args) return false;
            // The array carries no length, so the caller must supply at least as many elements as
            // the highest insert number in the text.
            DWORD_PTR value = args[idx - 1];
            if (spec.find(u's') != std::u16string::npos) {
                auto* s = reinterpret_cast<LPCWSTR>(value);
                // A null string argument adds nothing.
                if (s) out += s;
            } else {
                AppendNumber(out, static_cast<unsigned long long>(value));
            }
            continue;
        }
        switch (d) {
            case u'n': out += u"\r\n"; break;
            case u'r': out += u'\r'; break;
            case u't': out += u'\t'; break;
            default: out += d; break;  // "%%", "%.", "%!", "% "
        }
    }
    return true;
}

}  // namespace

namespace {

// The text of a message after its inserts, or the error code of the failure.
DWORD ComposeMessage(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, va_list* arguments,
                     std::u16string& out) {
    std::u16string text;
    // The caller's string wins over both table flags, and neither the language nor the message id
    // is looked at for it.
    if (flags & FORMAT_MESSAGE_FROM_STRING) {
        if (source == nullptr) return ERROR_INVALID_PARAMETER;
        text = static_cast<LPCWSTR>(source);
    } else {
        if (!(flags & (FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM))) return ERROR_INVALID_PARAMETER;
        if (!LanguageAvailable(languageId)) return kErrorResourceLangNotFound;
        bool found = false;
        DWORD error = ERROR_MR_MID_NOT_FOUND;
        // The module's table is asked first and the system's only if that finds nothing. With both
        // flags set, a miss in both reports ERROR_MR_MID_NOT_FOUND.
        if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
            auto module = static_cast<HMODULE>(const_cast<void*>(source));
            found = pal::FindModuleMessage(module, messageId, text);
            if (!found && !(flags & FORMAT_MESSAGE_FROM_SYSTEM)) error = kErrorResourceTypeNotFound;
        }
        if (!found && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) found = pal::FindSystemMessage(messageId, text);
        if (!found) return error;
    }
    if (flags & FORMAT_MESSAGE_IGNORE_INSERTS) {
        out = std::move(text);
        return ERROR_SUCCESS;
    }
    return ExpandInserts(text, flags, arguments, out) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

// Copies `chars` units and a terminator into the caller's buffer, or into a
// LocalAlloc block whose address goes to *buffer with FORMAT_MESSAGE_ALLOCATE_BUFFER.
template <class Char>
DWORD Deliver(DWORD flags, Char* buffer, DWORD size, const Char* text, std::size_t chars) {
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // When allocating, size is a minimum in units: a text of 5 gets 6 units for size 0 and 64
        // for size 64.
        std::size_t cap = chars + 1 > size ? chars + 1 : size;
        auto* block = static_cast<Char*>(LocalAlloc(LMEM_FIXED, cap * sizeof(Char)));
        if (!block) return ERROR_NOT_ENOUGH_MEMORY;
        std::memcpy(block, text, chars * sizeof(Char));
        // Here buffer is really the address of the caller's pointer. The block then belongs to the
        // caller, who releases it with LocalFree.
        block[chars] = 0;
        *reinterpret_cast<Char**>(buffer) = block;
        return ERROR_SUCCESS;
    }
    // The terminator needs room too: "abc" fits a size of 4 but not 3. On failure the buffer is
    // left untouched.
    if (chars + 1 > size) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, text, chars * sizeof(Char));
    buffer[chars] = 0;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments) {
    if (buffer == nullptr) return pal::Fail(ERROR_INVALID_PARAMETER, DWORD{0});
    std::u16string out;
    if (DWORD e = ComposeMessage(flags, source, messageId, languageId, arguments, out)) return pal::Fail(e, DWORD{0});
    if (DWORD e = Deliver(flags, buffer, size, out.data(), out.size())) return pal::Fail(e, DWORD{0});
    // The returned length leaves out the terminator.
    return static_cast<DWORD>(out.size());
}

DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     va_list* arguments) {
    // Caller texts and string inserts would be 8-bit here; only table messages are offered.
    if (buffer == nullptr || (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY)))
        return pal::Fail(ERROR_INVALID_PARAMETER, DWORD{0});
    std::u16string out;
    if (DWORD e = ComposeMessage(flags, source, messageId, languageId, arguments, out)) return pal::Fail(e, DWORD{0});
    // Converting before delivery makes the size check and the returned length count UTF-8 bytes,
    // which can exceed the number of UTF-16 units.
    const std::string narrow = pal::textcodec::Utf16ToUtf8(out, pal::textcodec::BadInput::Replace).text;
    if (DWORD e = Deliver(flags, buffer, size, narrow.data(), narrow.size())) return pal::Fail(e, DWORD{0});
    return static_cast<DWORD>(narrow.size());
}

void pal::SetModuleMessageTable(HMODULE module, std::map<DWORD, std::u16string> messages) {
    auto& t = Tables();
    std::lock_guard<std::mutex> g(t.lock);
    // Replaces the module's whole table; messages of an earlier one are not merged in.
    t.tables[module] = std::move(messages);
}

void pal::RemoveModuleMessageTable(HMODULE module) {
    auto& t = Tables();
    std::lock_guard<std::mutex> g(t.lock);
    t.tables.erase(module);
}

bool pal::FindModuleMessage(HMODULE module, DWORD messageId, std::u16string& text) {
    auto& t = Tables();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.tables.find(module);
    if (it == t.tables.end()) return false;
    auto m = it->second.find(messageId);
    if (m == it->second.end()) return false;
    // Copied while the lock is held, so the caller's text stays valid if the table is later
    // replaced or removed. On a miss the text is not changed.
    text = m->second;
    return true;
}
