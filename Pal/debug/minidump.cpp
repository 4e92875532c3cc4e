#include "Pal/debug/minidump.h"

#include <cpuid.h>
#include <signal.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/debug/images.h"
#include "Pal/debug/process_reader.h"
#include "Pal/files/fileapi.h"
#include "Pal/loader/loader.h"
#include "Pal/process/process_object.h"
#include "Pal/process/processhandles.h"
#include "Pal/textcodec/textcodec.h"

namespace pal::debug::detail {
namespace {

constexpr std::uint64_t kMaxStackBytes = 1024 * 1024;
constexpr std::uint64_t kRedZone = 128;
constexpr std::uint64_t kLargestFullMemoryRegion = 256ull * 1024 * 1024;

const ExportRegistrar dbghelpExport("dbghelp.dll", "MiniDumpWriteDump", &MiniDumpWriteDump);

// The dump's small parts, built in memory; the memory contents follow them in
// the file.
class Blob {
public:
    std::size_t Size() const { return bytes_.size(); }
    RVA Append(const void* data, std::size_t size) {
        Align(4);
        const auto at = static_cast<RVA>(bytes_.size());
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
        return at;
    }
    template <class T>
    RVA Add(const T& value) {
        return Append(&value, sizeof value);
    }
    RVA AddString(const std::u16string& text) {
        const ULONG length = static_cast<ULONG>(text.size() * sizeof(char16_t));
        const RVA at = Add(length);
        Append(text.data(), length);
        const char16_t zero = 0;
        bytes_.insert(bytes_.end(), reinterpret_cast<const std::uint8_t*>(&zero),
                      reinterpret_cast<const std::uint8_t*>(&zero) + sizeof zero);
        return at;
    }
    // Writes a value at an offset that the packed layout may leave unaligned.
    template <class T>
    void Put(RVA rva, const T& value) {
        PutBytes(rva, &value, sizeof(T));
    }
    void PutBytes(RVA rva, const void* data, std::size_t size) { std::memcpy(bytes_.data() + rva, data, size); }
    void Align(std::size_t n) {
        while (bytes_.size() % n) bytes_.push_back(0);
    }
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

struct MemoryRange {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // within the memory contents
};

// The range of a stack: from just below the stack pointer up to the end of its
// region, at most kMaxStackBytes.
bool StackRange(const std::vector<Mapping>& maps, std::uint64_t sp, std::uint64_t& start, std::uint64_t& end) {
    const Mapping* found = nullptr;
    for (const auto& m : maps)
        if (sp >= m.start && sp < m.end && m.read) found = &m;
    if (!found) {
        // The stack pointer in a guard page or beyond: the stack above it.
        for (const auto& m : maps)
            if (m.read && m.start > sp && m.start - sp <= 64 * 1024 && (!found || m.start < found->start)) found = &m;
        if (!found) return false;
        start = found->start;
    } else {
        start = std::max(found->start, sp > kRedZone ? sp - kRedZone : 0);
    }
    end = std::min(found->end, start + kMaxStackBytes);
    return end > start;
}

MINIDUMP_SYSTEM_INFO SystemInfo() {
    MINIDUMP_SYSTEM_INFO si{};
    si.ProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        si.VendorId[0] = b;
        si.VendorId[1] = d;
        si.VendorId[2] = c;
    }
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        const unsigned family = (a >> 8) & 0xF, model = (a >> 4) & 0xF, stepping = a & 0xF;
        const unsigned extFamily = (a >> 20) & 0xFF, extModel = (a >> 16) & 0xF;
        si.ProcessorLevel = static_cast<USHORT>(family == 0xF ? family + extFamily : family);
        const unsigned fullModel = (family == 0x6 || family == 0xF) ? (extModel << 4) + model : model;
        si.ProcessorRevision = static_cast<USHORT>((fullModel << 8) | stepping);
        si.VersionInformation = a;
        si.FeatureInformation = d;
    }
    if (__get_cpuid(0x80000001, &a, &b, &c, &d)) si.AMDExtendedCpuFeatures = d;
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    si.NumberOfProcessors = static_cast<UCHAR>(cpus > 255 ? 255 : cpus < 1 ? 1 : cpus);
    si.ProductType = 1;
    si.PlatformId = MINIDUMP_PLATFORM_LINUX;
    utsname u{};
    if (::uname(&u) == 0) {
        unsigned major = 0, minor = 0, build = 0;
        std::sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
        si.MajorVersion = major;
        si.MinorVersion = minor;
        si.BuildNumber = build;
    }
    return si;
}

std::u16string SystemText() {
    utsname u{};
    if (::uname(&u) != 0) return {};
    return pal::textcodec::Utf8ToUtf16(std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine,
                                       pal::textcodec::BadInput::Replace)
        .text;
}

// Readers of minidumps of Linux processes take the exception code for the
// signal that stopped the thread.
ULONG SignalOfException(DWORD code) {
    switch (code) {
        case STATUS_ACCESS_VIOLATION:
        case STATUS_STACK_OVERFLOW: return SIGSEGV;
        case STATUS_IN_PAGE_ERROR:
        case STATUS_DATATYPE_MISALIGNMENT: return SIGBUS;
        case STATUS_ILLEGAL_INSTRUCTION:
        case STATUS_PRIVILEGED_INSTRUCTION: return SIGILL;
        case STATUS_INTEGER_DIVIDE_BY_ZERO:
        case STATUS_INTEGER_OVERFLOW:
        case STATUS_FLOAT_DENORMAL_OPERAND:
        case STATUS_FLOAT_DIVIDE_BY_ZERO:
        case STATUS_FLOAT_INEXACT_RESULT:
        case STATUS_FLOAT_INVALID_OPERATION:
        case STATUS_FLOAT_OVERFLOW:
        case STATUS_FLOAT_STACK_CHECK:
        case STATUS_FLOAT_UNDERFLOW: return SIGFPE;
        default: return SIGABRT;  // the program ended itself
    }
}

DWORD MemoryProtect(const Mapping& m) {
    if (!m.read && !m.write && !m.execute) return 0x01;  // PAGE_NOACCESS
    if (m.execute) return m.write ? 0x40 : m.read ? 0x20 : 0x10;
    return m.write ? 0x04 : 0x02;
}

class FileSink {
public:
    explicit FileSink(HANDLE file) : file_(file) {}
    // Each returns 0 or the Win32 error of the file call; a short write is ERROR_WRITE_FAULT.
    [[nodiscard]] DWORD Seek(std::uint64_t offset) {
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(offset);
        return SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) ? ERROR_SUCCESS : GetLastError();
    }
    [[nodiscard]] DWORD Write(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
            DWORD written = 0;
            if (!WriteFile(file_, p, chunk, &written, nullptr)) return GetLastError();
            if (written != chunk) return ERROR_WRITE_FAULT;
            p += chunk;
            size -= chunk;
        }
        return ERROR_SUCCESS;
    }

private:
    HANDLE file_;
};

// 0 or the Win32 error.
DWORD WriteDump(ProcessReader& reader, HANDLE file, DWORD type, const MINIDUMP_EXCEPTION_INFORMATION* exception) {
    const bool full = type & MiniDumpWithFullMemory;
    const auto& maps = reader.Maps();

    // The exception and the crashing thread's context, read where they lie.
    bool haveException = false;
    EXCEPTION_RECORD record{};
    CONTEXT exceptionContext{};
    if (exception && exception->ExceptionPointers) {
        EXCEPTION_POINTERS pointers{};
        if (exception->ClientPointers) {
            const auto at = reinterpret_cast<std::uint64_t>(exception->ExceptionPointers);
            haveException = reader.Read(at, &pointers, sizeof pointers) == sizeof pointers &&
                            pointers.ExceptionRecord && pointers.ContextRecord &&
                            reader.Read(reinterpret_cast<std::uint64_t>(pointers.ExceptionRecord), &record,
                                        sizeof record) == sizeof record &&
                            reader.Read(reinterpret_cast<std::uint64_t>(pointers.ContextRecord), &exceptionContext,
                                        sizeof exceptionContext) == sizeof exceptionContext;
        } else if (exception->ExceptionPointers->ExceptionRecord && exception->ExceptionPointers->ContextRecord) {
            record = *exception->ExceptionPointers->ExceptionRecord;
            exceptionContext = *exception->ExceptionPointers->ContextRecord;
            haveException = true;
        }
        if (!haveException) return ERROR_PARTIAL_COPY;
        if (record.NumberParameters > EXCEPTION_MAXIMUM_PARAMETERS)
            record.NumberParameters = EXCEPTION_MAXIMUM_PARAMETERS;
    }

    // The threads, the crashing one with the context of its exception.
    std::vector<ThreadState> threads = reader.Threads();
    for (auto& t : threads)
        if (haveException && t.id == exception->ThreadId) {
            t.context = exceptionContext;
            t.hasContext = true;
        }

    // The memory to include.
    std::vector<MemoryRange> ranges;
    std::uint64_t contents = 0;
    auto addRange = [&](std::uint64_t start, std::uint64_t end) {
        if (end <= start) return;
        for (const auto& r : ranges)
            if (start < r.start + r.size && r.start < end) return;  // overlaps one already taken
        ranges.push_back({start, end - start, 0});
    };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stacks(threads.size());
    for (std::size_t i = 0; i < threads.size(); ++i) {
        std::uint64_t s = 0, e = 0;
        if (threads[i].hasContext && StackRange(maps, threads[i].context.Rsp, s, e)) stacks[i] = {s, e};
    }
    if (full) {
        for (const auto& m : maps)
            if (m.read && m.end - m.start < kLargestFullMemoryRegion && m.path != "[vvar]" && m.path != "[vsyscall]")
                addRange(m.start, m.end);
    } else {
        for (const auto& [s, e] : stacks) addRange(s, e);
        if (type & MiniDumpWithDataSegs) {
            for (const auto& mod : FindModules(reader))
                for (const auto& m : maps)
                    if (m.read && m.write && m.path == mod.path && m.start >= mod.base && m.end <= mod.end)
                        addRange(m.start, m.end);
        }
    }
    if (full)
        for (const auto& [s, e] : stacks) addRange(s, e);  // stacks outside the regions taken
    std::sort(ranges.begin(), ranges.end(),
              [](const MemoryRange& a, const MemoryRange& b) { return a.start < b.start; });
    for (auto& r : ranges) {
        r.offset = contents;
        contents += r.size;
    }
    auto contentsOf = [&](std::uint64_t start, std::uint64_t size, std::uint64_t& offset) {
        for (const auto& r : ranges)
            if (start >= r.start && start + size <= r.start + r.size) {
                offset = r.offset + (start - r.start);
                return true;
            }
        return false;
    };

    // The small parts. Memory references are patched once the size of the
    // small parts is known, as the contents follow them.
    std::vector<std::pair<RVA, std::uint64_t>> patches;  // (field holding an RVA, offset in contents)
    std::vector<MINIDUMP_DIRECTORY> directory;
    const std::size_t streamCount = 6 + (haveException ? 1 : 0) + ((type & MiniDumpWithFullMemoryInfo) ? 1 : 0) +
                                    ((type & MiniDumpWithThreadInfo) ? 1 : 0) +
                                    ((type & MiniDumpWithHandleData) ? 1 : 0);
    Blob blob;
    MINIDUMP_HEADER header{};
    blob.Add(header);
    const RVA directoryRva = blob.Append(std::vector<std::uint8_t>(streamCount * sizeof(MINIDUMP_DIRECTORY)).data(),
                                         streamCount * sizeof(MINIDUMP_DIRECTORY));
    auto stream = [&](ULONG kind, RVA at) {
        blob.Align(4);
        directory.push_back({kind, {static_cast<ULONG>(blob.Size() - at), at}});
    };

    // System information.
    {
        const RVA csd = blob.AddString(SystemText());
        MINIDUMP_SYSTEM_INFO si = SystemInfo();
        si.CSDVersionRva = csd;
        const RVA at = blob.Add(si);
        stream(SystemInfoStream, at);
    }
    // Process id.
    {
        MINIDUMP_MISC_INFO misc{};
        misc.SizeOfInfo = sizeof misc;
        misc.Flags1 = MINIDUMP_MISC1_PROCESS_ID;
        misc.ProcessId = reader.Pid();
        const RVA at = blob.Add(misc);
        stream(MiscInfoStream, at);
    }
    // Threads.
    {
        std::vector<RVA> contexts(threads.size(), 0);
        for (std::size_t i = 0; i < threads.size(); ++i) {
            blob.Align(16);
            if (threads[i].hasContext) contexts[i] = blob.Add(threads[i].context);
        }
        const ULONG count = static_cast<ULONG>(threads.size());
        const RVA at = blob.Add(count);
        for (std::size_t i = 0; i < threads.size(); ++i) {
            MINIDUMP_THREAD t{};
            t.ThreadId = threads[i].id;
            if (threads[i].hasContext) t.ThreadContext = {sizeof(CONTEXT), contexts[i]};
            const auto [s, e] = stacks[i];
            std::uint64_t offset = 0;
            const bool withStack = e > s && contentsOf(s, e - s, offset);
            if (withStack) {
                t.Stack.StartOfMemoryRange = s;
                t.Stack.Memory.DataSize = static_cast<ULONG>(e - s);
            }
            const RVA entry = blob.Add(t);
            if (withStack) {
                patches.emplace_back(entry + offsetof(MINIDUMP_THREAD, Stack) +
                                         offsetof(MINIDUMP_MEMORY_DESCRIPTOR, Memory) +
                                         offsetof(MINIDUMP_LOCATION_DESCRIPTOR, Rva),
                                     offset);
            }
        }
        stream(ThreadListStream, at);
    }
    // Modules.
    {
        const auto modules = FindModules(reader);
        std::vector<RVA> names, cvs;
        for (const auto& mod : modules) {
            // A record for people: bytes that are no UTF-8 become U+FFFD.
            names.push_back(
                blob.AddString(pal::textcodec::Utf8ToUtf16(mod.path, pal::textcodec::BadInput::Replace).text));
            if (mod.buildId.empty()) {
                cvs.push_back(0);
            } else {
                const RVA cv = blob.Add(MINIDUMP_CV_SIGNATURE_ELF_BUILD_ID);
                blob.Append(mod.buildId.data(), mod.buildId.size());
                cvs.push_back(cv);
            }
        }
        const ULONG count = static_cast<ULONG>(modules.size());
        const RVA at = blob.Add(count);
        for (std::size_t i = 0; i < modules.size(); ++i) {
            MINIDUMP_MODULE m{};
            m.BaseOfImage = modules[i].base;
            m.SizeOfImage = static_cast<ULONG>(modules[i].end - modules[i].base);
            m.ModuleNameRva = names[i];
            if (cvs[i]) m.CvRecord = {static_cast<ULONG>(sizeof(ULONG) + modules[i].buildId.size()), cvs[i]};
            blob.Add(m);
        }
        stream(ModuleListStream, at);
    }
    // The exception.
    if (haveException) {
        blob.Align(16);
        const RVA context = blob.Add(exceptionContext);
        MINIDUMP_EXCEPTION_STREAM e{};
        e.ThreadId = exception->ThreadId;
        e.ExceptionRecord.ExceptionCode = SignalOfException(record.ExceptionCode);
        e.ExceptionRecord.ExceptionFlags = record.ExceptionCode;
        e.ExceptionRecord.ExceptionRecord = reinterpret_cast<std::uint64_t>(record.ExceptionRecord);
        e.ExceptionRecord.ExceptionAddress = reinterpret_cast<std::uint64_t>(record.ExceptionAddress);
        e.ExceptionRecord.NumberParameters = record.NumberParameters;
        for (DWORD i = 0; i < record.NumberParameters; ++i)
            e.ExceptionRecord.ExceptionInformation[i] = record.ExceptionInformation[i];
        e.ThreadContext = {sizeof(CONTEXT), context};
        const RVA at = blob.Add(e);
        stream(ExceptionStream, at);
    }
    // Memory.
    if (full) {
        const ULONGLONG count = ranges.size();
        const RVA at = blob.Add(count);
        const ULONGLONG base = 0;
        const RVA baseField = blob.Add(base);
        for (const auto& r : ranges) blob.Add(MINIDUMP_MEMORY_DESCRIPTOR64{r.start, r.size});
        stream(Memory64ListStream, at);
        patches.emplace_back(baseField, ~std::uint64_t(0));  // the start of the contents, 64 bits
    } else {
        const ULONG count = static_cast<ULONG>(ranges.size());
        const RVA at = blob.Add(count);
        for (const auto& r : ranges) {
            const RVA entry = blob.Add(MINIDUMP_MEMORY_DESCRIPTOR{r.start, {static_cast<ULONG>(r.size), 0}});
            patches.emplace_back(
                entry + offsetof(MINIDUMP_MEMORY_DESCRIPTOR, Memory) + offsetof(MINIDUMP_LOCATION_DESCRIPTOR, Rva),
                r.offset);
        }
        stream(MemoryListStream, at);
    }
    if (type & MiniDumpWithFullMemoryInfo) {
        const RVA at = blob.Add(MINIDUMP_MEMORY_INFO_LIST{
            sizeof(MINIDUMP_MEMORY_INFO_LIST), sizeof(MINIDUMP_MEMORY_INFO), static_cast<ULONGLONG>(maps.size())});
        for (const auto& m : maps) {
            MINIDUMP_MEMORY_INFO info{};
            info.BaseAddress = info.AllocationBase = m.start;
            info.RegionSize = m.end - m.start;
            info.State = 0x1000;  // MEM_COMMIT
            info.Protect = info.AllocationProtect = MemoryProtect(m);
            info.Type = m.path.empty() || m.path[0] != '/' ? 0x20000 : 0x1000000;  // MEM_PRIVATE, MEM_IMAGE
            blob.Add(info);
        }
        stream(MemoryInfoListStream, at);
    }
    if (type & MiniDumpWithThreadInfo) {
        const RVA at = blob.Add(MINIDUMP_THREAD_INFO_LIST{
            sizeof(MINIDUMP_THREAD_INFO_LIST), sizeof(MINIDUMP_THREAD_INFO), static_cast<ULONG>(threads.size())});
        for (const auto& t : threads) {
            MINIDUMP_THREAD_INFO info{};
            info.ThreadId = t.id;
            info.ExitStatus = STILL_ACTIVE;
            blob.Add(info);
        }
        stream(ThreadInfoListStream, at);
    }
    if (type & MiniDumpWithHandleData) {
        const RVA at = blob.Add(MINIDUMP_HANDLE_DATA_STREAM{sizeof(MINIDUMP_HANDLE_DATA_STREAM), 40, 0, 0});
        stream(HandleDataStream, at);
    }
    {
        const RVA at = blob.Append(reader.MapsText().data(), reader.MapsText().size());
        stream(LinuxMapsStream, at);
    }

    blob.Align(16);
    const std::uint64_t contentsRva = blob.Size();
    if (!full && contentsRva + contents > 0xFFFFFFFFull) return ERROR_FILE_TOO_LARGE;
    for (const auto& [field, offset] : patches) {
        if (offset == ~std::uint64_t(0)) {
            blob.Put<ULONGLONG>(field, contentsRva);
        } else {
            blob.Put<RVA>(field, static_cast<RVA>(contentsRva + offset));
        }
    }
    header.Signature = MINIDUMP_SIGNATURE;
    header.Version = MINIDUMP_VERSION;
    header.NumberOfStreams = static_cast<ULONG>(directory.size());
    header.StreamDirectoryRva = directoryRva;
    header.TimeDateStamp = static_cast<ULONG>(::time(nullptr));
    header.Flags = type;
    blob.Put(0, header);
    blob.PutBytes(directoryRva, directory.data(), directory.size() * sizeof(MINIDUMP_DIRECTORY));

    FileSink sink(file);
    if (DWORD e = sink.Seek(0)) return e;
    if (DWORD e = sink.Write(blob.Bytes().data(), blob.Size())) return e;
    std::vector<std::uint8_t> chunk(1 << 20);
    for (const auto& r : ranges) {
        for (std::uint64_t done = 0; done < r.size;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), r.size - done));
            const std::size_t got = reader.Read(r.start + done, chunk.data(), n);
            if (got < n) std::memset(chunk.data() + got, 0, n - got);  // unreadable memory
            if (DWORD e = sink.Write(chunk.data(), n)) return e;
            done += n;
        }
    }
    return 0;
}

}  // namespace
}  // namespace pal::debug::detail

BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE dumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION exceptionParam,
                       PMINIDUMP_USER_STREAM_INFORMATION userStreamParam,
                       PMINIDUMP_CALLBACK_INFORMATION callbackParam) {
    auto fail = [](DWORD error) { return pal::Fail(static_cast<DWORD>(HRESULT_FROM_WIN32(error))); };
    if (userStreamParam || callbackParam) return fail(ERROR_NOT_SUPPORTED);
    auto object = pal::process::ReferenceProcess(process);
    if (!object) return fail(ERROR_INVALID_HANDLE);
    if (object->State()->Pid() != processId) return fail(ERROR_INVALID_PARAMETER);
    if ((object->Access() & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) == 0 ||
        (object->Access() & PROCESS_VM_READ) == 0)
        return fail(ERROR_ACCESS_DENIED);
    if (object->State()->HasEnded()) return fail(ERROR_INVALID_HANDLE);
    auto reader = pal::debug::detail::CreateProcessReader(processId);
    if (DWORD e = reader->Open()) return fail(e);
    const DWORD e = pal::debug::detail::WriteDump(*reader, file, dumpType, exceptionParam);
    reader->Close();
    if (e) return fail(e);
    return TRUE;
}
