/*
 * Writes minidumps with MiniDumpWriteDump and checks them by parsing the resulting files with a
 * small reader that shares only the structures of minidump.h with the writer. A test creates the
 * file through the Win32 calls, closes the handle, maps the path to the host with HostPath and
 * loads the bytes into a Dump, whose lookups start from the stream directory. The process dumped
 * is the test itself or a child started from the same program, which publishes an address through
 * a file and then waits. Error cases look at the last error instead of the file.
 */
#include <gtest/gtest.h>
#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/cmdline/cmdline.h"
#include "Pal/debug/crash_test_support.h"
#include "Pal/debug/minidump.h"
#include "Pal/files/fileapi.h"
#include "Pal/files/hostpaths.h"
#include "Pal/loader/loader.h"
#include "Pal/process/processhandles.h"
#include "Pal/sync/synchapi.h"
#include "Pal/threads/processthreads.h"
#include "tests/support/test_support.h"

namespace {

using pal::debug::test::Wide;

// ---- reading a dump back, independently of the writer ----

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
    // Opening at the end makes tellg give the file size, so the buffer can be sized before the
    // seek back to the start. A file that cannot be opened gives an empty vector.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> bytes(in ? static_cast<std::size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Holds the whole file in memory, so an RVA of the format is simply an index into bytes. An empty
// streams map means that the file was too short, had the wrong signature or listed no streams.
struct Dump {
    std::vector<std::uint8_t> bytes;
    std::map<ULONG, MINIDUMP_LOCATION_DESCRIPTOR> streams;

    static Dump Load(const std::string& path) {
        Dump d;
        d.bytes = ReadFileBytes(path);
        MINIDUMP_HEADER h{};
        if (d.bytes.size() < sizeof h) return d;
        std::memcpy(&h, d.bytes.data(), sizeof h);
        if (h.Signature != MINIDUMP_SIGNATURE) return d;
        // Structures are copied out with memcpy because file offsets need not suit the alignment
        // of the types. If a stream type occurred twice, the later entry would replace the earlier
        // one.
        for (ULONG i = 0; i < h.NumberOfStreams; ++i) {
            MINIDUMP_DIRECTORY dir{};
            std::memcpy(&dir, d.bytes.data() + h.StreamDirectoryRva + i * sizeof dir, sizeof dir);
            d.streams[dir.StreamType] = dir.Location;
        }
        return d;
    }
    template <class T>
    T At(std::uint64_t rva) const {
        // A read that would pass the end of the file gives a zeroed value. The list readers rely
        // on this: a count that lies outside the file reads as 0 and their loops do not run.
        T v{};
        if (rva + sizeof v <= bytes.size()) std::memcpy(&v, bytes.data() + rva, sizeof v);
        return v;
    }
    bool Has(ULONG type) const { return streams.count(type) != 0; }
    std::u16string String(RVA rva) const {
        // A string is stored as its length in bytes, then UTF-16 text. A length of 10 therefore
        // means 5 characters, starting 4 bytes after rva.
        const ULONG length = At<ULONG>(rva);
        std::u16string s(length / 2, u'\0');
        std::memcpy(s.data(), bytes.data() + rva + 4, length);
        return s;
    }
    std::vector<MINIDUMP_THREAD> Threads() const {
        std::vector<MINIDUMP_THREAD> out;
        if (!Has(ThreadListStream)) return out;
        const RVA at = streams.at(ThreadListStream).Rva;
        // The count takes 4 bytes and the entries follow without padding, which the 4-byte packing
        // of the structures allows. With 48-byte entries, thread 2 lies at at + 4 + 96.
        for (ULONG i = 0; i < At<ULONG>(at); ++i)
            out.push_back(At<MINIDUMP_THREAD>(at + 4 + i * sizeof(MINIDUMP_THREAD)));
        return out;
    }
    std::vector<MINIDUMP_MODULE> Modules() const {
        std::vector<MINIDUMP_MODULE> out;
        if (!Has(ModuleListStream)) return out;
        const RVA at = streams.at(ModuleListStream).Rva;
        for (ULONG i = 0; i < At<ULONG>(at); ++i)
            out.push_back(At<MINIDUMP_MODULE>(at + 4 + i * sizeof(MINIDUMP_MODULE)));
        return out;
    }
    // Memory ranges with the file offset of their contents.
    std::vector<std::pair<MINIDUMP_MEMORY_DESCRIPTOR64, std::uint64_t>> Memory() const {
        // Brings both list forms to one shape. A dump with the 32-bit list names a file offset in
        // each descriptor; the 64-bit list does not, so its offsets have to be computed.
        std::vector<std::pair<MINIDUMP_MEMORY_DESCRIPTOR64, std::uint64_t>> out;
        if (Has(MemoryListStream)) {
            const RVA at = streams.at(MemoryListStream).Rva;
            for (ULONG i = 0; i < At<ULONG>(at); ++i) {
                const auto d = At<MINIDUMP_MEMORY_DESCRIPTOR>(at + 4 + i * sizeof(MINIDUMP_MEMORY_DESCRIPTOR));
                out.push_back({{d.StartOfMemoryRange, d.Memory.DataSize}, d.Memory.Rva});
            }
        }
        if (Has(Memory64ListStream)) {
            const RVA at = streams.at(Memory64ListStream).Rva;
            // The 64-bit list has an 8-byte count, an 8-byte offset of the first contents, then
            // 16-byte descriptors. The contents lie back to back in descriptor order, so a running
            // sum finds them: a start of 0x1000 and sizes 0x200 and 0x300 give offsets 0x1000 and
            // 0x1200.
            std::uint64_t offset = At<ULONGLONG>(at + 8);
            for (ULONGLONG i = 0; i < At<ULONGLONG>(at); ++i) {
                const auto d = At<MINIDUMP_MEMORY_DESCRIPTOR64>(at + 16 + i * sizeof(MINIDUMP_MEMORY_DESCRIPTOR64));
                out.push_back({d, offset});
                offset += d.DataSize;
            }
        }
        return out;
    }
    // Ranges are half open, so the address just past a range is not covered. Only the descriptors
    // are consulted, not the bytes stored for them.
    bool Covers(std::uint64_t address) const {
        for (const auto& [d, offset] : Memory())
            if (address >= d.StartOfMemoryRange && address < d.StartOfMemoryRange + d.DataSize) return true;
        return false;
    }
    bool Contains(const std::string& text) const {
        // Searches the raw file, headers and streams included, so a match does not tell which
        // stream holds the text.
        return ::memmem(bytes.data(), bytes.size(), text.data(), text.size()) != nullptr;
    }
};

// The GNU build id of an ELF file, read from the file's section headers.
std::vector<std::uint8_t> BuildIdOfFile(const std::string& path) {
    const std::vector<std::uint8_t> f = ReadFileBytes(path);
    Elf64_Ehdr eh;
    std::memcpy(&eh, f.data(), sizeof eh);
    for (int i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, f.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        // Looks at the first note of each note section only, and goes on to the next section when
        // that note is of another type.
        if (sh.sh_type != SHT_NOTE) continue;
        Elf64_Nhdr nh;
        std::memcpy(&nh, f.data() + sh.sh_offset, sizeof nh);
        if (nh.n_type != NT_GNU_BUILD_ID) continue;
        // The note's name is padded to a multiple of 4 before the id begins. For "GNU" with its
        // terminator n_namesz is 4, so the id starts 12 + 4 = 16 bytes into the section; a size of
        // 5 would round up to 8.
        const std::size_t desc = sh.sh_offset + sizeof nh + ((nh.n_namesz + 3) & ~3u);
        return std::vector<std::uint8_t>(f.begin() + desc, f.begin() + desc + nh.n_descsz);
    }
    return {};
}

HANDLE CreateDumpFile(const char16_t* path) {
    // CREATE_ALWAYS empties an existing file, which lets a test write several dumps to the same
    // path in turn.
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string HostPath(const char16_t* path) {
    std::string linux;
    EXPECT_EQ(pal::files::MapToHostPath(path, linux), ERROR_SUCCESS);
    return linux;
}

// Markers whose presence in a dump shows which memory it holds.
char g_dataMarker[64] = "data-segment-marker-5d1c";

class MinidumpTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so root_ is made anew each time. The tests
    // depend on starting without their folders, since CreateDirectoryW fails for one that exists.
    korvo::test::ScopedHostRoot root_;
};

TEST_F(MinidumpTest, DumpOfTheCallingProcessDescribesItsThreadsModulesAndSystem) {
    // A second thread, blocked, whose stack the dump must hold.
    std::mutex m;
    std::condition_variable cv;
    bool done = false, started = false;
    DWORD otherId = 0;
    std::thread other([&] {
        // The lock is held from here until cv.wait releases it. Once the main thread has seen
        // started under the same mutex, otherId is set and this thread is already waiting.
        std::unique_lock<std::mutex> g(m);
        otherId = GetCurrentThreadId();
        started = true;
        cv.notify_all();
        cv.wait(g, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return started; });
    }

    HANDLE file = CreateDumpFile(u"C:\\dumps\\self.mdmp");
    ASSERT_EQ(file, INVALID_HANDLE_VALUE) << "the folder does not exist yet";
    ASSERT_TRUE(CreateDirectoryW(u"C:\\dumps", nullptr));
    file = CreateDumpFile(u"C:\\dumps\\self.mdmp");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(
        MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, nullptr, nullptr, nullptr))
        << std::hex << GetLastError();
    CloseHandle(file);
    {
        std::lock_guard<std::mutex> g(m);
        done = true;
    }
    cv.notify_all();
    other.join();

    const Dump d = Dump::Load(HostPath(u"C:\\dumps\\self.mdmp"));
    ASSERT_FALSE(d.streams.empty());
    // No exception parameter was passed, so there must be no exception stream.
    EXPECT_FALSE(d.Has(ExceptionStream));
    EXPECT_FALSE(d.Has(Memory64ListStream));

    const auto si = d.At<MINIDUMP_SYSTEM_INFO>(d.streams.at(SystemInfoStream).Rva);
    EXPECT_EQ(si.ProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
    EXPECT_EQ(si.PlatformId, MINIDUMP_PLATFORM_LINUX);
    EXPECT_EQ(d.At<MINIDUMP_MISC_INFO>(d.streams.at(MiscInfoStream).Rva).ProcessId, GetCurrentProcessId());

    // Both threads, each with a context whose stack pointer lies in the dumped memory.
    const auto threads = d.Threads();
    for (DWORD id : {GetCurrentThreadId(), otherId}) {
        auto it = std::find_if(threads.begin(), threads.end(),
                               [&](const MINIDUMP_THREAD& t) { return t.ThreadId == id; });
        ASSERT_NE(it, threads.end()) << id;
        ASSERT_EQ(it->ThreadContext.DataSize, sizeof(CONTEXT));
        const auto context = d.At<CONTEXT>(it->ThreadContext.Rva);
        EXPECT_NE(context.Rip, 0u);
        // Covers accepts any range of the dump, so the two checks after it look at the range
        // recorded for this very thread.
        EXPECT_TRUE(d.Covers(context.Rsp)) << id;
        EXPECT_GE(context.Rsp + 128, it->Stack.StartOfMemoryRange);
        EXPECT_LT(context.Rsp, it->Stack.StartOfMemoryRange + it->Stack.Memory.DataSize);
    }

    // The program itself, with its build id.
    char self[4096];
    // readlink does not terminate the text, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    const std::string selfPath(self, static_cast<std::size_t>(n));
    const auto modules = d.Modules();
    auto it = std::find_if(modules.begin(), modules.end(),
                           [&](const MINIDUMP_MODULE& m) { return d.String(m.ModuleNameRva) == Wide(selfPath); });
    ASSERT_NE(it, modules.end());
    // The address of a function of this program must fall inside the image range recorded for the
    // program's module.
    const auto code = reinterpret_cast<std::uint64_t>(&BuildIdOfFile);
    EXPECT_TRUE(code >= it->BaseOfImage && code < it->BaseOfImage + it->SizeOfImage);
    const auto buildId = BuildIdOfFile(selfPath);
    ASSERT_FALSE(buildId.empty());
    // The record is the 4-byte signature followed by the id, so a 20-byte build id gives 24 bytes.
    ASSERT_EQ(it->CvRecord.DataSize, 4 + buildId.size());
    EXPECT_EQ(d.At<ULONG>(it->CvRecord.Rva), MINIDUMP_CV_SIGNATURE_ELF_BUILD_ID);
    EXPECT_EQ(std::vector<std::uint8_t>(d.bytes.begin() + it->CvRecord.Rva + 4,
                                        d.bytes.begin() + it->CvRecord.Rva + it->CvRecord.DataSize),
              buildId);
    // The maps text as the system gave it.
    ASSERT_TRUE(d.Has(LinuxMapsStream));
    // Module names are stored as UTF-16, so this search for the narrow path cannot be satisfied by
    // the module list.
    EXPECT_TRUE(d.Contains(selfPath));
}

TEST_F(MinidumpTest, DumpTypesChooseTheMemoryAndTheExtraStreams) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\d", nullptr));
    // The marker is put together at run time so that the complete text is no literal in the
    // program's data. With a five-digit pid it has 12 + 5 + 7 = 24 characters, too long for the
    // inline buffer of a std::string in the common standard libraries. Its text thus lies on the
    // heap and not on a stack, which even a normal dump holds.
    std::string heapMarker = "heap-marker-";
    heapMarker += std::to_string(::getpid()) + "-7f3a9c";
    auto* heap = new std::string(heapMarker);
    // The last type, 0x21907, combines data segments (0x1), full memory (0x2), handle data (0x4),
    // process thread data (0x100), full memory information (0x800), thread information (0x1000)
    // and ignoring inaccessible memory (0x20000), so all the optional parts are expected.
    const struct {
        MINIDUMP_TYPE type;
        bool data, heap, memory64, info, threadInfo, handles;
    } cases[] = {
        {MiniDumpNormal, false, false, false, false, false, false},
        {MiniDumpWithDataSegs, true, false, false, false, false, false},
        {static_cast<MINIDUMP_TYPE>(0x21907), true, true, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        HANDLE file = CreateDumpFile(u"C:\\d\\t.mdmp");
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(
            MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, c.type, nullptr, nullptr, nullptr));
        CloseHandle(file);
        const Dump d = Dump::Load(HostPath(u"C:\\d\\t.mdmp"));
        EXPECT_EQ(d.Contains(g_dataMarker), c.data);
        EXPECT_EQ(d.Contains(heapMarker), c.heap);
        EXPECT_EQ(d.Has(Memory64ListStream), c.memory64);
        // Exactly one of the two memory lists is present: the 64-bit one with full memory, the
        // 32-bit one otherwise.
        EXPECT_EQ(d.Has(MemoryListStream), !c.memory64);
        EXPECT_EQ(d.Has(MemoryInfoListStream), c.info);
        EXPECT_EQ(d.Has(ThreadInfoListStream), c.threadInfo);
        EXPECT_EQ(d.Has(HandleDataStream), c.handles);
        EXPECT_EQ(d.At<MINIDUMP_HEADER>(0).Flags, static_cast<ULONGLONG>(c.type));
    }
    delete heap;
}

// A child that stays until it is ended; it publishes the address of an
// exception of its own (code 0xE0000001 at instruction pointer 0x1234) in the
// file named by its argument, then holds a marker on its heap.
EXCEPTION_RECORD g_childRecord;
CONTEXT g_childContext;
// Static storage keeps the three structures in place while the child lives, so the published
// address stays valid for the parent.
EXCEPTION_POINTERS g_childPointers;

KORVO_TEST_CHILD(dump_target) {
    g_childRecord.ExceptionCode = 0xE0000001;
    g_childRecord.ExceptionAddress = reinterpret_cast<PVOID>(0x1234);
    g_childContext.ContextFlags = CONTEXT_FULL;
    g_childContext.Rip = 0x1234;
    g_childPointers = {&g_childRecord, &g_childContext};
    // Gives the child a second thread, as the parent expects at least two. It is detached because
    // it never ends and so could not be joined.
    std::thread worker([] {
        for (;;) ::pause();
    });
    worker.detach();
    // The line is written under another name and then renamed, so the parent sees either no file
    // or the complete line. The temporary stream is closed at the end of its statement, before the
    // rename.
    const std::string tmp = args.at(0) + ".tmp";
    std::ofstream(tmp) << reinterpret_cast<std::uintptr_t>(&g_childPointers) << " " << GetCurrentThreadId();
    ::rename(tmp.c_str(), args.at(0).c_str());
    for (;;) ::pause();
}

TEST_F(MinidumpTest, AnotherProcessIsDumpedFromOutsideAndGoesOn) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\d", nullptr));
    const std::string published = root_.Path() + "/published";
    // CreateProcessW takes a writable command line, hence a string variable and not a literal.
    std::u16string line = pal::cmdline::JoinCommandLine(
        {Wide(korvo::test::SelfExe()), u"--korvo-child", u"dump_target", Wide(published)});
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    std::uintptr_t pointers = 0;
    DWORD thread = 0;
    // Polls until both numbers can be read, at most 2000 times 5 ms, about 10 seconds. If the file
    // never appears, pointers stays 0 and the next check ends the test.
    for (int i = 0; i < 2000 && !(std::ifstream(published) >> pointers >> thread); ++i) ::usleep(5000);
    ASSERT_NE(pointers, 0u);

    // TRUE says that the address belongs to the child. It means nothing in this process and must
    // not be dereferenced here.
    MINIDUMP_EXCEPTION_INFORMATION info{thread, reinterpret_cast<PEXCEPTION_POINTERS>(pointers), TRUE};
    HANDLE file = CreateDumpFile(u"C:\\d\\other.mdmp");
    ASSERT_TRUE(MiniDumpWriteDump(pi.hProcess, pi.dwProcessId, file, MiniDumpNormal, &info, nullptr, nullptr))
        << std::hex << GetLastError();
    CloseHandle(file);
    const Dump d = Dump::Load(HostPath(u"C:\\d\\other.mdmp"));
    EXPECT_EQ(d.At<MINIDUMP_MISC_INFO>(d.streams.at(MiscInfoStream).Rva).ProcessId, pi.dwProcessId);
    EXPECT_GE(d.Threads().size(), 2u);
    for (const auto& t : d.Threads()) {
        EXPECT_EQ(t.ThreadContext.DataSize, sizeof(CONTEXT));
        // The child fills in only the flags and Rip of its published context, leaving Rsp at 0.
        // The stack check is therefore made only for threads other than the one named in the
        // exception.
        if (t.ThreadId != thread) {
            EXPECT_TRUE(d.Covers(d.At<CONTEXT>(t.ThreadContext.Rva).Rsp));
        }
    }
    ASSERT_TRUE(d.Has(ExceptionStream));
    const auto e = d.At<MINIDUMP_EXCEPTION_STREAM>(d.streams.at(ExceptionStream).Rva);
    EXPECT_EQ(e.ThreadId, thread);
    EXPECT_EQ(e.ExceptionRecord.ExceptionCode, 6u);  // SIGABRT for a code of the program's own
    EXPECT_EQ(e.ExceptionRecord.ExceptionFlags, 0xE0000001u);
    EXPECT_EQ(e.ExceptionRecord.ExceptionAddress, 0x1234u);
    EXPECT_EQ(d.At<CONTEXT>(e.ThreadContext.Rva).Rip, 0x1234u);

    // The process was let go: it still runs and can be ended.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(TerminateProcess(pi.hProcess, 5));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 5u);

    // A process that has ended cannot be dumped.
    file = CreateDumpFile(u"C:\\d\\ended.mdmp");
    // Clearing the last error first makes sure that the value checked below was set by this call.
    SetLastError(0);
    EXPECT_FALSE(MiniDumpWriteDump(pi.hProcess, pi.dwProcessId, file, MiniDumpNormal, nullptr, nullptr, nullptr));
    // This is ERROR_INVALID_HANDLE (6) as an HRESULT: 0x80000000 for failure, facility 7 shifted
    // left by 16, and the code. The handle itself is still open; it is the process that has ended.
    EXPECT_EQ(GetLastError(), 0x80070006u);
    CloseHandle(file);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

TEST_F(MinidumpTest, FailuresReportTheirErrorsAsHresults) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\d", nullptr));
    HANDLE file = CreateDumpFile(u"C:\\d\\f.mdmp");
    HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
    ASSERT_NE(limited, nullptr);
    // In turn: a handle value not expected to be open gives code 6, a process id that does not
    // match the handle gives 87 (0x57, invalid parameter), and a handle with too few rights gives
    // 5 (access denied).
    const struct {
        HANDLE process;
        DWORD pid;
        DWORD error;
    } cases[] = {
        {reinterpret_cast<HANDLE>(0x7FF8), GetCurrentProcessId(), 0x80070006},
        {GetCurrentProcess(), GetCurrentProcessId() + 1, 0x80070057},
        {limited, GetCurrentProcessId(), 0x80070005},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(MiniDumpWriteDump(c.process, c.pid, file, MiniDumpNormal, nullptr, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The file was opened without sharing, so it has to be closed before it can be opened again
    // below.
    CloseHandle(file);
    CloseHandle(limited);

    // A file opened for reading only cannot take the dump.
    HANDLE readOnly = CreateFileW(u"C:\\d\\f.mdmp", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    SetLastError(0);
    EXPECT_FALSE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), readOnly, MiniDumpNormal, nullptr,
                                   nullptr, nullptr));
    // Only the Win32 facility and a nonzero code are required, which leaves open which file error
    // is reported.
    EXPECT_EQ(GetLastError() & 0xFFFF0000u, 0x80070000u);
    EXPECT_NE(GetLastError() & 0xFFFFu, 0u);
    CloseHandle(readOnly);
}

TEST(MiniDumpWriteDump, IsExportedByDbghelp) {
    HMODULE dbghelp = LoadLibraryA("dbghelp.dll");
    ASSERT_NE(dbghelp, nullptr);
    // Comparing addresses shows that the export is the very function the program links to, not
    // merely one of the same name.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")),
              reinterpret_cast<void*>(&MiniDumpWriteDump));
}

}  // namespace

namespace {

// A child that writes a dump of itself from its exception filter and ends.
LONG WINAPI DumpingFilter(EXCEPTION_POINTERS* pointers) {
    // A filter receives nothing but the exception pointers, so the path has to come from the
    // environment.
    const char* path = std::getenv("KORVO_TEST_DUMP_PATH");
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // The filter runs on the thread that raised the exception, so the current thread id is the
    // right one. The pointers belong to this process, hence FALSE.
    MINIDUMP_EXCEPTION_INFORMATION info{GetCurrentThreadId(), pointers, FALSE};
    MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &info, nullptr, nullptr);
    CloseHandle(file);
    // Ends the process after the dump instead of passing the exception on.
    return EXCEPTION_EXECUTE_HANDLER;
}

KORVO_TEST_CHILD(crash_and_dump) {
    // The filter must be in place before the crash, or no dump would be written.
    SetUnhandledExceptionFilter(&DumpingFilter);
    pal::debug::test::Crash(pal::debug::test::CrashKindOf(args.at(0)));
}

}  // namespace
