/*
 * Checks the client of the driver port against a simulated driver: connecting, request bytes,
 * reply checks, path mapping, sessions and locking. A test sets up the state behind Driver()
 * (tracked files, store path, volumes, versions, rules that alter replies), calls an Fct function,
 * then compares the HRESULT, the returned objects and the messages the driver logged. Tests on
 * FctDriverTest start unconnected, while those on FctConnected start with a connected port and
 * empty logs. Expected requests are spelled out with little-endian helpers, and the last test has
 * a separate Python reader decode the logged messages.
 */
#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_port.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_test_util.h"
#include "tests/support/test_support.h"

namespace {

using fct::testing::FctDriverTest;
using hostsim::fct::Rule;

// Both constants are Win32 errors wrapped as HRESULTs: the low word 0x32 is 50,
// ERROR_NOT_SUPPORTED, and 2 is ERROR_FILE_NOT_FOUND.
constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x80070032);
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002);

// Makes binary messages comparable as text, so a failed expectation prints readable digits.
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The loop variable must be unsigned: a plain char of 0xF0 could be negative, and shifting it
    // would index before the digit table. As unsigned it gives "f0".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Writes each UTF-16 unit low byte first, whatever the host's byte order, and adds no terminator.
// Where a layout has one, the expectation appends U16(0) itself.
std::string Le16(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// Low byte first, so 0x222004 becomes 04 20 22 00.
std::string U32(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

// The braces choose the initializer-list constructor, which keeps exactly two bytes even when they
// are zero. U16(34) is 22 00, and U16(0) is two NUL bytes, not an empty string.
std::string U16(std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// The bytes inside each integer field differ, so a wrong byte order shows up in a comparison. In
// little-endian memory the value starts 78 56 34 12 bc 9a f0 de, and the last eight bytes stay as
// written.
GUID SampleGuid() {
    GUID g{0x12345678, 0x9abc, 0xdef0, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}};
    return g;
}

// ---- before connecting ----

TEST_F(FctDriverTest, EveryMessageAnswersEHandleBeforeConnectingAndSendsNothing) {
    FctAddResult add;
    FctIdList list;
    FctStandardInfo info;
    FctPropertyValue value;
    std::u16string text;
    std::uint32_t a = 0, b = 0;
    // The reply buffer's size is the caller's statement of what it expects; 8 bytes is the size of
    // a version answer.
    std::vector<std::uint8_t> reply(8);
    FctRegion region{0, 1};
    FctProperty property{u"VmId", 0, 0, nullptr};
    GUID owner = SampleGuid();
    // Arguments are mostly valid, so E_HANDLE can only come from the missing connection. The
    // entries with null arguments would give E_INVALIDARG on a connected port, and show that the
    // connection is checked first.
    const std::vector<std::pair<const char*, std::function<HRESULT()>>> ops = {
        {"send", [&] { return FctSendMessage(FCT_MSG_GET_INFO, "\0\0\0\0", 4, reply); }},
        {"set store", [&] { return FctSetStorePath(u"C:\\Store"); }},
        {"get store", [&] { return FctGetStorePath(&text); }},
        {"add", [&] { return FctAddFile(u"C:\\a.vhdx", 4096, 0, &add); }},
        {"add with guid", [&] { return FctAddFileWithGuid(u"C:\\a.vhdx", 4096, 0, &owner, &add); }},
        {"add with guid, null path", [&] { return FctAddFileWithGuid(nullptr, 4096, 0, &owner, &add); }},
        {"remove", [&] { return FctRemoveFileByPath(u"C:\\a.vhdx", 0); }},
        {"id by path", [&] { return FctGetFileIdByPath(u"C:\\a.vhdx", &a); }},
        {"location", [&] { return FctGetFileLocation(u"C:\\a.vhdx", &a, &b); }},
        {"list", [&] { return FctListFileIds(&list); }},
        {"standard info", [&] { return FctQueryStandardInfo(1, false, &info); }},
        {"flush", [&] { return FctQueryStandardInfo(1, true, &info); }},
        {"get property", [&] { return FctGetProperty(1, u"VmId", &value); }},
        {"set property", [&] { return FctSetProperty(1, &property); }},
        {"regions", [&] { return FctSetRegions(1, &region, 1); }},
        {"null arguments", [&] { return FctSetRegions(1, nullptr, 0); }},
    };
    for (const auto& [name, op] : ops) EXPECT_EQ(op(), E_HANDLE) << name;
    // The return codes alone would not prove that nothing was sent; the empty driver log does.
    EXPECT_TRUE(Driver().Log().empty());
    // Kept apart from the table because it depends on the session connection, not the main one.
    EXPECT_EQ(FctEndSession(5), E_HANDLE);
}

// ---- connecting ----

TEST_F(FctDriverTest, ConnectChecksTheInterfaceVersion) {
    // An unset size leaves the driver's version answer as it is, whereas 0 is a real size and cuts
    // the answer to nothing. That is why the field is optional instead of using 0 for "no change".
    struct Case {
        const char* name;
        std::uint16_t compatible;
        std::optional<std::uint32_t> size;
        HRESULT expected;
    };
    const Case cases[] = {
        {"interface 6", 6, std::nullopt, S_OK},
        {"interface 5", 5, std::nullopt, kNotSupported},
        {"interface 7", 7, std::nullopt, kNotSupported},
        {"6-byte answer", 6, 6u, E_FAIL},
        {"empty answer", 6, 0u, E_FAIL},
    };
    for (const auto& c : cases) {
        // A size rule left from the previous case would cut this case's version answer as well.
        Driver().ClearRules();
        Driver().SetVersion(1, 0, c.compatible, 7);
        if (c.size) Driver().AddRule(hostsim::fct::SizeRule(FCT_MSG_GET_INFO, *c.size));
        EXPECT_EQ(FctConnect(), c.expected) << c.name;
        EXPECT_EQ(FctIsConnected(), c.expected == S_OK) << c.name;
        std::u16string store;
        if (c.expected != S_OK) {
            // A real message is tried besides the connected flag, to show that the refused
            // connection was dropped and not merely reported as failed.
            EXPECT_EQ(FctGetStorePath(&store), E_HANDLE) << c.name;
        }
        // Without this the next FctConnect would find the port connected and return S_OK without
        // asking for the version again.
        FctDisconnect();
    }
}

TEST_F(FctDriverTest, ConnectFailsWhileTheDriverServiceIsStoppedAndAfterItStopped) {
    fct::testing::SetDriverRunning(false);
    EXPECT_EQ(FctConnect(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(FctIsConnected());
    fct::testing::SetDriverRunning(true);
    EXPECT_EQ(FctConnect(), S_OK);
    EXPECT_EQ(FctConnect(), S_OK) << "connected already";
    // Three connect calls leave one query: the first never reached the stopped driver, and the
    // third found the port connected and asked nothing.
    EXPECT_EQ(ReceivedCodes(), std::vector<std::uint32_t>{FCT_MSG_GET_INFO}) << "one version query";
}

TEST_F(FctDriverTest, AddWithGuidNeedsCurrentVersionSevenBeforeLookingAtItsArguments) {
    // The third argument is the interface version that connecting checks, the fourth the current
    // version that adding with a GUID checks. Connecting therefore succeeds here while the add is
    // refused.
    Driver().SetVersion(1, 0, 6, 6);
    ASSERT_EQ(FctConnect(), S_OK);
    FctAddResult result;
    GUID owner = SampleGuid();
    EXPECT_EQ(FctAddFileWithGuid(u"C:\\Vms\\a.vhdx", 4096, 0, &owner, &result), kNotSupported);
    // A null path still gives the version error, which fixes the order of the two checks.
    EXPECT_EQ(FctAddFileWithGuid(nullptr, 4096, 0, &owner, &result), kNotSupported);
    for (auto code : ReceivedCodes()) EXPECT_NE(code, FCT_MSG_ADD_WITH_GUID);

    // The version changes without a reconnect and the next call sees it, so the function must ask
    // the driver on each call instead of keeping the answer from connecting.
    Driver().SetVersion(1, 0, 6, 7);
    EXPECT_EQ(FctAddFileWithGuid(nullptr, 4096, 0, &owner, &result), E_INVALIDARG);
    EXPECT_EQ(FctAddFileWithGuid(u"C:\\Vms\\a.vhdx", 4096, 0x100, &owner, &result), S_OK);
    // Looks the file up in another letter case than it was added with; the simulated driver
    // matches paths without regard to case.
    auto file = Driver().FindFile(u"c:\\vms\\A.VHDX");
    ASSERT_TRUE(file);
    // 0x100 from the caller combined with FCTAddFileOptStoreWithGuid, 0x800, gives 0x900.
    EXPECT_EQ(file->options, 0x900u) << "the GUID flag is added";
    EXPECT_EQ(0, std::memcmp(file->owner.data(), &owner, 16));
    EXPECT_EQ(result.FileId, file->id);
}

// ---- request bytes ----

class FctConnected : public FctDriverTest {
protected:
    // The base fixture is set up first, since connecting needs the simulated driver in place. If
    // the connection fails, the fatal assertion makes googletest skip the test body.
    void SetUp() override {
        FctDriverTest::SetUp();
        ASSERT_EQ(FctConnect(), S_OK);
        // Drops the version query that connecting sent, so a test's log begins with its own
        // messages and "log is empty" means that it sent nothing.
        Driver().ClearLogs();
    }
    // Returns the latest message with its 4-byte code in front of the payload, or an empty string
    // when nothing was sent, so a comparison then fails instead of reading past the log.
    std::string LastMessage() {
        auto log = Driver().Log();
        return log.empty() ? std::string() : log.back().message;
    }
};

TEST_F(FctConnected, PathsTravelAsNtPathFields) {
    const std::string path = U16(34) + Le16(u"\\??\\C:\\Vms\\a.vhdx") + U16(0);
    FctAddResult result;
    std::uint32_t id = 0;
    ASSERT_EQ(FctSetStorePath(u"C:\\Vms\\a.vhdx"), S_OK);
    EXPECT_EQ(Hex(LastMessage()), Hex(U32(0x222004) + U32(1) + path + U16(0)));
    // The 14 bytes around the path text are code 4, class 4, length 2, the path's NUL 2 and the
    // closing U16(0) 2, so the message is 48 bytes.
    EXPECT_EQ(LastMessage().size(), 34u + 14);

    ASSERT_EQ(FctAddFile(u"C:\\Vms\\a.vhdx", 4096, 0x200, &result), S_OK);
    EXPECT_EQ(Hex(LastMessage()), Hex(U32(0x222400) + U32(0x200) + U32(4096) + path + U16(0)));

    GUID owner = SampleGuid();
    ASSERT_EQ(FctAddFileWithGuid(u"C:\\Vms\\a.vhdx", 512, 0, &owner, &result), S_OK);
    EXPECT_EQ(Hex(LastMessage()), Hex(U32(0x222410) + U32(0x800) + U32(512) +
                                      std::string(reinterpret_cast<const char*>(&owner), 16) + path + U16(0)));
    // The owner GUID sits between the block size and the path. The fixed part is 4 + 4 + 4 + 16 +
    // 2 + 2 + 2 = 34 bytes.
    EXPECT_EQ(LastMessage().size(), 34u + 34);

    ASSERT_EQ(FctGetFileIdByPath(u"C:\\Vms\\a.vhdx", &id), S_OK);
    // Unlike the store and add requests, a lookup by path ends with the path field and has no
    // extra U16(0).
    EXPECT_EQ(Hex(LastMessage()), Hex(U32(0x222200) + U32(2) + path));
    EXPECT_EQ(id, result.FileId);
}

TEST_F(FctConnected, SetPropertyWithAnEmptyValueSendsOffsetZeroAndNoValueBytes) {
    const std::uint32_t id = Driver().Track(u"C:\\Vms\\a.vhdx");
    FctProperty empty{u"Ab", 0, 0, nullptr};
    ASSERT_EQ(FctSetProperty(id, &empty), S_OK);
    // Offsets count from the type field at byte 16, so name offset 12 points at byte 28, just
    // after the four 16-bit fields. With no value its length and offset are both 0, and the
    // message ends after the name's NUL.
    EXPECT_EQ(Hex(LastMessage()), Hex(U32(0x22240c) + U32(id) + U32(5) + U32(2) + U32(0) + U16(4) + U16(12) + U16(0) +
                                      U16(0) + Le16(u"Ab") + U16(0)));
    const char16_t value[] = u"x";
    FctProperty one{u"Ab", 0, 4, value};
    ASSERT_EQ(FctSetProperty(id, &one), S_OK);
    // The value follows the name and its NUL: 12 + 4 + 2 = 18. Its 4 bytes are "x" plus a
    // terminator, which counts here because the caller's Length includes it.
    EXPECT_EQ(Hex(LastMessage()), Hex(U32(0x22240c) + U32(id) + U32(5) + U32(2) + U32(0) + U16(4) + U16(12) + U16(4) +
                                      U16(18) + Le16(u"Ab") + U16(0) + Le16(u"x") + U16(0)));

    FctPropertyValue read;
    // Replaces the 4-byte value stored just before, so reading back an empty one shows that the
    // old data is gone.
    ASSERT_EQ(FctSetProperty(id, &empty), S_OK);
    ASSERT_EQ(FctGetProperty(id, u"Ab", &read), S_OK);
    EXPECT_TRUE(read.Data.empty()) << "a value of length 0 has no data";
}

TEST_F(FctConnected, ArgumentsBeyondTheLengthFieldsAreRefusedBeforeSending) {
    const std::uint32_t id = Driver().Track(u"C:\\Vms\\a.vhdx");
    // 3 + 32760 = 32763 units. With the 4-unit prefix that is 32767 units or 65534 bytes, the
    // largest even count a 16-bit length holds; one unit more would need 65536.
    const std::u16string longest = u"C:\\" + std::u16string(FCT_MAX_PATH_UNITS - 3, u'p');
    const std::u16string tooLong = longest + u"q";
    // 32768 units are 65536 bytes, one past the length field. The 32767-unit name below takes
    // 65534 bytes and fits by itself.
    const std::u16string name(32768, u'n');
    const std::u16string longestName(32767, u'n');
    std::vector<std::uint8_t> bigValue(65536, 1);
    FctAddResult result;
    std::uint32_t kind = 0, state = 0;
    FctPropertyValue value;
    FctProperty longName{name.c_str(), 0, 2, u"\0"};
    FctProperty bigProperty{u"VmName", 0, 65536, bigValue.data()};
    FctProperty longestNameWithValue{longestName.c_str(), 0, 2, u"\0"};
    EXPECT_EQ(FctAddFile(tooLong.c_str(), 4096, 0, &result), E_INVALIDARG);
    EXPECT_EQ(FctSetStorePath(tooLong.c_str()), E_INVALIDARG);
    EXPECT_EQ(FctGetFileLocation(tooLong.c_str(), &kind, &state), E_INVALIDARG);
    EXPECT_EQ(FctSetProperty(id, &longName), E_INVALIDARG);
    EXPECT_EQ(FctGetProperty(id, name.c_str(), &value), E_INVALIDARG);
    EXPECT_EQ(FctSetProperty(id, &bigProperty), E_INVALIDARG);
    // The name's length fits, but the value would start at 12 + 65534 + 2 = 65548, above the 65535
    // that the offset field can hold.
    EXPECT_EQ(FctSetProperty(id, &longestNameWithValue), E_INVALIDARG) << "the value's offset would not fit";
    EXPECT_TRUE(Driver().Log().empty());

    // The longest permitted path must still go through whole, which guards against a limit set one
    // unit too low.
    ASSERT_EQ(FctSetStorePath(longest.c_str()), S_OK);
    EXPECT_EQ(LastMessage().size(), 2u * (longest.size() + 4) + 14);
    EXPECT_EQ(Driver().StorePath(), longest);
}

// ---- replies ----

TEST_F(FctConnected, ListingIsAskedAgainUntilTotalAndReturnedAgree) {
    Driver().TrackMany(70000);
    // Makes the listing grow by one id between two requests, so a buffer sized from the first
    // answer is already too small for the second.
    Driver().GrowListingAfter(1, 1);
    FctIdList list;
    ASSERT_EQ(FctListFileIds(&list), S_OK);
    ASSERT_EQ(list.Ids.size(), 70001u);
    EXPECT_EQ(list.Ids.front(), Driver().Files().front().id);
    EXPECT_EQ(list.Ids.back(), Driver().Files().back().id);
    std::vector<std::uint32_t> capacities;
    for (const auto& m : Driver().Log()) {
        EXPECT_EQ(Hex(m.message), Hex(U32(0x222200) + U32(1) + U32(0xFFFC0400)));
        capacities.push_back(m.capacity);
    }
    // A listing reply is 8 bytes plus 4 per id. The first buffer has room for 65532 ids, the
    // second for the 70000 then reported (8 + 280000), and the third for 70001 after the growth.
    EXPECT_EQ(capacities, (std::vector<std::uint32_t>{262136, 280008, 280012}));
}

TEST_F(FctConnected, RepliesAreCheckedAsTheirLayoutsSay) {
    const std::uint32_t id = Driver().Track(u"C:\\Vms\\a.vhdx");
    FctAddResult add;
    std::uint32_t a = 0, b = 0;
    FctStandardInfo info;
    FctPropertyValue value;
    FctIdList list;
    const char16_t v[] = u"x";
    FctProperty property{u"VmName", 0, 4, v};
    // Stored before any rule is active, so the property cases below have a 4-byte value to read.
    ASSERT_EQ(FctSetProperty(id, &property), S_OK);
    struct Case {
        const char* name;
        Rule rule;
        std::function<HRESULT()> op;
        HRESULT expected;
    };
    // The second argument is the size the reply is cut to, not the number of bytes taken off: 23
    // means a reply of 23 bytes.
    auto shortBy = hostsim::fct::SizeRule;
    // Makes the reply name another class than the request asked for. The requests use class 6 for
    // a location, 2 for standard info and 5 for a property, and the cases answer with 5, 3 and 4.
    auto echo = hostsim::fct::EchoRule;
    auto fail = hostsim::fct::FailRule;
    const Case cases[] = {
        {"add of 23 bytes", shortBy(FCT_MSG_ADD, 23), [&] { return FctAddFile(u"C:\\b", 1, 0, &add); }, E_FAIL},
        {"add refused", fail(FCT_MSG_ADD, E_ACCESSDENIED), [&] { return FctAddFile(u"C:\\b", 1, 0, &add); },
         E_ACCESSDENIED},
        {"id of 11 bytes", shortBy(FCT_MSG_LIST, 11), [&] { return FctGetFileIdByPath(u"C:\\Vms\\a.vhdx", &a); },
         E_FAIL},
        {"id unknown", Rule(), [&] { return FctGetFileIdByPath(u"C:\\Vms\\none.vhdx", &a); }, kNotFound},
        {"location of 11 bytes", shortBy(FCT_MSG_QUERY_FILE, 11),
         [&] { return FctGetFileLocation(u"C:\\Vms\\a.vhdx", &a, &b); }, E_FAIL},
        {"location echo 5", echo(FCT_MSG_QUERY_FILE, 5), [&] { return FctGetFileLocation(u"C:\\Vms\\a.vhdx", &a, &b); },
         E_FAIL},
        {"standard info echo 3", echo(FCT_MSG_QUERY_FILE, 3), [&] { return FctQueryStandardInfo(id, false, &info); },
         E_UNEXPECTED},
        {"property echo 4", echo(FCT_MSG_QUERY_FILE, 4), [&] { return FctGetProperty(id, u"VmName", &value); }, E_FAIL},
        {"property of 15 bytes", shortBy(FCT_MSG_QUERY_FILE, 15), [&] { return FctGetProperty(id, u"VmName", &value); },
         E_FAIL},
        {"property value beyond the reply", shortBy(FCT_MSG_QUERY_FILE, 18),
         [&] { return FctGetProperty(id, u"VmName", &value); }, E_FAIL},
        {"listing of 7 bytes", shortBy(FCT_MSG_LIST, 7), [&] { return FctListFileIds(&list); }, E_FAIL},
        {"listing with fewer ids than it says", shortBy(FCT_MSG_LIST, 8 + 0), [&] { return FctListFileIds(&list); },
         E_FAIL},
        {"empty store path", Rule(), [&] { return FctGetStorePath(&info.FileName); }, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        Driver().ClearRules();
        // Cases that need no altered reply carry a default Rule, which is not added, so they test
        // the driver's ordinary answer.
        if (c.rule.code) Driver().AddRule(c.rule);
        EXPECT_EQ(c.op(), c.expected) << c.name;
    }
    EXPECT_TRUE(list.Ids.empty()) << "nothing is left for the caller on failure";
}

TEST_F(FctConnected, OperationsReachTheDriverAndReadItsAnswers) {
    FctAddResult add;
    ASSERT_EQ(FctAddFile(u"C:\\Vms\\a.vhdx", 4096, 0x200, &add), S_OK);
    auto file = Driver().FindFile(u"C:\\Vms\\a.vhdx");
    ASSERT_TRUE(file);
    EXPECT_EQ(add.FileId, file->id);
    EXPECT_EQ(0, std::memcmp(&add.GenerationId, file->generation.data(), 16));

    FctStandardInfo info;
    ASSERT_EQ(FctQueryStandardInfo(add.FileId, false, &info), S_OK);
    EXPECT_EQ(info.FileName, u"C:\\Vms\\a.vhdx") << "reported as \\Device\\HarddiskVolume2\\Vms\\a.vhdx";
    EXPECT_EQ(info.BlockSize, 4096u);
    EXPECT_EQ(info.Options, 0x200u);
    ASSERT_EQ(FctQueryStandardInfo(add.FileId, true, &info), S_OK);
    // The index comes from the same call that flushed, so the info returned must describe the
    // state after the flush.
    EXPECT_EQ(info.CurrentIndex, 1) << "a flush starts a new index";

    std::uint32_t kind = 0, state = 0;
    Driver().SetLocation(u"C:\\ClusterStorage\\Volume1\\b.vhdx", {2, 0});
    ASSERT_EQ(FctGetFileLocation(u"C:\\ClusterStorage\\Volume1\\b.vhdx", &kind, &state), S_OK);
    EXPECT_EQ(kind, 2u);
    EXPECT_EQ(state, 0u);

    // The gap between the regions gives the second an offset of its own, so checking 8192 below
    // shows that the entries after the first are laid out correctly.
    FctRegion regions[] = {{0, 4096}, {8192, 4096}};
    ASSERT_EQ(FctSetRegions(add.FileId, regions, 2), S_OK);
    auto logged = Driver().RegionLog();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].fileId, add.FileId);
    ASSERT_EQ(logged[0].regions.size(), 2u);
    EXPECT_EQ(logged[0].regions[1].offset, 8192u);
    // An empty region list is refused with a valid id and pointer, so the count alone decides.
    EXPECT_EQ(FctSetRegions(add.FileId, regions, 0), E_INVALIDARG);

    Driver().SetStorePath(std::nullopt);
    std::u16string store;
    EXPECT_EQ(FctGetStorePath(&store), E_INVALIDARG) << "no store path set";
    ASSERT_EQ(FctSetStorePath(u"D:\\Store"), S_OK);
    ASSERT_EQ(FctGetStorePath(&store), S_OK);
    EXPECT_EQ(store, u"D:\\Store");

    // Removal also ignores letter case. The second removal, in the original spelling, then finds
    // nothing.
    ASSERT_EQ(FctRemoveFileByPath(u"c:\\VMS\\a.vhdx", 0), S_OK);
    EXPECT_FALSE(Driver().FindFile(u"C:\\Vms\\a.vhdx"));
    EXPECT_EQ(FctRemoveFileByPath(u"C:\\Vms\\a.vhdx", 0), kNotFound);
}

// Needs no connection: the mapping works from the volumes alone.
TEST_F(FctDriverTest, DevicePathsMapToDosPaths) {
    // At 604 units this volume name is well beyond MAX_PATH, so a mapping with a fixed buffer of
    // that size would fail or cut it.
    const std::u16string longName = u"\\\\?\\" + std::u16string(600, u'L');
    Driver().SetVolume(u"\\Device\\HarddiskVolume7", longName);
    // A device name with further backslashes in it, so the volume part cannot be found by
    // splitting at a fixed separator. Its DOS name ends in a backslash, which must not be doubled:
    // the result is "Q:\rest\x".
    Driver().SetVolume(u"\\Device\\Other\\A\\B", u"Q:\\");
    struct Case {
        std::u16string text;
        HRESULT hr;
        std::u16string dos;
    };
    // Three failures are kept distinct: text without a known prefix is E_INVALIDARG, a device path
    // that cannot be split into a volume and a rest is E_FAIL, and a well-formed volume that is
    // not mapped is "not found". Matching ignores letter case.
    const Case cases[] = {
        {u"\\??\\D:\\Store", S_OK, u"D:\\Store"},
        {u"\\Device\\HarddiskVolume3\\CtpStore", S_OK, u"D:\\CtpStore"},
        {u"\\device\\harddiskvolume2\\Vms\\a.vhdx", S_OK, u"C:\\Vms\\a.vhdx"},
        {u"\\Device\\Other\\A\\B\\rest\\x", S_OK, u"Q:\\rest\\x"},
        {u"\\Device\\HarddiskVolume7\\x", S_OK, longName + u"\\x"},
        {u"\\Device\\Foo\\x", E_FAIL, u""},
        {u"\\Device\\HarddiskVolume3", E_FAIL, u""},
        {u"\\Device\\Mup\\server\\share\\x", E_FAIL, u""},
        {u"\\Device\\HarddiskVolume9\\x", kNotFound, u""},
        {u"C:\\Store", E_INVALIDARG, u""},
        {u"", E_INVALIDARG, u""},
    };
    for (const auto& c : cases) {
        // Declared anew per case, so text from an earlier success cannot hide or fake a result.
        std::u16string dos;
        EXPECT_EQ(FctDeviceToDosPath(c.text.c_str(), c.text.size(), &dos), c.hr);
        EXPECT_EQ(dos, c.dos);
    }
}

TEST_F(FctDriverTest, EndingASessionNeedsTheSessionConnectionAndTheHeldId) {
    // Passes the value FctSessionId reports when no session is held, so the refusal comes from the
    // missing connection and not from a differing id.
    EXPECT_EQ(FctEndSession(FCT_NO_SESSION), E_HANDLE);
    ASSERT_EQ(FctConnect(), S_OK);
    ASSERT_EQ(FctOpenSessionPort(), S_OK);
    EXPECT_EQ(FctSessionId(), FCT_NO_SESSION);
    EXPECT_EQ(FctEndSession(5), kNotSupported);
    // The wrong id must be turned away by the client itself, without ending any session in the
    // driver.
    EXPECT_TRUE(Driver().EndedSessions().empty());
    FctCloseSessionPort();
    EXPECT_EQ(FctEndSession(FCT_NO_SESSION), E_HANDLE);
}

TEST_F(FctConnected, ASendThatOverlapsAReconnectUsesTheConnectionItStartedOn) {
    const std::uint32_t id = Driver().Track(u"C:\\Vms\\a.vhdx");
    // Holds the driver's answer back so that the disconnect below arrives while the exchange is
    // still running.
    Driver().AddRule(hostsim::fct::DelayRule(FCT_MSG_LIST, 200, 1));
    // Starts as E_PENDING so that a send that never finished cannot pass for S_OK.
    std::atomic<HRESULT> sent{E_PENDING};
    // A plain integer is enough: the main thread reads it only after join, which orders the
    // sender's write before that read.
    std::uint32_t got = 0;
    std::thread sender([&] { sent = FctGetFileIdByPath(u"C:\\Vms\\a.vhdx", &got); });
    while (Driver().Log().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A logged message means that the sender is inside its exchange and holds the port lock
    // shared. Disconnecting needs it exclusively, so the reply must still arrive on the old
    // connection.
    FctDisconnect();  // waits for the send in flight
    sender.join();
    EXPECT_EQ(sent.load(), S_OK);
    EXPECT_EQ(got, id);
    EXPECT_EQ(FctConnect(), S_OK);
}

// ---- the request layouts, read by a reader written from the layouts ----

constexpr char kPythonReader[] = R"PY(
import struct, sys

def path(b, o):
    (n,) = struct.unpack_from('<H', b, o)
    t = b[o + 2:o + 2 + n].decode('utf-16-le')
    assert t.startswith('\\??\\'), t
    assert b[o + 2 + n:o + 4 + n] == b'\0\0'
    return t[4:], o + 4 + n

def describe(b):
    (code,) = struct.unpack_from('<I', b, 0)
    if code == 0x222000:
        (cls,) = struct.unpack_from('<I', b, 4); assert len(b) == 8
        return 'info %d' % cls
    if code == 0x222004:
        (cls,) = struct.unpack_from('<I', b, 4)
        p, end = path(b, 8); assert b[end:] == b'\0\0'
        return 'set-store %d %s' % (cls, p)
    if code in (0x222400, 0x222410):
        opts, block = struct.unpack_from('<II', b, 4)
        owner = ''
        at = 12
        if code == 0x222410:
            owner = ' ' + b[12:28].hex(); at = 28
        p, end = path(b, at); assert b[end:] == b'\0\0'
        return 'add %#x %d%s %s' % (opts, block, owner, p)
    if code == 0x222414:
        (opts,) = struct.unpack_from('<I', b, 4)
        p, end = path(b, 8); assert end == len(b)
        return 'remove %#x %s' % (opts, p)
    if code == 0x222200:
        (sel,) = struct.unpack_from('<I', b, 4)
        if sel == 2:
            p, end = path(b, 8); assert end == len(b)
            return 'id-of %s' % p
        assert len(b) == 12
        return 'list %#x' % struct.unpack_from('<I', b, 8)
    if code == 0x222408:
        fid, cls = struct.unpack_from('<II', b, 4)
        if cls == 5:
            zero, n = struct.unpack_from('<II', b, 12); assert zero == 0 and len(b) == n + 22
            return 'get-property %d %s' % (fid, b[20:20 + n].decode('utf-16-le'))
        if cls == 6:
            assert fid == 0xFFFFFFFF
            p, end = path(b, 12); assert end == len(b)
            return 'location %s' % p
        assert len(b) == 12
        return 'query %d %d' % (fid, cls)
    if code == 0x22240c:
        fid, cls = struct.unpack_from('<II', b, 4)
        if cls == 1:
            assert len(b) == 32
            return 'set-index %d %s %d' % (fid, b[12:28].hex(), struct.unpack_from('<I', b, 28)[0])
        if cls == 3:
            assert len(b) == 16
            return 'flush %d %d' % (fid, struct.unpack_from('<I', b, 12)[0])
        if cls == 4:
            assert len(b) == 28
            return 'set-cache %d %d %d' % ((fid,) + struct.unpack_from('<QQ', b, 12))
        if cls == 5:
            two, typ, nb, no, vb, vo = struct.unpack_from('<IIHHHH', b, 12)
            assert two == 2 and no == 12 and len(b) == nb + vb + 30
            name = b[16 + no:16 + no + nb].decode('utf-16-le')
            assert b[16 + no + nb:18 + no + nb] == b'\0\0'
            assert (vo == 0) if vb == 0 else (vo == 12 + nb + 2)
            value = b[16 + vo:16 + vo + vb] if vb else b''
            return 'set-property %d %d %s %s' % (fid, typ, name, value.hex())
        if cls == 7:
            (k,) = struct.unpack_from('<I', b, 12); assert len(b) == 16 + 16 * k
            regions = [struct.unpack_from('<QQ', b, 16 + 16 * i) for i in range(k)]
            return 'regions %d %s' % (fid, ' '.join('%d+%d' % r for r in regions))
    if code == 0x222404:
        assert len(b) == 12
        return 'remove-id %d %#x' % struct.unpack_from('<II', b, 4)
    raise SystemExit('unknown code %#x' % code)

data = open(sys.argv[1], 'rb').read()
at = 0
while at < len(data):
    (n,) = struct.unpack_from('<I', data, at)
    print(describe(data[at + 4:at + 4 + n]))
    at += 4 + n
)PY";

// Sends one request after another, saves the driver's log to a file and has the Python script turn
// each message back into a line of text. The script shares no code with the client, so a layout
// mistake cannot cancel itself out on both sides.
TEST_F(FctConnected, RequestsAreReadByAReaderOfTheLayouts) {
    const std::uint32_t id = Driver().Track(u"C:\\Vms\\a.vhdx");
    FctAddResult add;
    GUID owner = SampleGuid();
    std::uint32_t a = 0, b = 0;
    FctIdList list;
    FctStandardInfo info;
    FctPropertyValue value;
    const char16_t text[] = u"Vm 1";
    // 10 bytes are the four characters of "Vm 1" plus the terminator, two bytes each; hence the
    // trailing 0000 in the expected hex.
    FctProperty property{u"VmName", 0, 10, text};
    // 0xFFFFFFFF0 is 68719476720 and needs more than 32 bits, so an offset cut to 32 bits would
    // print differently.
    FctRegion regions[] = {{4096, 512}, {0xFFFFFFFF0ull, 1}};
    // An empty reply vector tells FctSendMessage that no answer is expected.
    std::vector<std::uint8_t> none;
    std::vector<std::uint8_t> index;
    index.insert(index.end(), reinterpret_cast<const std::uint8_t*>(&owner),
                 reinterpret_cast<const std::uint8_t*>(&owner) + 16);
    for (std::uint8_t byte : {7, 0, 0, 0}) index.push_back(byte);
    // File id, class 1, then the GUID and index 7: 4 + 4 + 16 + 4 = 28 bytes, or the 32 the reader
    // requires once the code is added. The id is written as one byte and three zeros, so this
    // holds while the tracked id is below 256.
    std::vector<std::uint8_t> indexPayload = {static_cast<std::uint8_t>(id), 0, 0, 0, 1, 0, 0, 0};
    indexPayload.insert(indexPayload.end(), index.begin(), index.end());

    ASSERT_EQ(FctSetStorePath(u"D:\\Store"), S_OK);
    ASSERT_EQ(FctAddFile(u"C:\\Vms\\b.vhdx", 4096, 0x201, &add), S_OK);
    ASSERT_EQ(FctAddFileWithGuid(u"C:\\Vms\\c.vhdx", 512, 0x100, &owner, &add), S_OK);
    ASSERT_EQ(FctGetFileIdByPath(u"C:\\Vms\\a.vhdx", &a), S_OK);
    ASSERT_EQ(FctGetFileLocation(u"C:\\Vms\\a.vhdx", &a, &b), S_OK);
    ASSERT_EQ(FctListFileIds(&list), S_OK);
    ASSERT_EQ(FctQueryStandardInfo(id, false, &info), S_OK);
    // With flush set the function sends the set code with class 3 and a value of 1 instead of a
    // class 2 query, so the reader prints "flush" here.
    ASSERT_EQ(FctQueryStandardInfo(id, true, &info), S_OK);
    ASSERT_EQ(FctSetProperty(id, &property), S_OK);
    ASSERT_EQ(FctGetProperty(id, u"VmName", &value), S_OK);
    ASSERT_EQ(FctSetRegions(id, regions, 2), S_OK);
    // The port header declares no function for class 1 of the set code, so its payload is built by
    // hand and sent through the raw primitive.
    ASSERT_EQ(FctSendMessage(FCT_MSG_SET_FILE, indexPayload.data(), indexPayload.size(), none), S_OK);
    ASSERT_EQ(FctRemoveFileByPath(u"C:\\Vms\\b.vhdx", 0x201), S_OK);

    // The process id keeps test processes that run side by side out of each other's directory.
    const std::string dir = ::testing::TempDir() + "fct_layouts_" + std::to_string(::getpid());
    korvo::test::RunTool("mkdir -p '" + dir + "'");
    // The unnamed stream is destroyed at the end of the statement, which writes out and closes the
    // script before Python opens it.
    std::ofstream(dir + "/reader.py") << kPythonReader;
    {
        // The enclosing block closes the log before the reader runs; otherwise buffered bytes
        // could still be missing from the file.
        std::ofstream log(dir + "/log.bin", std::ios::binary);
        // Messages have no end marker, so each gets a 4-byte length in front: a 12-byte listing
        // request is preceded by 0c 00 00 00.
        for (const auto& m : Driver().Log()) log << U32(static_cast<std::uint32_t>(m.message.size())) << m.message;
    }
    const std::string out = korvo::test::RunTool("python3 '" + dir + "/reader.py' '" + dir + "/log.bin'");
    korvo::test::RunTool("rm -rf '" + dir + "'");
    // The memory order of SampleGuid, with the first three fields byte-swapped and the last eight
    // bytes unchanged.
    const std::string ownerHex = "78563412bc9af0de123456789abcdef0";
    const std::string n = std::to_string(id);
    // The whole output is compared, so a missing, extra or reordered message fails too. "info 0"
    // is the version query that adding with a GUID sends first, and 0x900 is the caller's 0x100
    // with the GUID flag 0x800.
    EXPECT_EQ(out,
              "set-store 1 D:\\Store\n"
              "add 0x201 4096 C:\\Vms\\b.vhdx\n"
              "info 0\n"
              "add 0x900 512 " +
                  ownerHex +
                  " C:\\Vms\\c.vhdx\n"
                  "id-of C:\\Vms\\a.vhdx\n"
                  "location C:\\Vms\\a.vhdx\n"
                  "list 0xfffc0400\n"
                  "query " +
                  n +
                  " 2\n"
                  "flush " +
                  n +
                  " 1\n"
                  "set-property " +
                  n +
                  " 0 VmName 56006d00200031000000\n"
                  "get-property " +
                  n +
                  " VmName\n"
                  "regions " +
                  n +
                  " 4096+512 68719476720+1\n"
                  "set-index " +
                  n + " " + ownerHex +
                  " 7\n"
                  "remove 0x201 C:\\Vms\\b.vhdx\n");
}

}  // namespace
