/*
 * Provides shared mappings, private page regions and heap trimming on top of mmap, madvise and the
 * C library's allocator. A mapping is either anonymous memory or the payload of a named object;
 * handles and views both hold references to it, so its memory goes when the last of them does.
 * Mapping a view makes no new mmap: it hands out an address inside the mapping and records it,
 * which is what unmapping looks up. Regions are kept in a separate table by start address, and
 * resetting or freeing one depends on its entry there. Each table has its own mutex.
 */
#include "Pal/memory/memoryapi.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/stringapiset.h"
#include "Pal/base/winerror.h"
#include "Pal/sync/named.h"

// The address sanitizer's allocator, when the program runs under it, keeps
// freed memory of its own that the C library's trim does not reach.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

namespace pal {
namespace {

// The process heap's pseudo handle.
HANDLE ProcessHeapHandle() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-16)); }

// The process heap is one heap that every thread shares, as the system's is.
// The C library would give threads up to eight arenas per processor, each
// keeping the free memory of its own threads' work: a thread per connection
// turns that into tens of KiB that every idle connection holds. One arena per
// processor still keeps threads from waiting on each other's allocations.
// Set before main, when no thread has taken an arena yet.
const bool kArenasPerProcessor = [] {
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when it cannot tell the number of processors; the limit is then one
    // arena. mallopt reports success as 1.
    return mallopt(M_ARENA_MAX, static_cast<int>(processors > 0 ? processors : 1)) == 1;
}();

// The payload of a named mapping: its size, then the data from offset 64.
constexpr std::size_t kDataOffset = 64;
// Applies to the offset a caller asks for, as the system's allocation granularity does: 65536 and
// 131072 pass, 4096 does not.
constexpr std::uint64_t kViewAlignment = 65536;

// Holds one of two kinds of memory. With a name, named_ keeps the payload alive that data_ points
// into, and anonymous_ stays null; without one, the object owns the mmap and its destructor unmaps
// it. size_ counts the data alone, without the 64 bytes in front of a named payload.
class MappingObject : public KernelObject {
public:
    MappingObject(std::shared_ptr<NamedObject> named, void* data, std::uint64_t size)
        : named_(std::move(named)), data_(static_cast<char*>(data)), size_(size) {}
    MappingObject(void* anonymous, std::uint64_t size)
        : data_(static_cast<char*>(anonymous)), size_(size), anonymous_(anonymous) {}
    ~MappingObject() override {
        if (anonymous_) munmap(anonymous_, size_);
    }

    char* Data() const { return data_; }
    std::uint64_t Size() const { return size_; }

private:
    std::shared_ptr<NamedObject> named_;
    char* data_ = nullptr;
    std::uint64_t size_ = 0;
    void* anonymous_ = nullptr;
};

// Every view keeps its mapping alive until it is unmapped.
struct Views {
    std::mutex mutex;
    // A multimap, because mapping the same offset twice gives the same address twice. Each entry
    // stands for one MapViewOfFile call and needs its own UnmapViewOfFile.
    std::multimap<const void*, std::shared_ptr<MappingObject>> byAddress;
};

// Allocated once and not deleted, so the table outlives static destructors and can still be used
// while the program exits.
Views& AllViews() {
    static Views* views = new Views;
    return *views;
}

bool HasName(LPCWSTR name) { return name && *name; }

// The regions of VirtualAlloc by their address, with their sizes in bytes.
struct Regions {
    std::mutex mutex;
    std::map<std::uintptr_t, std::size_t> byAddress;
};

Regions& AllRegions() {
    static Regions* regions = new Regions;
    return *regions;
}

std::uintptr_t PageSize() {
    static const std::uintptr_t size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Widens the range to whole pages and drops their content, provided one region covers it all. With
// 4096-byte pages, address 0x1010 and size 0x2000 become 0x1000 to 0x4000, so bytes next to the
// given range in its first and last page are lost too.
[[nodiscard]] DWORD ResetRange(LPVOID address, SIZE_T size) {
    const std::uintptr_t page = PageSize();
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(address) & ~(page - 1);
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(address) + size;
    if (last < begin) return ERROR_INVALID_ADDRESS;
    const std::uintptr_t end = (last + page - 1) & ~(page - 1);
    auto& regions = AllRegions();
    // Held through the madvise call. VirtualFree must take the region out of the table under this
    // lock before it unmaps, so the pages cannot vanish or be reused in between.
    std::lock_guard<std::mutex> guard(regions.mutex);
    // Finds the first region that starts after begin; the one before it is the only one that can
    // contain begin, since regions do not overlap. If there is none before it, the address lies
    // below them all.
    auto it = regions.byAddress.upper_bound(begin);
    if (it == regions.byAddress.begin()) return ERROR_INVALID_ADDRESS;
    --it;
    // The table keeps the size as requested, while mmap hands out whole pages: a region of 5000
    // bytes ends 8192 bytes after its start.
    const std::uintptr_t regionEnd = it->first + ((it->second + page - 1) & ~(page - 1));
    if (end > regionEnd) return ERROR_INVALID_ADDRESS;
    if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) != 0) return ERROR_INVALID_ADDRESS;
    return ERROR_SUCCESS;
}

// Gives back a mapping through out, either private memory when the name is null or empty, or the
// named object. When create is false, size plays no part in the result, and existed is true on
// success only for a name that was there before.
[[nodiscard]] DWORD OpenMapping(LPCWSTR name, std::uint64_t size, bool create, bool& existed,
                                std::shared_ptr<MappingObject>& out) {
    existed = false;
    if (!HasName(name)) {
        void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
        out = std::make_shared<MappingObject>(memory, size);
        return ERROR_SUCCESS;
    }
    bool created = false;
    std::shared_ptr<NamedObject> named;
    // Creating 100 bytes asks for a payload of 164. Opening asks just for the 64 bytes in front,
    // because the data's size is not known until it is read from there.
    const std::size_t payload = create ? kDataOffset + size : kDataOffset;
    DWORD e = OpenNamedObject(
        name, NamedKind::FileMapping, payload, create, [&](void* p) { std::memcpy(p, &size, sizeof size); }, created,
        named);
    if (e != ERROR_SUCCESS) return e;
    std::uint64_t stored = 0;
    // The size comes from the payload and not from the argument, which is 0 when opening and may
    // differ from that of a mapping that already exists. Views are checked against this stored
    // size.
    std::memcpy(&stored, named->Payload(), sizeof stored);
    existed = !created;
    // Taken before named is moved into the new object, after which the pointer could no longer be
    // used here.
    char* data = static_cast<char*>(named->Payload()) + kDataOffset;
    out = std::make_shared<MappingObject>(std::move(named), data, stored);
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace pal

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name) {
    // The cast comes before the shift because a DWORD has 32 bits: high 1 and low 0 make 4 GiB.
    const std::uint64_t size = (static_cast<std::uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
    if (file != INVALID_HANDLE_VALUE || protect != PAGE_READWRITE || size == 0)
        return pal::Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    bool existed = false;
    std::shared_ptr<pal::MappingObject> obj;
    if (DWORD e = pal::OpenMapping(name, size, true, existed, obj)) return pal::Fail(e, HANDLE{nullptr});
    HANDLE h = pal::InsertHandle(std::move(obj));
    // A new and an existing mapping both return a handle, so the last error alone tells them
    // apart. It is set after the handle is inserted and also on plain success, so an older
    // ERROR_ALREADY_EXISTS cannot mislead the caller.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name) {
    std::u16string wide;
    if (DWORD e = pal::WideFromAnsiName(name, wide)) return pal::Fail(e, HANDLE{nullptr});
    // A null name is passed on as null, not as the empty buffer, so the wide function sees what
    // the caller gave.
    return CreateFileMappingW(file, attributes, protect, maximumSizeHigh, maximumSizeLow,
                              name ? wide.c_str() : nullptr);
}

HANDLE OpenFileMappingW(DWORD, BOOL, LPCWSTR name) {
    // Without this check OpenMapping would take the path for unnamed memory with size 0, which
    // mmap refuses, and the caller would get ERROR_NOT_ENOUGH_MEMORY.
    if (!name || !*name) return pal::Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    bool existed = false;
    std::shared_ptr<pal::MappingObject> obj;
    if (DWORD e = pal::OpenMapping(name, 0, false, existed, obj)) return pal::Fail(e, HANDLE{nullptr});
    return pal::InsertHandle(std::move(obj));
}

HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name) {
    std::u16string wide;
    if (DWORD e = pal::WideFromAnsiName(name, wide)) return pal::Fail(e, HANDLE{nullptr});
    return OpenFileMappingW(desiredAccess, inheritHandle, name ? wide.c_str() : nullptr);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
    auto obj = pal::ReferenceHandleAs<pal::MappingObject>(mapping);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE, LPVOID{nullptr});
    const std::uint64_t offset = (static_cast<std::uint64_t>(offsetHigh) << 32) | offsetLow;
    // The offset is compared with the size first, so the subtraction cannot wrap. For a mapping of
    // 200000 bytes and offset 65536, up to 134464 bytes may be asked for; 0 passes as well and
    // means the rest.
    if (offset % pal::kViewAlignment != 0 || offset >= obj->Size() || bytes > obj->Size() - offset)
        return pal::Fail(ERROR_INVALID_PARAMETER, LPVOID{nullptr});
    void* address = obj->Data() + offset;
    auto& views = pal::AllViews();
    std::lock_guard<std::mutex> guard(views.mutex);
    // The reference moves from the local into the table, which keeps the memory in place after the
    // mapping's handle is closed.
    views.byAddress.emplace(address, std::move(obj));
    return address;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
    std::shared_ptr<pal::MappingObject> released;  // let go outside the lock
    auto& views = pal::AllViews();
    {
        std::lock_guard<std::mutex> guard(views.mutex);
        auto it = views.byAddress.find(baseAddress);
        if (it == views.byAddress.end()) return pal::Fail(ERROR_INVALID_ADDRESS);
        // Moved out before the erase, so that dropping the last reference, which may run munmap,
        // happens after the block has released the mutex.
        released = std::move(it->second);
        views.byAddress.erase(it);
    }
    return TRUE;
}

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
    if (size == 0 || protect != PAGE_READWRITE) return pal::Fail(ERROR_INVALID_PARAMETER, LPVOID{nullptr});
    // Handled before the check below, which refuses an address: a reset needs one, a new region
    // must not have one.
    if (allocationType == MEM_RESET) {
        if (!address) return pal::Fail(ERROR_INVALID_PARAMETER, LPVOID{nullptr});
        if (DWORD e = pal::ResetRange(address, size)) return pal::Fail(e, LPVOID{nullptr});
        return address;
    }
    if (address || allocationType != (MEM_COMMIT | MEM_RESERVE))
        return pal::Fail(ERROR_INVALID_PARAMETER, LPVOID{nullptr});
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return pal::Fail(ERROR_NOT_ENOUGH_MEMORY, LPVOID{nullptr});
    auto& regions = pal::AllRegions();
    std::lock_guard<std::mutex> guard(regions.mutex);
    regions.byAddress[reinterpret_cast<std::uintptr_t>(memory)] = size;
    return memory;
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
    if (freeType != MEM_RELEASE || size != 0) return pal::Fail(ERROR_INVALID_PARAMETER);
    std::size_t bytes = 0;
    auto& regions = pal::AllRegions();
    {
        std::lock_guard<std::mutex> guard(regions.mutex);
        // Only the exact start of a region matches. An address inside one, or null, ends in
        // ERROR_INVALID_ADDRESS with nothing changed.
        auto it = regions.byAddress.find(reinterpret_cast<std::uintptr_t>(address));
        if (it == regions.byAddress.end()) return pal::Fail(ERROR_INVALID_ADDRESS);
        bytes = it->second;
        // The entry goes before the memory does. In the other order a VirtualAlloc on another
        // thread could receive the same address and have its new entry erased here.
        regions.byAddress.erase(it);
    }
    munmap(address, bytes);
    return TRUE;
}

// Rounds inward, unlike ResetRange, so bytes outside the given range keep their content. With
// 4096-byte pages, address 0x1010 and size 0x2000 give up just the page from 0x2000 to 0x3000. The
// region table is not consulted, so stacks and heap blocks are accepted.
DWORD DiscardVirtualMemory(PVOID address, SIZE_T size) {
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(address);
    if (!address || size == 0 || first + size < first) return ERROR_INVALID_PARAMETER;
    const std::uintptr_t page = pal::PageSize();
    const std::uintptr_t begin = (first + page - 1) & ~(page - 1);
    const std::uintptr_t end = (first + size) & ~(page - 1);
    // A range that holds no whole page is a success with nothing to do: address 0x1010 and size
    // 0x100 give begin 0x2000 and end 0x1000.
    if (end <= begin) return ERROR_SUCCESS;
    if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) != 0) return ERROR_INVALID_ADDRESS;
    return ERROR_SUCCESS;
}

HANDLE GetProcessHeap() { return pal::ProcessHeapHandle(); }

SIZE_T HeapCompact(HANDLE heap, DWORD flags) {
    if (heap != pal::ProcessHeapHandle()) return pal::Fail(ERROR_INVALID_HANDLE, SIZE_T{0});
    if ((flags & ~HEAP_NO_SERIALIZE) != 0) return pal::Fail(ERROR_INVALID_PARAMETER, SIZE_T{0});
    // The symbol is weak, so its address is null unless the sanitizer's runtime is linked in.
    if (__sanitizer_purge_allocator) __sanitizer_purge_allocator();
    malloc_trim(0);
    const std::size_t kept = mallinfo2().fordblks;
    // A return of 0 also stands for failure, so the last error is cleared to mark this one as
    // success; with any other result it is left alone.
    if (kept == 0) SetLastError(ERROR_SUCCESS);  // as Windows does
    return kept;
}
