#include "KorvoViDuzavivededSvc/ChangeTracking/RegistryDb/ctp_registry_db.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/guid.h"
#include "tests/support/test_support.h"

namespace {

using impl::ctp::ctpdb::CCtpRegistryDb;

class CtpRegistryDb : public ::testing::Test {
protected:
    // The database's keys as .reg text, read by the registry tool.
    std::string Exported() {
        std::string out;
        const int rc = korvo::test::RunCommand(std::string(KORVO_BUILD_DIR) +
                                                   "/tools/regtool/korvo_regtool export "
                                                   "'HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded'",
                                               out);
        return rc == 0 ? out : "(no keys)";
    }

    korvo::test::ScopedHostRoot root_;
};

TEST_F(CtpRegistryDb, EntriesAreMadeOncePerPathWhateverItsCase) {
    auto db = CCtpRegistryDb::Instance();
    EXPECT_EQ(CCtpRegistryDb::Instance(), db);
    const std::string empty = Exported();
    EXPECT_NE(empty.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded\\CTPDB]"), std::string::npos)
        << empty;
    EXPECT_NE(empty.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded\\CTPDB\\Index]"),
              std::string::npos);

    auto entry = db->CreateEntry(u"C:\\ClusterStorage\\Volume1\\a.vhdx");
    ASSERT_TRUE(entry);
    const std::string id = util::GuidToString(entry->id);
    EXPECT_TRUE(std::regex_match(id, std::regex("\\{[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\\}"))) << id;
    const std::string once = Exported();
    EXPECT_NE(once.find("\"C:\\\\ClusterStorage\\\\Volume1\\\\a.vhdx\"=\"" + id + "\""), std::string::npos) << once;
    EXPECT_NE(once.find("\\CTPDB\\" + id + "]"), std::string::npos) << once;

    auto again = db->CreateEntry(u"C:\\CLUSTERSTORAGE\\VOLUME1\\A.VHDX");
    EXPECT_EQ(util::GuidToString(again->id), id);
    EXPECT_EQ(Exported(), once) << "nothing written";
    EXPECT_EQ(db->ListFiles(), std::vector<std::u16string>{u"C:\\ClusterStorage\\Volume1\\a.vhdx"});
}

TEST_F(CtpRegistryDb, LookupsOfAbsentPathsTouchAndLogNothing) {
    logging::scoped_log_capture_t capture;
    auto db = CCtpRegistryDb::Instance();
    const std::string before = Exported();
    EXPECT_FALSE(db->FindEntry(u"C:\\none.vhdx"));
    db->RemoveEntry(u"C:\\none.vhdx");
    EXPECT_EQ(Exported(), before);
    EXPECT_EQ(capture.text(), "");
}

TEST_F(CtpRegistryDb, RemovingAnEntryRemovesItsValueAndKey) {
    auto db = CCtpRegistryDb::Instance();
    const std::u16string paths[] = {u"C:\\ClusterStorage\\Volume1\\a.vhdx",
                                    u"C:\\ClusterStorage\\\u00c9t\u00e9\\\u65e5.vhdx"};
    for (const auto& path : paths) {
        auto entry = db->CreateEntry(path);
        entry->key->set_wstring(u"VmName", u"vm");
        db->RemoveEntry(path);
        EXPECT_FALSE(db->FindEntry(path));
        const std::string left = Exported();
        EXPECT_EQ(left.find(util::GuidToString(entry->id)), std::string::npos) << left;
        EXPECT_EQ(left.find("vhdx"), std::string::npos) << left;
    }
    EXPECT_TRUE(db->ListFiles().empty());
}

TEST_F(CtpRegistryDb, WipeRemovesTheKeysAndIsSilentWithoutThem) {
    logging::scoped_log_capture_t capture;
    impl::ctp::ctpdb::WipeRegistryDb();
    EXPECT_EQ(capture.text(), "");
    CCtpRegistryDb::Instance()->CreateEntry(u"C:\\a.vhdx");
    impl::ctp::ctpdb::WipeRegistryDb();
    EXPECT_EQ(Exported().find("CTPDB"), std::string::npos);
}

TEST_F(CtpRegistryDb, AnIndexValueThatIsNoGuidFailsTheLookup) {
    auto db = CCtpRegistryDb::Instance();
    auto index = win::win_reg_key_t::open_hklm(impl::ctp::ctpdb::GetIndexKeyPath(), KEY_ALL_ACCESS);
    index->set_wstring(u"C:\\bad.vhdx", u"nonsense");
    const std::string what = korvo::test::WhatOf([&] { db->FindEntry(u"c:\\BAD.vhdx"); });
    EXPECT_NE(what.find("Failed to convert string [nonsense] to UUID."), std::string::npos) << what;
    EXPECT_NE(what.find("--tr:Failed to find registry entry for file 'c:\\BAD.vhdx'."), std::string::npos) << what;
}

KORVO_TEST_CHILD(wipe_registry_db) {
    impl::ctp::ctpdb::WipeRegistryDb();
    return 0;
}

TEST_F(CtpRegistryDb, TheProcessesDatabaseOutlivesWipesAndHostRoots) {
    auto db = CCtpRegistryDb::Instance();
    db->CreateEntry(u"C:\\ClusterStorage\\a.vhdx");
    const struct {
        const char* what;
        std::function<void()> wipe;
    } cases[] = {
        {"wiped by another process", [] { ASSERT_EQ(korvo::test::ChildProcess("wipe_registry_db").Wait(), 0); }},
        {"wiped by this process", [] { impl::ctp::ctpdb::WipeRegistryDb(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.wipe();
        EXPECT_TRUE(db->ListFiles().empty());
        db->CreateEntry(u"C:\\ClusterStorage\\b.vhdx");
        EXPECT_EQ(db->ListFiles(), std::vector<std::u16string>{u"C:\\ClusterStorage\\b.vhdx"});
        EXPECT_NE(Exported().find("\"C:\\\\ClusterStorage\\\\b.vhdx\"=\"{"), std::string::npos) << Exported();
        EXPECT_TRUE(db->FindEntry(u"C:\\ClusterStorage\\B.VHDX"));
        db->RemoveEntry(u"C:\\ClusterStorage\\b.vhdx");
        EXPECT_EQ(Exported().find("b.vhdx"), std::string::npos);
    }
    // The next test of the process runs on a host root of its own: so does the database.
    korvo::test::ScopedHostRoot next;
    EXPECT_TRUE(db->ListFiles().empty());
    db->CreateEntry(u"C:\\ClusterStorage\\c.vhdx");
    EXPECT_NE(Exported().find("c.vhdx"), std::string::npos);
}

}  // namespace
