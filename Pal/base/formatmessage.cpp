#include "Pal/base/formatmessage.h"

#include <cstring>
#include <mutex>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"

namespace {

constexpr DWORD kErrorResourceTypeNotFound = 1813;
constexpr DWORD kErrorResourceLangNotFound = 1815;

bool LanguageAvailable(DWORD lang) {
    switch (lang) {
        case 0:       // neutral
        case 0x0400:  // user default
        case 0x0800:  // system default
        case 0x0409:  // English (United States)
            return true;
        default:
            return false;
    }
}

struct MessageTables {
    std::mutex lock;
    std::map<HMODULE, std::map<DWORD, std::u16string>> tables;
};

MessageTables& Tables() {
    static auto* t = new MessageTables;  // lives until the process ends
    return *t;
}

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
    const DWORD_PTR* args =
        (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) ? reinterpret_cast<const DWORD_PTR*>(arguments) : nullptr;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c != u'%' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        char16_t d = text[++i];
        if (d == u'0') return true;  // ends the message without a line break
        if (d >= u'1' && d <= u'9') {
            unsigned idx = d - u'0';
            if (i + 1 < text.size() && text[i + 1] >= u'0' && text[i + 1] <= u'9') idx = idx * 10 + (text[++i] - u'0');
            std::u16string spec = u"s";
            if (i + 1 < text.size() && text[i + 1] == u'!') {
                auto end = text.find(u'!', i + 2);
                if (end != std::u16string::npos) {
                    spec = text.substr(i + 2, end - i - 2);
                    i = end;
                }
            }
            if (!args) return false;
            DWORD_PTR value = args[idx - 1];
            if (spec.find(u's') != std::u16string::npos) {
                auto* s = reinterpret_cast<LPCWSTR>(value);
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

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments) {
    if (buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string text;
    if (flags & FORMAT_MESSAGE_FROM_STRING) {
        if (source == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        text = static_cast<LPCWSTR>(source);
    } else {
        if (!(flags & (FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM))) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (!LanguageAvailable(languageId)) {
            SetLastError(kErrorResourceLangNotFound);
            return 0;
        }
        bool found = false;
        DWORD error = ERROR_MR_MID_NOT_FOUND;
        if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
            auto module = static_cast<HMODULE>(const_cast<void*>(source));
            found = pal::FindModuleMessage(module, messageId, text);
            if (!found && !(flags & FORMAT_MESSAGE_FROM_SYSTEM)) error = kErrorResourceTypeNotFound;
        }
        if (!found && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) found = pal::FindSystemMessage(messageId, text);
        if (!found) {
            SetLastError(error);
            return 0;
        }
    }
    std::u16string out;
    if (flags & FORMAT_MESSAGE_IGNORE_INSERTS) {
        out = std::move(text);
    } else if (!ExpandInserts(text, flags, arguments, out)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::size_t chars = out.size();
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        std::size_t cap = chars + 1 > size ? chars + 1 : size;
        auto* block = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, cap * sizeof(char16_t)));
        if (!block) return 0;
        std::memcpy(block, out.data(), chars * sizeof(char16_t));
        block[chars] = 0;
        *reinterpret_cast<LPWSTR*>(buffer) = block;
    } else {
        if (chars + 1 > size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(buffer, out.data(), chars * sizeof(char16_t));
        buffer[chars] = 0;
    }
    return static_cast<DWORD>(chars);
}

void pal::SetModuleMessageTable(HMODULE module, std::map<DWORD, std::u16string> messages) {
    auto& t = Tables();
    std::lock_guard<std::mutex> g(t.lock);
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
    text = m->second;
    return true;
}
