#pragma once
// Minidumps: MiniDumpWriteDump (also offered by "dbghelp.dll" by name) and the
// structures of the minidump file format.
//
// The dump describes a process of this host: its threads with their x64
// contexts and stacks, its loaded modules (each shared object or program file
// mapped into it, named by its host path, with its GNU build id as code-view
// record "BpEL"), the memory the dump type asks for, the exception, the
// system, the process id and the process's memory map. A debugger that reads
// minidumps of this system (lldb -c) finds the modules' symbols on the host.
// As readers of minidumps of Linux processes expect, the exception stream
// names the signal that matches the exception in ExceptionCode (SIGSEGV for
// an access violation or a stack overflow, SIGBUS, SIGILL, SIGFPE, and SIGABRT
// for any other code) and keeps the exception code itself in ExceptionFlags.
//
// The process to dump is the calling one or any other that the caller may
// trace: its threads are stopped while the dump is taken and go on afterwards.
// Dump types: every type holds the thread stacks (from the stack pointer up,
// at most 1 MiB each); MiniDumpWithDataSegs adds the writable data of the
// modules, MiniDumpWithFullMemory all readable memory (regions of 256 MiB or
// more, such as sanitizer reservations, excepted), MiniDumpWithFullMemoryInfo
// the memory-information list, MiniDumpWithThreadInfo the thread-information
// list, MiniDumpWithHandleData an empty handle list. Memory that cannot be
// read is written as zeros. Other flags change nothing.
//
// On failure the last error holds the Win32 error as an HRESULT
// (HRESULT_FROM_WIN32), as the system's function reports it: access denied
// when the process cannot be traced, invalid handle for a handle that is no
// process, the file system's error when the file cannot be written.
#include "Pal/base/wintypes.h"
#include "Pal/debug/exception_filter.h"
#include "Pal/sysinfo/sysinfoapi.h"

enum MINIDUMP_TYPE : DWORD {
    MiniDumpNormal = 0x00000000,
    MiniDumpWithDataSegs = 0x00000001,
    MiniDumpWithFullMemory = 0x00000002,
    MiniDumpWithHandleData = 0x00000004,
    MiniDumpFilterMemory = 0x00000008,
    MiniDumpScanMemory = 0x00000010,
    MiniDumpWithUnloadedModules = 0x00000020,
    MiniDumpWithIndirectlyReferencedMemory = 0x00000040,
    MiniDumpFilterModulePaths = 0x00000080,
    MiniDumpWithProcessThreadData = 0x00000100,
    MiniDumpWithPrivateReadWriteMemory = 0x00000200,
    MiniDumpWithoutOptionalData = 0x00000400,
    MiniDumpWithFullMemoryInfo = 0x00000800,
    MiniDumpWithThreadInfo = 0x00001000,
    MiniDumpWithCodeSegs = 0x00002000,
    MiniDumpIgnoreInaccessibleMemory = 0x00020000,
};

struct MINIDUMP_EXCEPTION_INFORMATION {
    DWORD ThreadId;
    PEXCEPTION_POINTERS ExceptionPointers;
    BOOL ClientPointers;  // the pointers lie in the dumped process
};
using PMINIDUMP_EXCEPTION_INFORMATION = MINIDUMP_EXCEPTION_INFORMATION*;

// Neither user streams nor callbacks are offered; they must be null.
struct MINIDUMP_USER_STREAM_INFORMATION;
struct MINIDUMP_CALLBACK_INFORMATION;
using PMINIDUMP_USER_STREAM_INFORMATION = MINIDUMP_USER_STREAM_INFORMATION*;
using PMINIDUMP_CALLBACK_INFORMATION = MINIDUMP_CALLBACK_INFORMATION*;

BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE dumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION exceptionParam,
                       PMINIDUMP_USER_STREAM_INFORMATION userStreamParam, PMINIDUMP_CALLBACK_INFORMATION callbackParam);

// ---- the file format ----
#pragma pack(push, 4)

using RVA = ULONG;
using RVA64 = ULONGLONG;

constexpr ULONG MINIDUMP_SIGNATURE = 0x504D444D;  // "MDMP"
constexpr ULONG MINIDUMP_VERSION = 42899;

struct MINIDUMP_LOCATION_DESCRIPTOR {
    ULONG DataSize;
    RVA Rva;
};

struct MINIDUMP_HEADER {
    ULONG Signature;
    ULONG Version;
    ULONG NumberOfStreams;
    RVA StreamDirectoryRva;
    ULONG CheckSum;
    ULONG TimeDateStamp;
    ULONGLONG Flags;
};

struct MINIDUMP_DIRECTORY {
    ULONG StreamType;
    MINIDUMP_LOCATION_DESCRIPTOR Location;
};

enum MINIDUMP_STREAM_TYPE : ULONG {
    ThreadListStream = 3,
    ModuleListStream = 4,
    MemoryListStream = 5,
    ExceptionStream = 6,
    SystemInfoStream = 7,
    Memory64ListStream = 9,
    HandleDataStream = 12,
    MiscInfoStream = 15,
    MemoryInfoListStream = 16,
    ThreadInfoListStream = 17,
    // The process's memory map as the host's /proc shows it.
    LinuxMapsStream = 0x47670009,
};

struct MINIDUMP_MEMORY_DESCRIPTOR {
    ULONGLONG StartOfMemoryRange;
    MINIDUMP_LOCATION_DESCRIPTOR Memory;
};

struct MINIDUMP_MEMORY_DESCRIPTOR64 {
    ULONGLONG StartOfMemoryRange;
    ULONGLONG DataSize;
};

struct MINIDUMP_THREAD {
    ULONG ThreadId;
    ULONG SuspendCount;
    ULONG PriorityClass;
    ULONG Priority;
    ULONGLONG Teb;
    MINIDUMP_MEMORY_DESCRIPTOR Stack;
    MINIDUMP_LOCATION_DESCRIPTOR ThreadContext;
};

struct MINIDUMP_FIXED_FILE_INFO {
    DWORD Values[13];  // a VS_FIXEDFILEINFO
};

struct MINIDUMP_MODULE {
    ULONGLONG BaseOfImage;
    ULONG SizeOfImage;
    ULONG CheckSum;
    ULONG TimeDateStamp;
    RVA ModuleNameRva;
    MINIDUMP_FIXED_FILE_INFO VersionInfo;
    MINIDUMP_LOCATION_DESCRIPTOR CvRecord;
    MINIDUMP_LOCATION_DESCRIPTOR MiscRecord;
    ULONGLONG Reserved0;
    ULONGLONG Reserved1;
};

// The code-view record of a module: this signature, then its GNU build id.
constexpr ULONG MINIDUMP_CV_SIGNATURE_ELF_BUILD_ID = 0x4270454C;  // "BpEL"

struct MINIDUMP_EXCEPTION {
    ULONG ExceptionCode;
    ULONG ExceptionFlags;
    ULONGLONG ExceptionRecord;
    ULONGLONG ExceptionAddress;
    ULONG NumberParameters;
    ULONG __unusedAlignment;
    ULONGLONG ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};

struct MINIDUMP_EXCEPTION_STREAM {
    ULONG ThreadId;
    ULONG __alignment;
    MINIDUMP_EXCEPTION ExceptionRecord;
    MINIDUMP_LOCATION_DESCRIPTOR ThreadContext;
};

// The platform of a Linux host in the system-information stream.
constexpr ULONG MINIDUMP_PLATFORM_LINUX = 0x8201;

struct MINIDUMP_SYSTEM_INFO {
    USHORT ProcessorArchitecture;
    USHORT ProcessorLevel;
    USHORT ProcessorRevision;
    UCHAR NumberOfProcessors;
    UCHAR ProductType;
    ULONG MajorVersion;
    ULONG MinorVersion;
    ULONG BuildNumber;
    ULONG PlatformId;
    RVA CSDVersionRva;
    USHORT SuiteMask;
    USHORT Reserved2;
    ULONG VendorId[3];
    ULONG VersionInformation;
    ULONG FeatureInformation;
    ULONG AMDExtendedCpuFeatures;
};

constexpr ULONG MINIDUMP_MISC1_PROCESS_ID = 0x00000001;

struct MINIDUMP_MISC_INFO {
    ULONG SizeOfInfo;
    ULONG Flags1;
    ULONG ProcessId;
    ULONG ProcessCreateTime;
    ULONG ProcessUserTime;
    ULONG ProcessKernelTime;
};

struct MINIDUMP_MEMORY_INFO_LIST {
    ULONG SizeOfHeader;
    ULONG SizeOfEntry;
    ULONGLONG NumberOfEntries;
};

struct MINIDUMP_MEMORY_INFO {
    ULONGLONG BaseAddress;
    ULONGLONG AllocationBase;
    ULONG AllocationProtect;
    ULONG __alignment1;
    ULONGLONG RegionSize;
    ULONG State;
    ULONG Protect;
    ULONG Type;
    ULONG __alignment2;
};

struct MINIDUMP_THREAD_INFO_LIST {
    ULONG SizeOfHeader;
    ULONG SizeOfEntry;
    ULONG NumberOfEntries;
};

struct MINIDUMP_THREAD_INFO {
    ULONG ThreadId;
    ULONG DumpFlags;
    ULONG DumpError;
    ULONG ExitStatus;
    ULONGLONG CreateTime;
    ULONGLONG ExitTime;
    ULONGLONG KernelTime;
    ULONGLONG UserTime;
    ULONGLONG StartAddress;
    ULONGLONG Affinity;
};

struct MINIDUMP_HANDLE_DATA_STREAM {
    ULONG SizeOfHeader;
    ULONG SizeOfDescriptor;
    ULONG NumberOfDescriptors;
    ULONG Reserved;
};

#pragma pack(pop)

static_assert(sizeof(MINIDUMP_HEADER) == 32);
static_assert(sizeof(MINIDUMP_DIRECTORY) == 12);
static_assert(sizeof(MINIDUMP_THREAD) == 48);
static_assert(sizeof(MINIDUMP_MODULE) == 108);
static_assert(sizeof(MINIDUMP_EXCEPTION_STREAM) == 168);
static_assert(sizeof(MINIDUMP_SYSTEM_INFO) == 56);
static_assert(sizeof(MINIDUMP_MEMORY_INFO) == 48);
static_assert(sizeof(MINIDUMP_THREAD_INFO) == 64);
