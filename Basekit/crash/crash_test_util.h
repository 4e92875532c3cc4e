#pragma once
// Helpers of the crash tests: files in the dump folder of a private host root,
// and the lines that the process log received.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "Basekit/logging/memory_receiver.h"
#include "Pal/files/hostpaths.h"

namespace crash::test {

inline std::string HostPath(const std::u16string& windowsPath) {
    std::string linux;
    EXPECT_EQ(pal::files::MapToHostPath(windowsPath, linux), ERROR_SUCCESS);
    return linux;
}

inline std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (name[0] != '.') names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Creates a file with the given last-write time (seconds since 1970).
inline void MakeFile(const std::string& path, long modified, const std::string& content = "old dump") {
    std::ofstream(path) << content;
    const auto since1970 = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(modified));
    std::error_code ec;
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::from_sys(since1970), ec);
}

inline bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The lines of a capture that hold `text`.
inline std::vector<std::string> LinesWith(const logging::scoped_log_capture_t& capture, const std::string& text) {
    std::vector<std::string> out;
    const std::string all = capture.text();
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(start, end - start);
        if (line.find(text) != std::string::npos) out.push_back(line);
        start = end + 1;
    }
    return out;
}

}  // namespace crash::test
