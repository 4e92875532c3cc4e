#include "Pal/filereplace/filereplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pal::filereplace {
namespace {

constexpr char kNewFileMark[] = ".new";

Result Failed(int error, const char* step, const std::string& file) {
    return Result{error, std::string(step) + " " + file + ": " + std::strerror(error)};
}

// The writer's process of a new file not yet renamed ("<name>.new<pid>"), or
// 0 for any other name.
long NewFileWriter(const std::string& name) {
    const std::size_t mark = name.rfind(kNewFileMark);
    if (mark == std::string::npos || mark == 0) return 0;
    const std::string digits = name.substr(mark + sizeof kNewFileMark - 1);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stol(digits);
}

}  // namespace

std::string NewFileOf(const std::string& path) { return path + kNewFileMark + std::to_string(::getpid()); }

Result ReplaceFile(const std::string& path, std::string_view data, unsigned mode) {
    const std::string temp = NewFileOf(path);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Failed(errno, "cannot create", temp);
    ::fchmod(fd, mode);
    auto fail = [&](int error, const char* step) {
        ::unlink(temp.c_str());
        return Failed(error, step, temp);
    };
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : ENOSPC;
            ::close(fd);
            return fail(e, "cannot write");
        }
        done += static_cast<std::size_t>(n);
    }
    // A file system that writes late reports a failed write at the close.
    if (::close(fd) != 0) return fail(errno, "cannot write");
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno, ("cannot replace " + path + " with").c_str());
    return {};
}

void RemoveAbandonedNewFiles(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> abandoned;
    while (const dirent* entry = ::readdir(dir)) {
        const long pid = NewFileWriter(entry->d_name);
        // A writer that still runs renames its file, or removes it, itself.
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) abandoned.push_back(entry->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : abandoned) ::unlink((folder + "/" + name).c_str());
}

}  // namespace pal::filereplace
