#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/xml/xml_holder.h"
#include "HostSim/testing/hostsim_fixture.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_port.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Install/ctp_install_test_util.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Operations/ctp_cleanup.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Operations/ctp_file_ops.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Operations/ctp_store_ops.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/RegistryDb/ctp_registry_db.h"
#include "Pal/services/service_control.h"
#include "Pal/time/systime.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace impl::ctp;
using hostsim::fct::Location;

constexpr char16_t kPlain[] = u"C:\\Vms\\a.vhdx";
constexpr char16_t kCluster[] = u"C:\\ClusterStorage\\Volume1\\b.vhdx";
constexpr char16_t kOffline[] = u"C:\\Vms\\off.vhdx";

owner_ptr Owner(const std::string& name, const std::string& vmId = "12345678-9abc-def0-1234-56789abcdef0") {
    auto doc = xml::ParseDocument("<Owner VmName=\"" + name + "\" VmId=\"" + vmId +
                                  "\" VmHostId=\"{00000000-0000-0000-0000-0000000000aa}\" "
                                  "BackupServerId=\"{00000000-0000-0000-0000-0000000000bb}\" FileType=\"3\"/>");
    return CCtpFileOwnerInfo::ReadXml(xml::xml_holder_t(doc, doc->RootElement()));
}

GUID VmGuid() {
    GUID g{};
    util::StringToGuid(u"12345678-9abc-def0-1234-56789abcdef0", g);
    return g;
}

std::string WhatOf(const std::function<void()>& f) { return korvo::test::WhatOf(f); }

KORVO_TEST_CHILD(install_mode) {
    impl::ctp::install::SetPackageFolderForTest(u"C:\\Package");
    impl::ctp::RunInstallMode(args.at(0) == "uninstall");
    return 0;
}

class CtpOperations : public hostsim::testing::HostSimTest {
protected:
    void SetUp() override {
        HostSimTest::SetUp();
        ctp::testing::SetUpInstall();
        impl::context::CCtpCleanupTask::SetDisposeWaitForTest(50);
        Sim().Driver().SetLocation(kCluster, Location{2, 1});
        CtpPrepareForJob(CtpLock());
        Sim().Driver().ClearLogs();
    }
    void TearDown() override {
        CtpCleanupTaskRegistry::Instance().Remove(CtpCleanupTaskKey);
        FctCloseSessionPort();
        FctDisconnect();
        ctp::testing::TearDownInstall();
        HostSimTest::TearDown();
    }
    hostsim::fct::Driver& Driver() { return Sim().Driver(); }
    bool Sent(std::uint32_t code) {
        for (const auto& m : Driver().Log())
            if (m.code == code) return true;
        return false;
    }
};

TEST_F(CtpOperations, JobPreparationMakesTheStoreTheDriverNames) {
    EXPECT_EQ(Driver().StorePath(), u"C:\\ProgramData\\Korvo\\CtpStore");
    EXPECT_TRUE(fs::is_directory(ctp::testing::UnderC("ProgramData/Korvo/CtpStore")));
    EXPECT_EQ(pal::services::PeekRunState(u"KorvoFCT"), SERVICE_RUNNING);

    Driver().SetStorePath(u"D:\\Ctp\\Store");
    fs::create_directories(pal::hostroot::Drive('D'));
    logging::scoped_log_capture_t capture;
    CtpPrepareForJob(CtpLock());
    EXPECT_TRUE(fs::is_directory(pal::hostroot::Drive('D') + "/Ctp/Store"));
    EXPECT_NE(capture.text().find("Change tracking store 'D:\\Ctp\\Store' was not found : re-creating root folder."),
              std::string::npos);
    EXPECT_FALSE(Sent(FCT_MSG_SET_INFO)) << "the driver keeps its store";
    EXPECT_EQ(Driver().StorePath(), u"D:\\Ctp\\Store");
}

TEST_F(CtpOperations, OwnersLiveInTheDriverOrOnClusterDisksInTheRegistry) {
    auto plain = CtpAddFile(CtpLock(), kPlain, 4096, 0, Owner("vm 1"));
    EXPECT_TRUE(plain.IsOnline);
    auto file = Driver().FindFile(kPlain);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->properties.size(), 5u);
    EXPECT_EQ(GetOwnerFromDriver(plain.FileId)->VmName, u"vm 1");

    logging::scoped_log_capture_t capture;
    EXPECT_TRUE(CtpAddFile(CtpLock(), kCluster, 4096, 0x800, Owner("vm 2")).IsOnline);
    EXPECT_NE(capture.text().find("File 'C:\\ClusterStorage\\Volume1\\b.vhdx' is located on cluster disk."),
              std::string::npos);
    EXPECT_TRUE(Driver().FindFile(kCluster)->properties.empty());
    EXPECT_EQ(GetOwnerFromRegistry(kCluster)->VmName, u"vm 2");
    EXPECT_EQ(util::GuidToString(*reinterpret_cast<const GUID*>(Driver().FindFile(kCluster)->owner.data())),
              util::GuidToString(VmGuid()))
        << "0x800 sends the owner's VmId";

    auto vms = CtpEnumTrackedVms(CtpLock());
    ASSERT_EQ(vms->Vms().size(), 1u) << "one VM, same id and host";
    EXPECT_EQ(vms->Vms()[0]->Paths, (std::vector<std::u16string>{kPlain, kCluster}));
    EXPECT_NE(WhatOf([] { GetOwnerFromRegistry(kPlain); }).find("Cannot find CTP owner for file"), std::string::npos);
}

TEST_F(CtpOperations, AnOfflineAddStoresNoOwnerUntilAFlushWithAnId) {
    Driver().SetOfflineOnAdd(kOffline);
    auto added = CtpAddFile(CtpLock(), kOffline, 4096, 0, Owner("vm 1"));
    EXPECT_FALSE(added.IsOnline);
    EXPECT_EQ(added.FileId, FCT_OFFLINE_ID);
    EXPECT_FALSE(Sent(FCT_MSG_SET_FILE)) << "no properties under the offline id";

    const std::uint32_t id = Driver().Track(kPlain);
    auto info = CtpFlushChanges(CtpLock(), id, Owner("vm 9"), kPlain);
    EXPECT_TRUE(info.IsOnline);
    EXPECT_EQ(info.FileName, kPlain);
    EXPECT_EQ(GetOwnerFromDriver(id)->VmName, u"vm 9");
}

TEST_F(CtpOperations, TrackingInformationOfUntrackedOfflineAndOnlineFiles) {
    const std::uint32_t online = Driver().Track(kPlain);
    Driver().Track(kOffline, true);
    Driver().Track(u"C:\\Vms\\down.vhdx");
    Driver().SetLocation(u"C:\\Vms\\down.vhdx", Location{1, 0});
    struct Case {
        std::u16string path;
        bool tracked, isOnline, initialized;
    };
    const Case cases[] = {
        {u"C:\\Vms\\none.vhdx", false, false, false},
        {kOffline, true, false, false},
        {u"C:\\Vms\\down.vhdx", true, false, true},
        {kPlain, true, true, true},
    };
    for (const auto& c : cases) {
        std::uint32_t id = 7;
        CtpFileTrackingInfo info;
        EXPECT_EQ(CtpFindFileTrackingInfo(CtpLock(), c.path, id, info), c.tracked);
        EXPECT_EQ(info.IsOnline, c.isOnline);
        EXPECT_EQ(info.IsInitialized, c.initialized);
    }
    std::uint32_t id = 0;
    CtpFileTrackingInfo info;
    ASSERT_TRUE(CtpFindFileTrackingInfo(CtpLock(), kPlain, id, info));
    EXPECT_EQ(id, online);
    EXPECT_EQ(info.FileName, kPlain);
}

TEST_F(CtpOperations, RemovalsByPath) {
    logging::scoped_log_capture_t capture;
    CtpRemoveFileEx(CtpLock(), u"C:\\Vms\\none.vhdx", 0);
    EXPECT_NE(capture.text().find("File 'C:\\Vms\\none.vhdx' was not found on the list of CTP tracked items."),
              std::string::npos);
    CtpAddFile(CtpLock(), kCluster, 4096, 0, Owner("vm 2"));
    ASSERT_TRUE(ctpdb::CCtpRegistryDb::Instance()->FindEntry(kCluster));
    CtpRemoveFileEx(CtpLock(), kCluster, 0);
    EXPECT_FALSE(Driver().FindFile(kCluster));
    EXPECT_FALSE(ctpdb::CCtpRegistryDb::Instance()->FindEntry(kCluster));
}

TEST_F(CtpOperations, RegionsReachTheDriverInBatches) {
    const std::uint32_t id = Driver().Track(kPlain);
    CCtpFileRange regions(8000);
    for (std::size_t i = 0; i < 8000; ++i) regions.SetRegion(i, 4096 * i, 4096 * i + 512);
    CtpUpdateFileOffset(CtpLock(), kPlain, regions);
    auto log = Driver().RegionLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].fileId, id);
    EXPECT_EQ(log[0].regions.size(), 4000u);
    EXPECT_EQ(log[1].regions.size(), 4000u);
    EXPECT_EQ(log[1].regions.back().offset, 4096u * 7999);
    EXPECT_EQ(log[1].regions.back().length, 512u);

    Driver().Track(kOffline, true);
    EXPECT_EQ(WhatOf([&] { CtpUpdateFileOffset(CtpLock(), kOffline, regions); }),
              "CBT for file 'C:\\Vms\\off.vhdx' is not initialized.");
    CtpUpdateFileOffset(CtpLock(), kPlain, CCtpFileRange(0));
    EXPECT_EQ(Driver().RegionLog().size(), 2u) << "an empty list sends nothing";
}

TEST_F(CtpOperations, NotesAndVmFolders) {
    EXPECT_EQ(VmFolderName(VmGuid()), u"{12345678-9abc-def0-123456789abcdef0}");
    const std::string folder = ctp::testing::UnderC("ProgramData/Korvo/CtpStore/{12345678-9abc-def0-123456789abcdef0}");
    CtpSetVmNotes(CtpLock(), VmGuid(), u"a\nb");
    EXPECT_EQ(korvo::test::RunTool("xxd -p '" + folder + "/notes.txt'"), "fffe61000d000a006200\n");
    CtpSetVmNotes(CtpLock(), VmGuid(), u"");
    EXPECT_EQ(korvo::test::RunTool("xxd -p '" + folder + "/notes.txt'"), "fffe\n");
    CtpClearVmNotes(CtpLock(), VmGuid());
    EXPECT_FALSE(fs::exists(folder + "/notes.txt"));
    const std::string again = WhatOf([] { CtpClearVmNotes(CtpLock(), VmGuid()); });
    EXPECT_NE(again.find("Failed to delete file: ["), std::string::npos) << again;
    CtpSetVmNotes(CtpLock(), VmGuid(), u"x");
    CtpRemoveVmFolder(CtpLock(), VmGuid());
    EXPECT_FALSE(fs::exists(folder));
}

// Notes of one repeated letter, long enough that writing them takes a while.
std::u16string LongNotes(char16_t letter) { return std::u16string(1024 * 1024, letter); }

// args: marker file. Saves the notes "a..." and "b..." in turn until killed;
// the marker appears once both were saved.
KORVO_TEST_CHILD(notes_until_killed) {
    CtpPrepareForJob(CtpLock());  // this process's connection to the driver
    for (int i = 0;; ++i) {
        CtpSetVmNotes(CtpLock(), VmGuid(), LongNotes(i % 2 ? u'b' : u'a'));
        if (i == 1) std::ofstream(args.at(0)) << "saved";
    }
}

TEST_F(CtpOperations, AKillWhileSavingNotesLeavesTheOldOrTheNewNotesWhole) {
    const std::string notes = ctp::testing::UnderC(
        "ProgramData/Korvo/CtpStore/{12345678-9abc-def0-123456789abcdef0}/notes.txt");
    auto bytesOf = [](char16_t letter) {
        std::string bytes = "\xFF\xFE";
        for (char16_t c : LongNotes(letter)) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
        return bytes;
    };
    const std::string a = bytesOf(u'a'), b = bytesOf(u'b');
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause(0, 2000);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string done = ctp::testing::UnderC("notes-saved-" + std::to_string(round));
        korvo::test::ChildProcess child("notes_until_killed", {done});
        ASSERT_TRUE(korvo::test::WaitForFile(done));
        // The kill comes at a random moment, or at once when the notes are
        // seen other than whole: a writer that empties them first is caught.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause(random));
        std::error_code ec;
        while (std::chrono::steady_clock::now() < until && fs::file_size(notes, ec) == a.size() && !ec) {
        }
        child.Kill();
        child.Wait();
        const std::string now = korvo::test::ReadText(notes);
        EXPECT_TRUE(now == a || now == b) << now.size() << " bytes";
    }
    // The file written before the rename goes when the notes are saved again.
    CtpSetVmNotes(CtpLock(), VmGuid(), u"x");
    EXPECT_FALSE(fs::exists(notes + ".new"));
}

TEST_F(CtpOperations, TheDriverVersionIsHandedOnUnchanged) {
    Driver().SetVersion(1, 0, 6, 7);
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(CtpGetDriverVersion(CtpLock()), 0x00070006u);
    EXPECT_NE(capture.text().find("Driver version: '7'."), std::string::npos);
}

TEST_F(CtpOperations, CleanupRemovesEveryFileAndReportsItsState) {
    auto state = CtpGetCleanupState(CtpLock());
    EXPECT_TRUE(state.Completed);
    EXPECT_TRUE(state.Success);
    CtpAddFile(CtpLock(), kPlain, 4096, 0, Owner("vm 1"));
    CtpAddFile(CtpLock(), kCluster, 4096, 0, Owner("vm 2"));
    ctpdb::CCtpRegistryDb::Instance()->CreateEntry(u"C:\\ClusterStorage\\Volume1\\unknown.vhdx");
    Driver().AddRule(hostsim::fct::DelayRule(FCT_MSG_LIST, 100, 1));
    CtpStartCleanup(CtpLock());
    EXPECT_FALSE(CtpGetCleanupState(CtpLock()).Completed) << "right after the start";
    for (int i = 0; i < 500 && !CtpGetCleanupState(CtpLock()).Completed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = CtpGetCleanupState(CtpLock());
    EXPECT_TRUE(state.Completed);
    EXPECT_TRUE(state.Success) << util::WideToUtf8(state.ErrorDescription);
    EXPECT_TRUE(Driver().Files().empty());
    EXPECT_TRUE(ctpdb::CCtpRegistryDb::Instance()->ListFiles().empty());
}

TEST_F(CtpOperations, ASecondStartAbortsTheFirst) {
    Driver().Track(kPlain);
    // The second run's list is slow too, so it has removed nothing yet when the first run is looked at.
    Driver().AddRule(hostsim::fct::DelayRule(FCT_MSG_LIST, 300, 2));
    logging::scoped_log_capture_t capture;
    CtpStartCleanup(CtpLock());
    while (Driver().Log().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CtpStartCleanup(CtpLock());  // disposes the first task: the registry held its last reference
    const std::string text = capture.text();
    EXPECT_NE(text.find("Cleanup task aborted manually."), std::string::npos);
    EXPECT_NE(text.find("Forcing ctp cleanup task to stop. Task started at '"), std::string::npos);
    EXPECT_NE(text.find("Cleanup task was disposed."), std::string::npos);
    EXPECT_TRUE(Driver().FindFile(kPlain)) << "the aborted run removed nothing";
    for (int i = 0; i < 500 && !CtpGetCleanupState(CtpLock()).Completed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(CtpGetCleanupState(CtpLock()).Success) << "the second run went through";
    EXPECT_FALSE(Driver().FindFile(kPlain));
}

TEST_F(CtpOperations, AnUnreadableIdListFailsTheRun) {
    SYSTEMTIME at{};
    at.wYear = 2026;
    at.wMonth = 12;
    at.wDay = 18;
    at.wHour = 14;
    at.wMinute = 5;
    at.wSecond = 9;
    pal::time::PinLocalClock(at);
    Driver().AddRule(hostsim::fct::FailRule(FCT_MSG_LIST, E_ACCESSDENIED));
    ctpdb::CCtpRegistryDb::Instance()->CreateEntry(kCluster);
    logging::scoped_log_capture_t capture;
    CtpStartCleanup(CtpLock());
    for (int i = 0; i < 500 && !CtpGetCleanupState(CtpLock()).Completed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pal::time::PinLocalClock(std::nullopt);
    auto state = CtpGetCleanupState(CtpLock());
    EXPECT_TRUE(state.Completed);
    EXPECT_FALSE(state.Success);
    EXPECT_NE(util::WideToUtf8(state.ErrorDescription).find("Failed to get files to the change tracking store."),
              std::string::npos);
    EXPECT_NE(capture.text().find("Starting cleanup task thread ('02:05:09 PM')."), std::string::npos);
    EXPECT_NE(capture.text().find("Cleanup task failed. Start time: '02:05:09 PM'."), std::string::npos);
    EXPECT_FALSE(ctpdb::CCtpRegistryDb::Instance()->ListFiles().empty()) << "no registry file touched";
}

TEST_F(CtpOperations, CleanupBesideAJobPreparationThatReconnects) {
    for (int i = 0; i < 40; ++i)
        Driver().Track(u"C:\\Vms\\" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                       std::u16string(1, static_cast<char16_t>(u'0' + i / 26)) + u".vhdx");
    Driver().AddRule(hostsim::fct::DelayRule(FCT_MSG_QUERY_FILE, 2));
    CtpStartCleanup(CtpLock());
    // Once the run is past the id list, reconnect under it again and again.
    auto removing = [&] {
        for (const auto& m : Driver().Log())
            if (m.code == FCT_MSG_QUERY_FILE) return true;
        return false;
    };
    while (!removing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 5; ++i) CtpPrepareForJob(CtpLock());
    for (int i = 0; i < 1000 && !CtpGetCleanupState(CtpLock()).Completed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto state = CtpGetCleanupState(CtpLock());
    EXPECT_TRUE(state.Completed);
    EXPECT_TRUE(state.Success) << util::WideToUtf8(state.ErrorDescription);
    EXPECT_EQ(Driver().Files().size(), 0u) << "every file was removed, on whichever port";
}

TEST_F(CtpOperations, ACleanupThatLeavesFilesTrackedFailsNamingThem) {
    for (const char16_t* path : {u"C:\\Vms\\a.vhdx", u"C:\\Vms\\b.vhdx", u"C:\\Vms\\c.vhdx"}) Driver().Track(path);
    // Listed but not tracked: the driver's refusal of it leaves nothing behind.
    ctpdb::CCtpRegistryDb::Instance()->CreateEntry(kCluster);
    auto refuse = hostsim::fct::FailRule(FCT_MSG_REMOVE_BY_ID, E_ACCESSDENIED);
    refuse.times = 2;
    Driver().AddRule(refuse);
    logging::scoped_log_capture_t capture;
    CtpStartCleanup(CtpLock());
    for (int i = 0; i < 1000 && !CtpGetCleanupState(CtpLock()).Completed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto state = CtpGetCleanupState(CtpLock());
    EXPECT_TRUE(state.Completed);
    EXPECT_FALSE(state.Success);
    EXPECT_EQ(util::WideToUtf8(state.ErrorDescription),
              "Cleanup task could not remove 2 file(s) from change tracking: 'C:\\Vms\\a.vhdx', 'C:\\Vms\\b.vhdx'.");
    EXPECT_EQ(Driver().Files().size(), 2u);
    EXPECT_TRUE(ctpdb::CCtpRegistryDb::Instance()->ListFiles().empty());
    EXPECT_NE(capture.text().find("Cleanup task failed. Start time: '"), std::string::npos);
}

TEST_F(CtpOperations, InstallModesInAnotherProcess) {
    ctpdb::CCtpRegistryDb::Instance()->CreateEntry(kCluster);
    EXPECT_EQ(korvo::test::ChildProcess("install_mode", {"uninstall"}).Wait(), 0);
    EXPECT_EQ(pal::services::PeekRunState(u"KorvoFCT"), std::nullopt);
    EXPECT_FALSE(fs::exists(ctp::testing::UnderC("Windows/System32/drivers/KorvoFCT.sys")));
    EXPECT_EQ(korvo::test::ChildProcess("install_mode", {"install"}).Wait(), 0);
    EXPECT_EQ(pal::services::PeekRunState(u"KorvoFCT"), SERVICE_STOPPED);
    EXPECT_TRUE(fs::exists(ctp::testing::UnderC("Windows/System32/drivers/KorvoFCT.sys")));
    auto root = win::win_reg_key_t::try_open_hklm(ctpdb::GetRootKeyPath(), KEY_READ);
    EXPECT_FALSE(root) << "CTPDB wiped";

    // This process, the service beside the install, goes on tracking files on cluster disks.
    CtpPrepareForJob(CtpLock());
    EXPECT_TRUE(CtpAddFile(CtpLock(), kCluster, 4096, 0x800, Owner("vm 2")).IsOnline);
    EXPECT_EQ(GetOwnerFromRegistry(kCluster)->VmName, u"vm 2");
}

}  // namespace
