#include "Pal/sync/named.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "Pal/hostroot/hostroot.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"

namespace pal {
namespace {

constexpr std::uint32_t kMagic = 0x4B4F424Au;
constexpr std::size_t kHeaderSize = 1024;
constexpr std::size_t kMaxNameUnits = 480;  // fits the header; names past MAX_PATH are refused earlier

struct Header {
    std::atomic<std::uint32_t> magic;  // written last: a file without it was never finished
    std::uint32_t kind;
    std::uint32_t nameUnits;
    std::uint32_t reserved;
    char16_t name[kMaxNameUnits];
};
static_assert(sizeof(Header) <= kHeaderSize);

DWORD ErrnoToWin32(int e) {
    switch (e) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case ENOSPC: return ERROR_DISK_FULL;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        default: return ERROR_GEN_FAILURE;
    }
}

bool SetLock(int fd, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

std::string ObjectsDir() { return hostroot::NamedObjects(); }

bool EnsureDir(const std::string& dir) {
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// File name of an object: safe ASCII kept, other code units as %XXXX; a long
// result is replaced by a hash of the name (the header keeps the full name).
std::string FileNameFor(std::u16string_view name) {
    static const char* hex = "0123456789abcdef";
    std::string out = "n-";
    for (char16_t c : name) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
        if (safe) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 0xF]);
        }
    }
    if (out.size() <= 200) return out;
    std::uint64_t h = 1469598103934665603ull;
    for (char16_t c : name) {
        h ^= static_cast<std::uint64_t>(c);
        h *= 1099511628211ull;
    }
    out = "h-";
    for (int shift = 60; shift >= 0; shift -= 4) out.push_back(hex[(h >> shift) & 0xF]);
    return out;
}

// Serialises creation, opening and removal of every named object of the host root.
class NamesLock {
public:
    explicit NamesLock(const std::string& dir) {
        fd_ = open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0 && !SetLock(fd_, F_WRLCK, true)) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~NamesLock() {
        if (fd_ >= 0) close(fd_);  // closing the description drops the lock
    }
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

DWORD OpenNamedObject(std::u16string_view name, NamedKind kind, std::size_t payloadSize, bool create,
                      const std::function<void(void*)>& init, bool& created, std::shared_ptr<NamedObject>& out) {
    created = false;
    out.reset();
    for (std::u16string_view prefix : {std::u16string_view(u"Global\\"), std::u16string_view(u"Local\\")}) {
        if (name.substr(0, prefix.size()) == prefix) {
            name.remove_prefix(prefix.size());
            break;
        }
    }
    if (name.size() > MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
    if (name.find(u'\\') != std::u16string_view::npos) return ERROR_PATH_NOT_FOUND;

    const std::string dir = ObjectsDir();
    if (!EnsureDir(dir)) return ErrnoToWin32(errno);
    NamesLock names(dir);
    if (!names.Held()) return ErrnoToWin32(errno);

    std::shared_ptr<NamedObject> obj(new NamedObject);
    obj->name_ = std::u16string(name);
    obj->path_ = dir + "/" + FileNameFor(name);
    obj->size_ = (kHeaderSize + payloadSize + 4095) / 4096 * 4096;

    obj->fd_ = open(obj->path_.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    if (obj->fd_ < 0) return ErrnoToWin32(errno);

    if (SetLock(obj->fd_, F_WRLCK, false)) {
        // Nobody holds the name: whatever the file holds is left over.
        if (!create) {
            unlink(obj->path_.c_str());
            return ERROR_FILE_NOT_FOUND;
        }
        if (ftruncate(obj->fd_, 0) != 0 || ftruncate(obj->fd_, static_cast<off_t>(obj->size_)) != 0)
            return ErrnoToWin32(errno);
        void* map = mmap(nullptr, obj->size_, PROT_READ | PROT_WRITE, MAP_SHARED, obj->fd_, 0);
        if (map == MAP_FAILED) return ErrnoToWin32(errno);
        obj->map_ = map;
        obj->payload_ = static_cast<char*>(map) + kHeaderSize;
        auto* header = new (map) Header;
        header->kind = static_cast<std::uint32_t>(kind);
        header->nameUnits = static_cast<std::uint32_t>(name.size());
        std::memcpy(header->name, name.data(), name.size() * sizeof(char16_t));
        if (init) init(obj->payload_);
        header->magic.store(kMagic, std::memory_order_release);
        if (!SetLock(obj->fd_, F_RDLCK, false)) return ErrnoToWin32(errno);
        created = true;
        obj->held_ = true;
        out = std::move(obj);
        return ERROR_SUCCESS;
    }
    if (errno != EAGAIN && errno != EACCES) return ErrnoToWin32(errno);

    // Held by a live process: open it.
    if (!SetLock(obj->fd_, F_RDLCK, false)) return ErrnoToWin32(errno);
    struct stat st {};
    if (fstat(obj->fd_, &st) != 0) return ErrnoToWin32(errno);
    if (static_cast<std::size_t>(st.st_size) < kHeaderSize) return ERROR_INVALID_HANDLE;
    std::size_t mapSize = static_cast<std::size_t>(st.st_size);
    void* map = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, obj->fd_, 0);
    if (map == MAP_FAILED) return ErrnoToWin32(errno);
    obj->map_ = map;
    obj->size_ = mapSize;
    obj->payload_ = static_cast<char*>(map) + kHeaderSize;
    auto* header = static_cast<Header*>(map);
    bool same = header->magic.load(std::memory_order_acquire) == kMagic &&
                header->kind == static_cast<std::uint32_t>(kind) && header->nameUnits == name.size() &&
                std::memcmp(header->name, name.data(), name.size() * sizeof(char16_t)) == 0 &&
                mapSize >= kHeaderSize + payloadSize;
    if (!same) return ERROR_INVALID_HANDLE;
    obj->held_ = true;
    out = std::move(obj);
    return ERROR_SUCCESS;
}

NamedObject::~NamedObject() {
    if (map_) munmap(map_, size_);
    if (fd_ < 0) return;
    if (!held_) {  // failed while opening, under the names lock already
        close(fd_);
        return;
    }
    NamesLock names(path_.substr(0, path_.rfind('/')));
    close(fd_);
    if (!names.Held()) return;
    int probe = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (probe < 0) return;
    if (SetLock(probe, F_WRLCK, false)) unlink(path_.c_str());
    close(probe);
}

}  // namespace pal
