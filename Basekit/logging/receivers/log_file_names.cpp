#include "Basekit/logging/receivers/log_file_names.h"

namespace {

bool equal_no_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

namespace logging::receiver {

std::string numbered_log_name(const std::string& path, const std::string& number) {
    std::string base = path;
    std::string extension = ".log";
    const std::size_t dot = path.rfind('.');
    if (dot != std::string::npos) {
        const std::string tail = path.substr(dot);
        if (equal_no_case(tail, ".log")) {
            base = path.substr(0, dot);
            extension = tail;
        } else if (dot + 1 == path.size()) {
            base = path.substr(0, dot);
            extension.clear();
        }
    }
    return base + "_" + number + extension;
}

}  // namespace logging::receiver

namespace win::fs {

std::string MakeAgedFileName(const std::string& path, const std::string& extension, std::uint32_t n) {
    if (n == 0) return path;
    const std::string number = std::to_string(n);
    if (path.size() >= extension.size() && equal_no_case(path.substr(path.size() - extension.size()), extension))
        return path.substr(0, path.size() - extension.size()) + "." + number + extension;
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) return path + "." + number;
    if (dot + 1 == path.size()) return path + number;
    const std::string after = path.substr(dot + 1);
    if (!equal_no_case(after, extension)) return path + "." + number;
    return path.substr(0, dot) + "." + number + "." + after;
}

}  // namespace win::fs
