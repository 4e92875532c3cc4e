/*
 * Drives the symbol handler through a whole session inside the running test program, using the
 * modules the process has really mapped as its data. Loaded supplies paths, bases and sizes, and
 * these feed the load, listing and lookup calls. The session belongs to the process, so the steps
 * of the long test build on each other: the start precedes every load, and the listing depends on
 * exactly which loads succeeded before it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/debug/dbghelp_symbols.h"
#include "Pal/process/processhandles.h"
#include "tests/support/test_support.h"

namespace {

struct Found {
    std::string path;
    DWORD64 base = 0;
    ULONG size = 0;
};

// The callback captures nothing, so that it converts to a plain function pointer; the vector
// reaches it through the context argument instead.
std::vector<Found> Loaded() {
    std::vector<Found> out;
    EXPECT_TRUE(EnumerateLoadedModules64(
        GetCurrentProcess(),
        [](PCSTR name, DWORD64 base, ULONG size, PVOID ctx) -> BOOL {
            static_cast<std::vector<Found>*>(ctx)->push_back({name, base, size});
            return TRUE;
        },
        &out));
    return out;
}

TEST(SymbolHandler, ListsTheModulesOfTheProcessAndLoadsTheirSymbols) {
    const auto modules = Loaded();
    ASSERT_FALSE(modules.empty());
    EXPECT_EQ(modules[0].path, korvo::test::SelfExe());
    // A function of this program must lie inside the first module's range, which includes the base
    // and excludes base plus size.
    const auto code = reinterpret_cast<DWORD64>(&Loaded);
    EXPECT_TRUE(code >= modules[0].base && code < modules[0].base + modules[0].size);
    bool libc = false;
    for (const auto& m : modules) libc = libc || m.path.find("libc.so") != std::string::npos;
    EXPECT_TRUE(libc);

    ASSERT_TRUE(SymInitialize(GetCurrentProcess(), "/nowhere;/also/nowhere", FALSE));
    // Cleared first, so that the code checked below can only come from the failing call.
    SetLastError(0);
    EXPECT_FALSE(SymInitialize(GetCurrentProcess(), nullptr, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    char path[64];
    ASSERT_TRUE(SymGetSearchPath(GetCurrentProcess(), path, sizeof path));
    EXPECT_EQ(std::string(path), "/nowhere;/also/nowhere");
    // The path has 22 characters and needs 23 bytes with its zero: 64 are enough, 4 are not.
    char small[4];
    EXPECT_FALSE(SymGetSearchPath(GetCurrentProcess(), small, sizeof small));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    // Found as named, or by its file name in a folder of the search path.
    EXPECT_EQ(SymLoadModule64(GetCurrentProcess(), nullptr, modules[0].path.c_str(), "self", modules[0].base,
                              modules[0].size),
              modules[0].base);
    // The folder is cut before its last slash, so the file name starts at folder.size() + 1:
    // "/a/b/prog" gives "/a/b" and "prog".
    const std::string folder = modules[0].path.substr(0, modules[0].path.find_last_of('/'));
    ASSERT_TRUE(SymSetSearchPath(GetCurrentProcess(), ("/nowhere;" + folder).c_str()));
    const std::string fileName = modules[0].path.substr(folder.size() + 1);
    EXPECT_EQ(SymLoadModule64(GetCurrentProcess(), nullptr, nullptr, fileName.c_str(), 0x1000, 0x100), 0x1000u);
    SetLastError(0);
    EXPECT_EQ(SymLoadModule64(GetCurrentProcess(), nullptr, nullptr, "missing.dll", 0x5000, 0x100), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A file that exists but is no image must give a different error from a missing one.
    korvo::test::ScopedHostRoot root;
    const std::string text = root.Path() + "/notes.txt";
    std::ofstream(text) << "no image";
    SetLastError(0);
    EXPECT_EQ(SymLoadModule64(GetCurrentProcess(), nullptr, text.c_str(), nullptr, 0x6000, 0x100), 0u);
    EXPECT_EQ(GetLastError(), ERROR_BAD_FORMAT);

    std::vector<std::pair<std::string, DWORD64>> session;
    ASSERT_TRUE(SymEnumerateModules64(
        GetCurrentProcess(),
        [](PCSTR name, DWORD64 base, PVOID ctx) -> BOOL {
            static_cast<std::vector<std::pair<std::string, DWORD64>>*>(ctx)->emplace_back(name, base);
            return TRUE;
        },
        &session));
    // Only the two successful loads are listed, in load order; the failed ones left no entry.
    ASSERT_EQ(session.size(), 2u);
    EXPECT_EQ(session[0], std::make_pair(std::string("self"), modules[0].base));
    EXPECT_EQ(session[1], std::make_pair(fileName, DWORD64(0x1000)));

    IMAGEHLP_MODULE64 info{};
    info.SizeOfStruct = sizeof info;
    ASSERT_TRUE(SymGetModuleInfo64(GetCurrentProcess(), modules[0].base, &info));
    EXPECT_EQ(info.BaseOfImage, modules[0].base);
    EXPECT_EQ(info.ImageSize, modules[0].size);
    EXPECT_EQ(std::string(info.ModuleName), "self");
    EXPECT_EQ(std::string(info.ImageName), modules[0].path);
    SetLastError(0);
    EXPECT_FALSE(SymGetModuleInfo64(GetCurrentProcess(), 0x9000, &info));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    // The first cleanup ends the session, so the second has none to end.
    EXPECT_TRUE(SymCleanup(GetCurrentProcess()));
    EXPECT_FALSE(SymCleanup(GetCurrentProcess()));
}

TEST(SymbolHandler, OnlyTheCallingProcess) {
    SetLastError(0);
    EXPECT_FALSE(SymInitialize(reinterpret_cast<HANDLE>(0x7FF4), nullptr, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
