#include "Pal/cmdline/cmdline.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "Pal/base/lasterror.h"
#include "Pal/base/localmem.h"
#include "Pal/base/winerror.h"
#include "Pal/modules/winver.h"
#include "Pal/textcodec/textcodec.h"

namespace pal::cmdline {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string ProgramPath() {
    std::u16string path(MAX_PATH, u'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return std::u16string();
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::u16string QuoteArgument(const std::u16string& arg) {
    if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == std::u16string::npos) return arg;
    std::u16string out = u"\"";
    std::size_t backslashes = 0;
    for (char16_t c : arg) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            out.append(backslashes * 2 + 1, u'\\');
        } else {
            out.append(backslashes, u'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, u'\\');
    out.push_back(u'"');
    return out;
}

}  // namespace

std::vector<std::u16string> Split(std::u16string_view line) {
    std::vector<std::u16string> args;
    if (line.empty()) {
        args.push_back(ProgramPath());
        return args;
    }
    std::size_t i = 0;
    // The program: no escapes.
    std::u16string program;
    if (line[0] == u'"') {
        const std::size_t close = line.find(u'"', 1);
        program.assign(line.substr(1, close == std::u16string_view::npos ? std::u16string_view::npos : close - 1));
        i = close == std::u16string_view::npos ? line.size() : close + 1;
    } else {
        while (i < line.size() && !IsBlank(line[i])) program.push_back(line[i++]);
    }
    args.push_back(std::move(program));

    for (;;) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        if (i >= line.size()) break;
        std::u16string arg;
        bool quoted = false;
        while (i < line.size()) {
            const char16_t c = line[i];
            if (c == u'\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == u'\\') {
                    ++n;
                    ++i;
                }
                if (i < line.size() && line[i] == u'"') {
                    arg.append(n / 2, u'\\');
                    if (n % 2) {
                        arg.push_back(u'"');
                        ++i;
                    }
                } else {
                    arg.append(n, u'\\');
                }
                continue;
            }
            if (c == u'"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                    arg.push_back(u'"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            if (!quoted && IsBlank(c)) break;
            arg.push_back(c);
            ++i;
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::u16string JoinCommandLine(const std::vector<std::u16string>& args) {
    std::u16string line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i == 0) {
            std::u16string program;
            for (char16_t c : args[0])
                if (c != u'"') program.push_back(c);
            const bool quote = program.empty() || program.find_first_of(u" \t") != std::u16string::npos;
            line += quote ? u"\"" + program + u"\"" : program;
            continue;
        }
        line.push_back(u' ');
        line += QuoteArgument(args[i]);
    }
    return line;
}

}  // namespace pal::cmdline

namespace {

struct ProcessCommandLine {
    std::u16string wide;
    std::string narrow;
};

ProcessCommandLine& TheCommandLine() {
    static ProcessCommandLine* line = [] {
        auto* l = new ProcessCommandLine;  // handed out as raw pointers for the process's life
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::u16string> args;
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('\0', start);
            if (end == std::string::npos) end = all.size();
            // The command line cannot be refused: an argument's bytes that are no
            // UTF-8 become U+FFFD.
            args.push_back(pal::textcodec::Utf8ToUtf16(std::string_view(all).substr(start, end - start),
                                                       pal::textcodec::BadInput::Replace)
                               .text);
            start = end + 1;
        }
        l->wide = pal::cmdline::JoinCommandLine(args);
        l->narrow = pal::textcodec::Utf16ToUtf8(l->wide, pal::textcodec::BadInput::Replace).text;
        return l;
    }();
    return *line;
}

}  // namespace

LPWSTR GetCommandLineW() { return TheCommandLine().wide.data(); }

LPSTR GetCommandLineA() { return TheCommandLine().narrow.data(); }

LPWSTR* CommandLineToArgvW(LPCWSTR cmdLine, int* numArgs) {
    if (!numArgs) {
        return pal::Fail(ERROR_INVALID_PARAMETER, nullptr);
    }
    const std::vector<std::u16string> args = pal::cmdline::Split(cmdLine ? std::u16string_view(cmdLine) : u"");
    std::size_t chars = 0;
    for (const auto& a : args) chars += a.size() + 1;
    const std::size_t bytes = (args.size() + 1) * sizeof(LPWSTR) + chars * sizeof(char16_t);
    auto* block = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, bytes));
    if (!block) {
        return pal::Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    auto* text = reinterpret_cast<char16_t*>(block + args.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i) {
        block[i] = text;
        std::memcpy(text, args[i].data(), args[i].size() * sizeof(char16_t));
        text[args[i].size()] = 0;
        text += args[i].size() + 1;
    }
    block[args.size()] = nullptr;
    *numArgs = static_cast<int>(args.size());
    return block;
}
