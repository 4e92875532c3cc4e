#include "KorvoViDuzavivededSvc/ChangeTracking/Driver/ctp_driver.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Basekit/runtime/win_sys_exc.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_reply.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_test_util.h"
#include "tests/support/test_support.h"

namespace {

namespace drv = impl::ctp::driver;
using fct::testing::FctDriverTest;

// The code of the exc::win_sys_exc_t that f throws (0 when it throws none), and its text.
std::int32_t CodeOf(const std::function<void()>& f, std::string* text = nullptr) {
    try {
        f();
    } catch (const exc::win_sys_exc_t& e) {
        if (text) *text = e.what();
        return e.code();
    }
    return 0;
}

TEST_F(FctDriverTest, EveryExchangeFailsWithEHandleBeforeConnecting) {
    const std::vector<std::pair<const char*, std::function<void()>>> ops = {
        {"version", [] { drv::GetVersion(); }},
        {"get property", [] { drv::GetCustomProperty(1, u"VmId"); }},
        {"set property", [] { drv::SetCustomProperty(1, u"VmId", u"x"); }},
        {"get store", [] { drv::GetStorePath(); }},
        {"set store", [] { drv::SetStorePath(u"C:\\Store"); }},
        {"remove by id", [] { drv::RemoveFileById(1, 0); }},
        {"file id", [] { drv::GetFileId(u"C:\\a.vhdx"); }},
        {"file name", [] { drv::GetFileName(1); }},
        {"get index", [] { drv::GetFileIndex(1); }},
        {"set index", [] { drv::SetFileIndex(1, {}); }},
        {"standard info", [] { drv::GetStandardInfo(1); }},
        {"store files", [] { drv::GetStoreFiles(); }},
        {"set cache", [] { drv::SetCacheConfig(1, {}); }},
        {"get cache", [] { drv::GetCacheConfig(1); }},
        {"cluster disk", [] { drv::IsOnClusterDisk(u"C:\\a.vhdx"); }},
        {"online", [] { drv::IsOnline(u"C:\\a.vhdx"); }},
    };
    for (const auto& [name, op] : ops) EXPECT_EQ(CodeOf(op), E_HANDLE) << name;
    EXPECT_EQ(drv::GetDefaultStorePath(), u"C:\\ProgramData\\Korvo\\CtpStore");
    drv::Disconnect();
    EXPECT_TRUE(Driver().Log().empty());
}

TEST(CtpDriverOptions, OnlyTheFirstFlagOfTheDisplayOrderIsNamed) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x801, "FCTAddFileOptStoreWithGuid"},
        {0x401, "FCTAddFileOptCluster"},
        {0x300, "FCTAddFileOptStoreWithFile"},
        {0x500, "FCTAddFileOptCtUser"},
        {0x400, "FCTAddFileOptStoreWithFileNoHost"},
        {0x2, "2"},
        {0, "0"},
        {0xFFFFF0F0u, "-3856"},
    };
    for (const auto& [options, text] : cases) EXPECT_EQ(drv::AddFileOptionsToString(options), text) << options;
}

TEST(CtpDriverReplies, ACacheAnswerOfOtherThanTwentyBytesIsUnexpected) {
    std::vector<std::uint8_t> reply(28, 0);
    reply[0] = 4;
    std::uint64_t flat = 0, indirect = 0;
    EXPECT_EQ(fct::ReadCacheConfig(reply, &flat, &indirect), E_UNEXPECTED);
    reply.resize(20);
    reply[4] = 9;
    EXPECT_EQ(fct::ReadCacheConfig(reply, &flat, &indirect), S_OK);
    EXPECT_EQ(flat, 9u);
}

class CtpDriverConnected : public FctDriverTest {
protected:
    void SetUp() override {
        FctDriverTest::SetUp();
        ASSERT_EQ(FctConnect(), S_OK);
        id_ = Driver().Track(u"C:\\Vms\\a.vhdx");
    }
    std::uint32_t id_ = 0;
};

TEST_F(CtpDriverConnected, PropertiesTravelAsTextsWithTheirNul) {
    drv::SetCustomProperty(id_, u"VmName", u"");
    auto file = Driver().FindFile(id_);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->properties.at(u"VmName").value, std::string(2, '\0'));
    EXPECT_EQ(drv::GetCustomProperty(id_, u"VmName"), u"");
    drv::SetCustomProperty(id_, u"VmName", u"Vm \u00e9");
    EXPECT_EQ(drv::GetCustomProperty(id_, u"VmName"), u"Vm \u00e9");

    std::string text;
    EXPECT_EQ(CodeOf([&] { drv::SetCustomProperty(id_, u"VmName", std::u16string(32767, u'v')); }, &text),
              E_INVALIDARG);
    EXPECT_NE(text.find("\nFailed to set custom property VmName to the change tracking file."), std::string::npos)
        << text;
    drv::SetCustomProperty(id_, u"VmName", std::u16string(32766, u'v'));
    EXPECT_EQ(CodeOf([&] { drv::GetCustomProperty(id_, u"VmHostId"); }, &text), static_cast<std::int32_t>(0x80070490));
    EXPECT_NE(text.find("\nFailed to get custom property VmHostId for the change tracking file."), std::string::npos)
        << text;
}

TEST_F(CtpDriverConnected, ExchangesGiveTheSystemsTypes) {
    Driver().SetVersion(1, 0, 6, 9);
    EXPECT_EQ(drv::GetVersion(), 0x00090006u);
    EXPECT_EQ(drv::GetFileName(id_), u"C:\\Vms\\a.vhdx") << "reported as \\Device\\HarddiskVolume2\\Vms\\a.vhdx";
    EXPECT_EQ(drv::GetFileId(u"c:\\vms\\a.VHDX"), id_);

    drv::FileIndex index;
    index.GenerationId = GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    index.CurrentIndex = 513;
    drv::SetFileIndex(id_, index);
    const auto read = drv::GetFileIndex(id_);
    EXPECT_EQ(read.CurrentIndex, 513);
    EXPECT_EQ(read.GenerationId.Data1, 1u);

    drv::SetCacheConfig(id_, {1ull << 40, 7});
    const auto cache = drv::GetCacheConfig(id_);
    EXPECT_EQ(cache.MaxFlatSize, 1ull << 40);
    EXPECT_EQ(cache.MaxIndirectSize, 7u);

    const auto info = drv::GetStandardInfo(id_);
    EXPECT_EQ(info.FileName, u"C:\\Vms\\a.vhdx");
    EXPECT_EQ(info.CurrentIndex, 513);
    EXPECT_FALSE(info.IsOnline);

    Driver().Track(u"C:\\Vms\\b.vhdx");
    auto files = drv::GetStoreFiles();
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0], id_);

    Driver().SetLocation(u"C:\\ClusterStorage\\Volume1\\c.vhdx", {2, 0});
    EXPECT_TRUE(drv::IsOnClusterDisk(u"C:\\ClusterStorage\\Volume1\\c.vhdx"));
    EXPECT_FALSE(drv::IsOnline(u"C:\\ClusterStorage\\Volume1\\c.vhdx"));
    EXPECT_FALSE(drv::IsOnClusterDisk(u"C:\\Vms\\a.vhdx"));
    EXPECT_TRUE(drv::IsOnline(u"C:\\Vms\\a.vhdx"));

    drv::SetStorePath(u"D:\\Store");
    EXPECT_EQ(drv::GetStorePath(), u"D:\\Store");
    drv::RemoveFileById(id_, 0);
    EXPECT_FALSE(Driver().FindFile(id_));
}

TEST_F(CtpDriverConnected, FailuresCarryTheirTextAndTheExchangesCode) {
    struct Case {
        const char* name;
        hostsim::fct::Rule rule;
        std::function<void()> op;
        std::int32_t code;
        std::string text;
    };
    const Case cases[] = {
        {"cache of 12 bytes", hostsim::fct::SizeRule(FCT_MSG_QUERY_FILE, 12), [&] { drv::GetCacheConfig(id_); },
         E_UNEXPECTED,
         "Failed to obtain configuration of the CTP cache for the file with CTP ID " + std::to_string(id_) + "."},
        {"name echo", hostsim::fct::EchoRule(FCT_MSG_QUERY_FILE, 1), [&] { drv::GetFileName(id_); }, E_UNEXPECTED,
         "Failed to resolved CTP ID [" + std::to_string(id_) + "] to file path."},
        {"index echo", hostsim::fct::EchoRule(FCT_MSG_QUERY_FILE, 0), [&] { drv::GetFileIndex(id_); }, E_UNEXPECTED,
         "Failed to get file index by id"},
        {"version of 6 bytes", hostsim::fct::SizeRule(FCT_MSG_GET_INFO, 6), [] { drv::GetVersion(); }, E_FAIL,
         "Failed to obtain version of the CTP ( change tracking provider ) driver."},
        {"unknown id", hostsim::fct::Rule(), [] { drv::RemoveFileById(999, 0); }, static_cast<std::int32_t>(0x80070002),
         "Failed to remove file from the list of tracked files. CTP ID of the file: 999."},
        {"unknown path", hostsim::fct::Rule(), [] { drv::GetFileId(u"C:\\none.vhdx"); },
         static_cast<std::int32_t>(0x80070002),
         "Failed to obtain CTP ID for the file [C:\\none.vhdx] (expected if the virtual disk is being backed up for "
         "the first time)."},
        {"location refused", hostsim::fct::FailRule(FCT_MSG_QUERY_FILE, E_ACCESSDENIED),
         [] { drv::IsOnline(u"C:\\Vms\\a.vhdx"); }, E_ACCESSDENIED,
         "Failed to obtain location of file 'C:\\Vms\\a.vhdx'."},
    };
    for (const auto& c : cases) {
        Driver().ClearRules();
        if (c.rule.code) Driver().AddRule(c.rule);
        std::string text;
        EXPECT_EQ(CodeOf(c.op, &text), c.code) << c.name;
        EXPECT_NE(text.find(c.text), std::string::npos) << c.name << ": " << text;
    }
}

TEST_F(CtpDriverConnected, DisconnectClosesEveryConnection) {
    ASSERT_EQ(FctOpenSessionPort(), S_OK);
    drv::Disconnect();
    EXPECT_FALSE(FctIsConnected());
    EXPECT_EQ(FctEndSession(FCT_NO_SESSION), E_HANDLE) << "no session connection";
    EXPECT_EQ(CodeOf([] { drv::GetVersion(); }), E_HANDLE);
}

}  // namespace
