// Change tracking driven as the backup server drives it: a command session
// whose "Transport" calls reach the service's dispatcher, the change-tracking
// procedures and, behind them, the simulated driver.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <string>

#include "HostSim/testing/hostsim_fixture.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_port.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/Install/ctp_install_test_util.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/qcp_session.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_test_dispatcher.h"
#include "KorvoViDuzavivededSvc/dispatch/hv_dispatcher.h"

namespace {

// Region i runs from 8192 * i to 8192 * i + 4096, so Regions(5000, 3000) starts at 40960000 and
// carries on where Regions(0, 5000) stops. The 4096 bytes left out between neighbours keep them
// separate ranges that can be counted.
std::string Regions(std::size_t from, std::size_t count) {
    std::string text = "<Regions>";
    for (std::size_t i = from; i < from + count; ++i)
        text += "<r Min=\"" + std::to_string(8192 * i) + "\" Max=\"" + std::to_string(8192 * i + 4096) + "\"/>";
    return text + "</Regions>";
}

class CtpSession : public hostsim::testing::HostSimTest {
protected:
    // The install stands on the base fixture, so it is set up second; TearDown closes the driver
    // port and then takes both down in reverse order.
    void SetUp() override {
        HostSimTest::SetUp();
        ctp::testing::SetUpInstall();
    }
    void TearDown() override {
        FctCloseSessionPort();
        FctDisconnect();
        ctp::testing::TearDownInstall();
        HostSimTest::TearDown();
    }

    // Runs one session of these procedure calls; the answer frames of the calls, in order.
    std::vector<std::string> Session(const std::vector<std::pair<std::string, std::string>>& calls) {
        const qcp::CQcpFeatureSet features{qcp::EFeature::Escape95U3A};
        // The whole conversation is written before the session runs, so no call can depend on the
        // answer to an earlier one.
        std::string script;
        for (const auto& [procedure, inputs] : calls) {
            qcp::CQCPCommandArgs args;
            args.SetString("rpcMethod", procedure);
            args.SetString("rpcArgs", "<InputArguments>" + inputs + "</InputArguments>");
            script += qcp::test::CommandFrames("Transport", "DoRpc", args, features);
        }
        script += qcp::test::CommandFrames("!", "FinishSession", qcp::CQCPCommandArgs(), features);
        auto device = boost::make_shared<qcp::test::ScriptedDevice>(script);
        auto dispatcher = boost::make_shared<CHvInvokeDispatcher>();
        qcp::server::CQcpSession session(
            qcp::WrapCommandSets({std::make_shared<qcp::CQcpCommandSet>(dispatcher, false)}, "AA"), device);
        session.Run();
        return qcp::test::Frames(device->Written());
    }
};

TEST_F(CtpSession, AMatrixLoadedInPagesReachesTheDriverThroughASession) {
    const std::string path = "<FilePath value=\"C:\\Vms\\a.vhdx\"/>";
    // The pages hold 5000 and 3000 regions, but the driver is to get the 8000 as two batches of
    // 4000. The first batch is regions 0 to 3999; the second joins 4000 to 4999 of page one with
    // 5000 to 7999 of page two.
    const auto frames = Session({
        {"HvCtpPrepareForJob", ""},
        {"HvCtpAddFile",
         "<FileName value=\"C:\\Vms\\a.vhdx\"/><BlockSize value=\"4096\"/><Options value=\"0\"/>"
         "<FileOwner VmName=\"vm\" VmId=\"{12345678-9abc-def0-1234-56789abcdef0}\" "
         "VmHostId=\"{00000000-0000-0000-0000-0000000000aa}\" "
         "BackupServerId=\"{00000000-0000-0000-0000-0000000000bb}\" FileType=\"1\"/>"},
        {"UpdateVhdCtkMatrixLoadBegin", path},
        {"UpdateVhdCtkMatrixLoadPage", path + Regions(0, 5000)},
        {"UpdateVhdCtkMatrixLoadPage", path + Regions(5000, 3000)},
        {"UpdateVhdCtkMatrixLoadEnd", path},
    });
    // Each call answers with a result frame and its arguments; the finish with one frame.
    ASSERT_GE(frames.size(), 12u);
    // The result frames of the six calls are at the even places. The first result attribute must
    // be the one that says true: for a false one the two positions differ.
    for (std::size_t i = 0; i < 12; i += 2)
        EXPECT_EQ(frames[i].find("result=\"true\""), frames[i].find("result=")) << frames[i];
    const auto batches = Sim().Driver().RegionLog();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].regions.size(), 4000u);
    EXPECT_EQ(batches[1].regions.size(), 4000u);
    EXPECT_EQ(batches[1].regions.back().offset, 8192u * 7999);
    EXPECT_EQ(batches[1].regions.back().length, 4096u);

    // The batches above are a copy, so they outlive the clearing, and the log then holds only what
    // the next session sends.
    Sim().Driver().ClearLogs();
    Session({{"HvCtpUpdateFileOffset", path + Regions(0, 8000)}});
    const auto whole = Sim().Driver().RegionLog();
    ASSERT_EQ(whole.size(), 2u);
    // The same regions sent in one call must give the same batches as the pages. Steps of 997
    // sample places 0, 997, 1994, 2991 and 3988 of each batch.
    for (std::size_t b = 0; b < 2; ++b)
        for (std::size_t i = 0; i < 4000; i += 997) {
            EXPECT_EQ(whole[b].regions[i].offset, batches[b].regions[i].offset);
            EXPECT_EQ(whole[b].regions[i].length, batches[b].regions[i].length);
        }
}

}  // namespace
