#include "KorvoHvWmiProxy/common/console_lines.h"

#include <iostream>

namespace wmiproxy {

std::mutex& ConsoleLock() noexcept {
    static std::mutex lock;
    return lock;
}

void WriteConsoleLines(const std::vector<std::string>& lines) {
    std::lock_guard<std::mutex> guard(ConsoleLock());
    for (const std::string& line : lines) std::cout << line << '\n' << std::flush;
}

}  // namespace wmiproxy
