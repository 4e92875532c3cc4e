#pragma once
// Named kernel objects shared between the processes of the host.
//
// Every named object (events, semaphores, and any later kind: mutexes, file
// mappings ...) is one file in hostroot::NamedObjects(), mapped into each process
// that holds a handle to it. All kinds share one namespace, as on Windows:
// creating an event under the name of a semaphore fails with
// ERROR_INVALID_HANDLE.
//
// Lifetime: each holder keeps a shared open-file-description lock on the
// file, which the kernel drops when the holder closes it or dies. A creator
// that finds no lock on an existing file (the name was left by a crashed
// process, or by a process that died while creating it) creates the object
// afresh; the last holder to let go removes the file. Creating, opening and
// letting go are serialised by a lock file beside the objects.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Pal/base/wintypes.h"

namespace pal {

enum class NamedKind : std::uint32_t {
    Event = 1,
    Semaphore = 2,
    Mutex = 3,
    FileMapping = 4,
};

class NamedObject {
public:
    ~NamedObject();
    NamedObject(const NamedObject&) = delete;
    NamedObject& operator=(const NamedObject&) = delete;

    // The kind-specific area of the shared file (zero-filled at creation, 64-byte aligned).
    void* Payload() const { return payload_; }
    const std::u16string& Name() const { return name_; }

private:
    friend DWORD OpenNamedObject(std::u16string_view, NamedKind, std::size_t, bool, const std::function<void(void*)>&,
                                 bool&, std::shared_ptr<NamedObject>&);
    NamedObject() = default;

    std::u16string name_;
    std::string path_;
    int fd_ = -1;
    void* map_ = nullptr;
    std::size_t size_ = 0;
    void* payload_ = nullptr;
    bool held_ = false;  // fully opened: letting go may remove the file
};

// Opens the named object, or when `create` is true creates it if no process
// holds it (running `init` on the fresh payload; `created` tells which).
// Returns 0 with the object in `out`, or the error: ERROR_FILE_NOT_FOUND (not `create` and
// no such object), ERROR_INVALID_HANDLE (the name belongs to another kind),
// ERROR_PATH_NOT_FOUND (a backslash in the name past a "Global\" or "Local\"
// prefix), ERROR_FILENAME_EXCED_RANGE (longer than MAX_PATH), or the system's
// failure mapped to a Win32 code. Names are case-sensitive.
[[nodiscard]] DWORD OpenNamedObject(std::u16string_view name, NamedKind kind, std::size_t payloadSize, bool create,
                                    const std::function<void(void*)>& init, bool& created,
                                    std::shared_ptr<NamedObject>& out);

}  // namespace pal
