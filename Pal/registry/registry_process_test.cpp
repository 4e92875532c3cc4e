// Several processes on one registry store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "Pal/hostroot/hostroot.h"
#include "Pal/registry/registry_store.h"
#include "Pal/regformat/regtext.h"
#include "Pal/textcodec/textcodec.h"
#include "tests/support/test_support.h"

namespace reg = pal::registry;

namespace {

// Test texts in messages: UTF-8 with anything that is no UTF-16 replaced.
std::string U8(std::u16string_view s) { return pal::textcodec::Utf16ToUtf8(s, pal::textcodec::BadInput::Replace).text; }

std::u16string W(const std::string& s) {
    return pal::textcodec::Utf8ToUtf16(s, pal::textcodec::BadInput::Replace).text;
}

HKEY CreateKey(const std::u16string& path) {
    HKEY k = nullptr;
    LONG e = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    return e == 0 ? k : nullptr;
}

// A payload that tells whether it was written whole: its index, then a pattern derived from it.
std::string Payload(DWORD index) {
    std::string p(4096, '\0');
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>((index * 31 + i * 7) & 0xFF);
    for (int b = 0; b < 4; ++b) p[b] = static_cast<char>((index >> (8 * b)) & 0xFF);
    return p;
}

bool PayloadIsWhole(const std::string& p) {
    if (p.size() != 4096) return false;
    DWORD index = 0;
    for (int b = 3; b >= 0; --b) index = (index << 8) | static_cast<unsigned char>(p[b]);
    return p == Payload(index);
}

bool WaitForFile(const std::string& path) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

DWORD CountValues(const std::u16string& path) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != 0) return 0;
    DWORD values = 0;
    RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                     nullptr);
    RegCloseKey(k);
    return values;
}

}  // namespace

// args: prefix, count. Writes <count> DWORD values and as many subkeys, one call each.
KORVO_TEST_CHILD(reg_writer) {
    const std::string prefix = args.at(0);
    const int count = std::stoi(args.at(1));
    HKEY shared = CreateKey(u"SOFTWARE\\Shared");
    if (!shared) return 1;
    for (int i = 0; i < count; ++i) {
        std::u16string name = W(prefix + "-" + std::to_string(i));
        DWORD v = static_cast<DWORD>(i);
        if (RegSetValueExW(shared, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != 0) return 2;
        HKEY sub = nullptr;
        if (RegCreateKeyExW(shared, (W(prefix) + u"\\" + name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub,
                            nullptr) != 0)
            return 3;
        RegCloseKey(sub);
        if (RegSetValueExW(shared, u"last", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != 0) return 4;
    }
    RegCloseKey(shared);
    return 0;
}

// args: marker file. Commits one value, then imports a large change and stops just before it commits.
KORVO_TEST_CHILD(reg_stuck_import) {
    const std::string marker = args.at(0);
    HKEY base = CreateKey(u"SOFTWARE\\Base");
    if (!base) return 1;
    reg::SetBeforeCommitHook([marker] {
        std::ofstream(marker) << "in transaction";
        for (;;) pause();
    });
    std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Base]\r\n\"v\"=\"new\"\r\n";
    for (int i = 0; i < 2000; ++i)
        text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Base\\k" + std::to_string(i) + "]\r\n\"x\"=dword:00000001\r\n";
    text += "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Base\\Keep]\r\n";
    reg::ImportRegText(text);
    return 5;  // not reached: the parent kills this process inside the transaction
}

// args: marker file. Rewrites 64 values with whole payloads until killed.
KORVO_TEST_CHILD(reg_churn) {
    HKEY k = CreateKey(u"SOFTWARE\\Churn");
    if (!k) return 1;
    for (DWORD i = 0;; ++i) {
        std::string p = Payload(i);
        std::u16string name = W("v" + std::to_string(i % 64));
        if (RegSetValueExW(k, name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(p.data()),
                           static_cast<DWORD>(p.size())) != 0)
            return 2;
        if (i == 100) std::ofstream(args.at(0)) << "running";
    }
}

TEST(RegistryProcesses, OneWritesTheOtherReads) {
    korvo::test::ScopedHostRoot root;
    korvo::test::ChildProcess writer("reg_writer", {"w", "40"});
    ASSERT_EQ(writer.Wait(), 0);
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\shared", 0, KEY_READ, &k), 0);
    for (DWORD i = 0; i < 40; ++i) {
        std::u16string name = W("w-" + std::to_string(i));
        DWORD v = 0xFFFF, size = 4, type = 0;
        ASSERT_EQ(RegQueryValueExW(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size), 0);
        EXPECT_EQ(type, REG_DWORD);
        EXPECT_EQ(v, i);
    }
    RegCloseKey(k);
}

TEST(RegistryProcesses, ConcurrentWritersLoseNothing) {
    korvo::test::ScopedHostRoot root;
    const int count = 150;
    korvo::test::ChildProcess a("reg_writer", {"a", std::to_string(count)});
    korvo::test::ChildProcess b("reg_writer", {"b", std::to_string(count)});
    // Meanwhile this process reads: every read sees a committed state, so the count never goes back.
    DWORD seen = 0;
    int code = -1;
    while (!a.WaitFor(0, code)) {
        DWORD now = CountValues(u"SOFTWARE\\Shared");
        EXPECT_GE(now, seen);
        seen = now;
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(b.Wait(), 0);
    // Both writers' values, the one they share, and all their subkeys.
    EXPECT_EQ(CountValues(u"SOFTWARE\\Shared"), static_cast<DWORD>(2 * count + 1));
    for (const char* prefix : {"a", "b"}) {
        HKEY k = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (u"SOFTWARE\\Shared\\" + W(prefix)).c_str(), 0, KEY_READ, &k), 0);
        DWORD subkeys = 0;
        ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr),
                  0);
        EXPECT_EQ(subkeys, static_cast<DWORD>(count));
        RegCloseKey(k);
    }
    EXPECT_TRUE(reg::CheckStore());
}

TEST(RegistryProcesses, WriterKilledInsideATransactionChangesNothing) {
    korvo::test::ScopedHostRoot root;
    ASSERT_EQ(reg::ImportRegText("Windows Registry Editor Version 5.00\r\n\r\n"
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Base]\r\n\"v\"=\"old\"\r\n"
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Base\\Keep]\r\n"),
              0);
    const std::string marker = root.Path() + "/in-transaction";
    korvo::test::ChildProcess child("reg_stuck_import", {marker});
    ASSERT_TRUE(WaitForFile(marker));
    child.Kill();
    EXPECT_EQ(child.Wait(), 128 + 9);

    std::string report;
    EXPECT_TRUE(reg::CheckStore(&report)) << report;
    std::u16string text;
    ASSERT_EQ(reg::ExportRegText(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Base", text), 0);
    EXPECT_EQ(U8(text),
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Base]\r\n\"v\"=\"old\"\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Base\\Keep]\r\n\r\n");
    // The dead writer's lock is gone: this process writes at once.
    reg::SetLockWaitLimitMs(0);
    HKEY k = CreateKey(u"SOFTWARE\\Base\\After");
    reg::SetLockWaitLimitMs(30000);
    ASSERT_NE(k, nullptr);
    RegCloseKey(k);
}

TEST(RegistryProcesses, WriterKilledAtAnyMomentLeavesWholeValues) {
    korvo::test::ScopedHostRoot root;
    const std::string marker = root.Path() + "/running";
    korvo::test::ChildProcess child("reg_churn", {marker});
    ASSERT_TRUE(WaitForFile(marker));
    child.Kill();
    child.Wait();

    std::string report;
    EXPECT_TRUE(reg::CheckStore(&report)) << report;
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Churn", 0, KEY_READ, &k), 0);
    std::string data(8192, '\0');
    DWORD values = 0;
    for (DWORD i = 0;; ++i) {
        char16_t name[16];
        DWORD cch = 16, size = static_cast<DWORD>(data.size()), type = 0;
        LONG e = RegEnumValueW(k, i, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        if (e == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(e, 0);
        EXPECT_TRUE(PayloadIsWhole(data.substr(0, size))) << U8(name);
        ++values;
    }
    EXPECT_EQ(values, 64u);
    RegCloseKey(k);
}

TEST(RegistryProcesses, ADamagedStoreFailsEveryCallWithTheCorruptRegistryError) {
    for (const auto damage :
         {korvo::test::Damage::CutInHeader, korvo::test::Damage::CutInHalf, korvo::test::Damage::Garbled}) {
        SCOPED_TRACE(korvo::test::NameOf(damage));
        korvo::test::ScopedHostRoot root;
        korvo::test::ChildProcess writer("reg_writer", {"w", "300"});
        ASSERT_EQ(writer.Wait(), 0);
        const std::string store = pal::hostroot::RegistryStore();
        std::filesystem::remove(store + "-wal");
        std::filesystem::remove(store + "-shm");
        korvo::test::DamageFile(store, damage);

        for (int round = 0; round < 2; ++round) {
            HKEY k = nullptr;
            EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", 0, KEY_READ, &k),
                      static_cast<LONG>(ERROR_REGISTRY_CORRUPT));
            EXPECT_EQ(CreateKey(u"SOFTWARE\\New"), nullptr);
        }
    }
}
