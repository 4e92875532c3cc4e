#include "KorvoViDuzavivededSvc/ChangeTracking/Procedures/ctp_procedures.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "HostSim/testing/hostsim_fixture.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_port.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Install/ctp_install_test_util.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Operations/ctp_cleanup.h"
#include "KorvoViDuzavivededSvc/dispatch/hv_dispatcher.h"
#include "KorvoViDuzavivededSvc/dispatch/procedures.h"
#include "tests/support/test_support.h"

namespace {

using Outputs = std::vector<std::pair<std::string, std::string>>;

constexpr char kOwner[] =
    "<FileOwner VmName=\"vm 1\" VmId=\"{12345678-9abc-def0-1234-56789abcdef0}\" "
    "VmHostId=\"{00000000-0000-0000-0000-0000000000aa}\" BackupServerId=\"{00000000-0000-0000-0000-0000000000bb}\" "
    "FileType=\"1\"/>";

std::string Arg(const std::string& name, const std::string& value) { return "<" + name + " value=\"" + value + "\"/>"; }

std::string Regions(std::size_t from, std::size_t count) {
    std::string text = "<Regions>";
    for (std::size_t i = from; i < from + count; ++i)
        text += "<r Min=\"" + std::to_string(4096 * i) + "\" Max=\"" + std::to_string(4096 * i + 512) + "\"/>";
    return text + "</Regions>";
}

class CtpProcedures : public hostsim::testing::HostSimTest {
protected:
    void SetUp() override {
        HostSimTest::SetUp();
        ctp::testing::SetUpInstall();
        dispatcher_ = boost::make_shared<CHvInvokeDispatcher>();
    }
    void TearDown() override {
        impl::ctp::CtpCleanupTaskRegistry::Instance().Remove(impl::ctp::CtpCleanupTaskKey);
        FctCloseSessionPort();
        FctDisconnect();
        ctp::testing::TearDownInstall();
        HostSimTest::TearDown();
    }
    // The outputs of a call, by name and value, in order.
    Outputs Call(const char16_t* name, const std::string& inputs = "") {
        wrap::CInvokeOutputArgsBuilder out;
        dispatcher_->Invoke(
            name, wrap::CInvokeInputArgs(util::Utf8ToWide("<InputArguments>" + inputs + "</InputArguments>")), out);
        Outputs outputs;
        for (TiXmlElement* e = out.root.element()->FirstChildElement(); e; e = e->NextSiblingElement())
            outputs.emplace_back(e->Value(), e->Attribute("value") ? e->Attribute("value") : "");
        return outputs;
    }
    std::string Failure(const char16_t* name, const std::string& inputs = "") {
        return korvo::test::WhatOf([&] { Call(name, inputs); });
    }
    static std::vector<std::string> Names(const Outputs& outputs) {
        std::vector<std::string> names;
        for (const auto& o : outputs) names.push_back(o.first);
        return names;
    }
    hostsim::fct::Driver& Driver() { return Sim().Driver(); }
    void Prepare() {
        Call(u"HvCtpPrepareForJob");
        Driver().ClearLogs();
    }

    boost::shared_ptr<CHvInvokeDispatcher> dispatcher_;
};

TEST_F(CtpProcedures, TheTwentyNineAreRegisteredInOrderForTheirRoleOnly) {
    const std::vector<std::u16string> expected = {u"HvCtpGetDriverVersion",
                                                  u"HvCtpGetCTStorePath",
                                                  u"HvCtpSetCTStorePath",
                                                  u"HvCtpAddFile",
                                                  u"HvCtpGetFileID",
                                                  u"HvCtpRemoveFile",
                                                  u"HvCtpGetFileName",
                                                  u"HvCtpGetFileIndex",
                                                  u"HvCtpFindFileTrackingInfo",
                                                  u"HvCtpSetFileIndex",
                                                  u"HvCtpSetVmNotes",
                                                  u"HvCtpClearVmNotes",
                                                  u"HvCtpRemoveVmFolder",
                                                  u"HvCtpGetFileStandardInfo",
                                                  u"HvCtpFlushChanges",
                                                  u"HvCtpGetFileCache",
                                                  u"HvCtpSetFileCache",
                                                  u"HvCtpEnumTrackedVms",
                                                  u"HvCtpDriverEnable",
                                                  u"HvCtpDriverDisable",
                                                  u"HvCtpPrepareForJob",
                                                  u"HvCtpGetCtpDriverState",
                                                  u"HvCtpStartCleanup",
                                                  u"HvCtpGetCleanupState",
                                                  u"HvCtpUpdateFileOffset",
                                                  u"HvCtpRemoveFileEx",
                                                  u"UpdateVhdCtkMatrixLoadBegin",
                                                  u"UpdateVhdCtkMatrixLoadPage",
                                                  u"UpdateVhdCtkMatrixLoadEnd"};
    std::vector<std::u16string> registered;
    for (const auto& p : LocalProcedures()) {
        if (p.group != EProcedureGroup::ChangeTracking) continue;
        registered.push_back(p.name);
        EXPECT_NE(p.handler, nullptr) << util::WideToUtf8(p.name);
    }
    EXPECT_EQ(registered, expected);

    SServiceRoleFlags fileSystemVss{};
    fileSystemVss.wmiProxy = fileSystemVss.latencyCollector = fileSystemVss.changeTracking = false;
    fileSystemVss.restoreSession = false;
    CHvInvokeDispatcher vss(LocalProcedures(), fileSystemVss, nullptr);
    wrap::CInvokeOutputArgsBuilder out;
    const std::string what = korvo::test::WhatOf(
        [&] { vss.Invoke(u"hvctpgetdriverversion", wrap::CInvokeInputArgs(u"<InputArguments/>"), out); });
    EXPECT_NE(what.find("Unknown command"), std::string::npos) << what;
}

TEST_F(CtpProcedures, AMatrixLoadedInPagesReachesTheDriverAsOneUpdateWould) {
    Prepare();
    const std::string file = Arg("FileName", "C:\\Vms\\a.vhdx");
    ASSERT_EQ(Call(u"HvCtpAddFile", file + Arg("BlockSize", "4096") + Arg("Options", "0") + kOwner)[0].second, "true");
    const std::string path = Arg("FilePath", "C:\\Vms\\a.vhdx");
    Call(u"UpdateVhdCtkMatrixLoadBegin", path);
    Call(u"UpdateVhdCtkMatrixLoadPage", path + Regions(0, 4000));
    Call(u"UpdateVhdCtkMatrixLoadPage", path + Regions(4000, 4000));
    EXPECT_EQ(hv::ctp::MatrixCacheRegions(), 8000u);
    Call(u"UpdateVhdCtkMatrixLoadEnd", path);
    const auto paged = Driver().RegionLog();
    ASSERT_EQ(paged.size(), 2u);
    EXPECT_EQ(paged[0].regions.size(), 4000u);
    EXPECT_EQ(paged[1].regions.size(), 4000u);
    EXPECT_EQ(hv::ctp::MatrixCacheRegions(), 0u) << "an applied record is dropped";
    EXPECT_NE(Failure(u"UpdateVhdCtkMatrixLoadEnd", path).find("Cache record for 'C:\\Vms\\a.vhdx' not found"),
              std::string::npos);

    Driver().ClearLogs();
    Call(u"HvCtpUpdateFileOffset", path + Regions(0, 8000));
    const auto whole = Driver().RegionLog();
    ASSERT_EQ(whole.size(), 2u);
    for (std::size_t b = 0; b < 2; ++b)
        for (std::size_t i = 0; i < 4000; ++i) {
            EXPECT_EQ(whole[b].regions[i].offset, paged[b].regions[i].offset);
            EXPECT_EQ(whole[b].regions[i].length, paged[b].regions[i].length);
        }
}

TEST_F(CtpProcedures, MatrixRecordsBelongToTheirExactPath) {
    Prepare();
    Driver().Track(u"C:\\Vms\\a.vhdx");
    const std::string path = Arg("FilePath", "C:\\Vms\\a.vhdx");
    const std::string upper = Arg("FilePath", "C:\\VMS\\A.VHDX");
    EXPECT_NE(
        Failure(u"UpdateVhdCtkMatrixLoadPage", path + Regions(0, 1))
            .find("Cache record for 'C:\\Vms\\a.vhdx' not found\nFailed to load page of VHD change tracking matrix."),
        std::string::npos);
    Call(u"UpdateVhdCtkMatrixLoadBegin", path);
    EXPECT_NE(Failure(u"UpdateVhdCtkMatrixLoadPage", upper + Regions(0, 1))
                  .find("Cache record for 'C:\\VMS\\A.VHDX' not found"),
              std::string::npos);
    EXPECT_NE(Failure(u"UpdateVhdCtkMatrixLoadEnd", upper).find("Failed to apply update VHD change tracking matrix."),
              std::string::npos);
    EXPECT_EQ(hv::ctp::MatrixCacheRecords(), 1u);
    Call(u"UpdateVhdCtkMatrixLoadPage", path + Regions(0, 3));
    Call(u"UpdateVhdCtkMatrixLoadBegin", path);
    EXPECT_EQ(hv::ctp::MatrixCacheRegions(), 0u) << "a second Begin empties the record";
    Call(u"UpdateVhdCtkMatrixLoadEnd", path);
    EXPECT_TRUE(Driver().RegionLog().empty()) << "an empty list sends no regions";
    EXPECT_EQ(hv::ctp::MatrixCacheRecords(), 0u);
}

TEST_F(CtpProcedures, AFailedEndKeepsItsRecordAndTheCacheIsBounded) {
    Prepare();
    const std::string path = Arg("FilePath", "C:\\Vms\\late.vhdx");
    Call(u"UpdateVhdCtkMatrixLoadBegin", path);
    Call(u"UpdateVhdCtkMatrixLoadPage", path + Regions(0, 10));
    EXPECT_NE(Failure(u"UpdateVhdCtkMatrixLoadEnd", path).find("Failed to apply update VHD change tracking matrix."),
              std::string::npos);
    EXPECT_EQ(hv::ctp::MatrixCacheRegions(), 10u) << "kept for a retry";
    Driver().Track(u"C:\\Vms\\late.vhdx");
    Call(u"UpdateVhdCtkMatrixLoadEnd", path);
    EXPECT_EQ(Driver().RegionLog().at(0).regions.size(), 10u);

    hv::ctp::SetMatrixCacheLimit(15);
    Call(u"UpdateVhdCtkMatrixLoadBegin", path);
    Call(u"UpdateVhdCtkMatrixLoadPage", path + Regions(0, 10));
    EXPECT_NE(
        Failure(u"UpdateVhdCtkMatrixLoadPage", path + Regions(10, 6)).find("Change tracking matrix cache is full."),
        std::string::npos);
    EXPECT_EQ(hv::ctp::MatrixCacheRegions(), 10u) << "what was loaded stays";
    hv::ctp::SetMatrixCacheLimit(16777216);
    Call(u"UpdateVhdCtkMatrixLoadEnd", path);
    EXPECT_EQ(hv::ctp::MatrixCacheRecords(), 0u);
}

TEST_F(CtpProcedures, BegunFilesAreBoundedTooAndTheLeastRecentlyUsedGoesFirst) {
    Prepare();
    const auto path = [](const std::string& name) { return Arg("FilePath", "C:\\Vms\\" + name + ".vhdx"); };
    // Loadings that were never ended, as many as the default bound and some more.
    for (int i = 0; i < 1100; ++i) Call(u"UpdateVhdCtkMatrixLoadBegin", path("given-up-" + std::to_string(i)));
    EXPECT_EQ(hv::ctp::MatrixCacheRecords(), 1024u);

    hv::ctp::SetMatrixCacheRecordLimit(3);
    Call(u"UpdateVhdCtkMatrixLoadBegin", path("a"));
    EXPECT_EQ(hv::ctp::MatrixCacheRecords(), 3u) << "the oldest given-up loadings went first";
    Call(u"UpdateVhdCtkMatrixLoadBegin", path("b"));
    Call(u"UpdateVhdCtkMatrixLoadBegin", path("c"));
    Call(u"UpdateVhdCtkMatrixLoadPage", path("a") + Regions(0, 4));
    Call(u"UpdateVhdCtkMatrixLoadPage", path("b") + Regions(0, 2));
    Call(u"UpdateVhdCtkMatrixLoadBegin", path("c"));  // a Begin of a held file drops nothing
    EXPECT_EQ(hv::ctp::MatrixCacheRecords(), 3u);
    logging::scoped_log_capture_t capture;
    Call(u"UpdateVhdCtkMatrixLoadBegin", path("d"));
    EXPECT_NE(capture.text().find("the update of 'C:\\Vms\\a.vhdx' is dropped."), std::string::npos) << capture.text();
    EXPECT_EQ(hv::ctp::MatrixCacheRecords(), 3u);
    EXPECT_EQ(hv::ctp::MatrixCacheRegions(), 2u) << "the dropped record's regions went with it";
    EXPECT_NE(Failure(u"UpdateVhdCtkMatrixLoadPage", path("a") + Regions(0, 1))
                  .find("Cache record for 'C:\\Vms\\a.vhdx' not found"),
              std::string::npos);
    for (const char* kept : {"b", "c", "d"}) {
        SCOPED_TRACE(kept);
        Driver().Track(util::Utf8ToWide(std::string("C:\\Vms\\") + kept + ".vhdx"));
        Call(u"UpdateVhdCtkMatrixLoadEnd", path(kept));
    }
    EXPECT_EQ(hv::ctp::MatrixCacheRecords(), 0u);
    EXPECT_EQ(hv::ctp::MatrixCacheRegions(), 0u);
    hv::ctp::SetMatrixCacheRecordLimit(1024);
}

TEST_F(CtpProcedures, TrackingInformationOutputs) {
    Prepare();
    Driver().Track(u"C:\\Vms\\on.vhdx");
    Driver().Track(u"C:\\Vms\\off.vhdx", true);
    Driver().Track(u"C:\\Vms\\down.vhdx");
    Driver().SetLocation(u"C:\\Vms\\down.vhdx", {1, 0});
    struct Case {
        const char* path;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"C:\\Vms\\none.vhdx", {"IsTracked", "IsOnline", "IsInitialized"}},
        {"C:\\Vms\\off.vhdx", {"IsTracked", "IsOnline", "IsInitialized"}},
        {"C:\\Vms\\down.vhdx", {"IsTracked", "IsOnline", "IsInitialized", "FileId"}},
        {"C:\\Vms\\on.vhdx",
         {"IsTracked", "IsOnline", "IsInitialized", "FileId", "Options", "FileName", "BlockSize", "CurrentIndex",
          "GenerationId"}},
    };
    for (const auto& c : cases) {
        const auto out = Call(u"HvCtpFindFileTrackingInfo", Arg("FilePath", c.path));
        EXPECT_EQ(Names(out), c.names) << c.path;
    }
    EXPECT_EQ(Call(u"HvCtpFindFileTrackingInfo", Arg("FilePath", "C:\\Vms\\none.vhdx")),
              (Outputs{{"IsTracked", "false"}, {"IsOnline", "false"}, {"IsInitialized", "false"}}));
    EXPECT_EQ(Call(u"HvCtpFindFileTrackingInfo", Arg("FilePath", "C:\\Vms\\off.vhdx"))[0].second, "true");
}

TEST_F(CtpProcedures, ArgumentsAndOutputsOfSingleCalls) {
    Prepare();
    Driver().SetOfflineOnAdd(u"C:\\Vms\\off.vhdx");
    const std::string add = Arg("BlockSize", "4096") + Arg("Options", "0");
    EXPECT_EQ(Call(u"HvCtpAddFile", Arg("FileName", "C:\\Vms\\off.vhdx") + add + kOwner),
              (Outputs{{"IsOnline", "false"}}));
    EXPECT_EQ(Names(Call(u"HvCtpAddFile", Arg("FileName", "C:\\Vms\\a.vhdx") + add + kOwner)),
              (std::vector<std::string>{"IsOnline", "FileId", "CurrentIndex", "GenerationId"}));
    EXPECT_NE(Failure(u"HvCtpAddFile", Arg("FileName", "C:\\Vms\\b.vhdx") + add)
                  .find("Value of the argument 'FileOwner' is not defined.\nFailed to add file to change tracking."),
              std::string::npos);
    EXPECT_FALSE(Driver().FindFile(u"C:\\Vms\\b.vhdx")) << "failed before the operation";

    Driver().SetVersion(1, 0, 2, 6);
    EXPECT_EQ(Call(u"HvCtpGetDriverVersion"),
              (Outputs{{"DriverCompatibleVersion", "2"}, {"DriverCurrentVersion", "6"}}));

    const std::uint32_t id = Driver().FindFile(u"C:\\Vms\\a.vhdx")->id;
    Call(u"HvCtpSetFileIndex", Arg("FileId", std::to_string(id)) + Arg("CurrentIndex", "65537") +
                                   Arg("GenerationId", "{00000000-0000-0000-0000-000000000001}"));
    EXPECT_EQ(Driver().FindFile(id)->currentIndex, 1);

    const std::string vm = Arg("vmId", "12345678-9abc-def0-1234-56789abcdef0");
    Call(u"HvCtpSetVmNotes", vm + Arg("notes", "x"));
    EXPECT_EQ(Call(u"HvCtpClearVmNotes", vm), (Outputs{{"result", "true"}}));
    EXPECT_EQ(Call(u"HvCtpRemoveVmFolder", vm), (Outputs{{"result", "true"}}));
    EXPECT_NE(Failure(u"HvCtpRemoveVmFolder", vm).find("Failed to remove VM change tracking folder."),
              std::string::npos);
    EXPECT_EQ(Call(u"HvCtpGetCtpDriverState"), (Outputs{{"State", "1"}}));
    EXPECT_EQ(Call(u"HvCtpGetCleanupState"),
              (Outputs{{"Completed", "true"}, {"Success", "true"}, {"ErrorDescription", ""}}));
}

TEST_F(CtpProcedures, TwoLoadsAtOnceBesideOtherProcedures) {
    Prepare();
    Driver().Track(u"C:\\Vms\\a.vhdx");
    Driver().Track(u"C:\\Vms\\b.vhdx");
    const std::size_t recordsBefore = hv::ctp::MatrixCacheRecords();
    auto load = [&](const std::string& file) {
        const std::string path = Arg("FilePath", file);
        for (int round = 0; round < 5; ++round) {
            Call(u"UpdateVhdCtkMatrixLoadBegin", path);
            for (int page = 0; page < 4; ++page) Call(u"UpdateVhdCtkMatrixLoadPage", path + Regions(page * 50, 50));
            Call(u"UpdateVhdCtkMatrixLoadEnd", path);
        }
    };
    std::thread a([&] { load("C:\\Vms\\a.vhdx"); });
    std::thread b([&] { load("C:\\Vms\\b.vhdx"); });
    for (int i = 0; i < 20; ++i) Call(u"HvCtpFindFileTrackingInfo", Arg("FilePath", "C:\\Vms\\a.vhdx"));
    a.join();
    b.join();
    const auto log = Driver().RegionLog();
    EXPECT_EQ(log.size(), 10u);
    for (const auto& batch : log) EXPECT_EQ(batch.regions.size(), 200u);
    EXPECT_EQ(hv::ctp::MatrixCacheRecords(), recordsBefore);
}

}  // namespace
