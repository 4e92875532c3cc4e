#pragma once
// Helpers of the crash tests: files in the dump folder of a private host root,
// and the lines that the process log received.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <windows.h>

#include "Basekit/logging/memory_receiver.h"
#include "Pal/files/hostpaths.h"

namespace crash::test {

inline std::string HostPath(const std::u16string& windowsPath) {
    std::string linux;
    pal::files::MapToHostPath(windowsPath, linux);
    return linux;
}

inline std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Creates a file with the given last-write time (seconds since 1970).
inline void MakeFile(const std::string& path, long modified, const std::string& content = "old dump") {
    std::ofstream(path) << content;
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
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
