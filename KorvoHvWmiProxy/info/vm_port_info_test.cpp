// Drive locations and controllers: names, equality and the locations that
// controllers of each bus make.
#include <gtest/gtest.h>

#include "KorvoHvWmiProxy/info/vm_port_info.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace {

using wmiproxy::CHvVmPortInfo;
using wmiproxy::CHvWmiControllerInfo;

// The "ignored" row proves that an instance id does not leak into an IDE name, and the row with
// channel 2 that the channel does not show in a SCSI name.
TEST(PortNames, LegacyNamesOfLocations) {
    struct Case {
        bool ide;
        int channel;
        const char* instance;
        int port;
        const char* name;
    };
    for (const Case& c : {Case{true, 1, "", 0, "IDE-[1:0]"}, Case{true, 0, "ignored", 1, "IDE-[0:1]"},
                          Case{false, 2, "", 3, "SCSI-[:3]"}, Case{false, 0, "{ab-cd}", 63, "SCSI-[{ab-cd}:63]"}})
        EXPECT_EQ(CHvVmPortInfo::CreatePortNameV1(c.ide, c.channel, c.instance, c.port), c.name);
}

// Each unequal pair differs in a single field, so a comparison dropped from IsEqual makes one of
// these lines fail.
TEST(PortLocations, EqualOnlyWhenEveryFieldIsEqual) {
    EXPECT_TRUE(CHvVmPortInfo::MakeForScsi(u"{Aa}", 1, 2)->IsEqual(*CHvVmPortInfo::MakeForScsi(u"{Aa}", 1, 2)));
    EXPECT_FALSE(CHvVmPortInfo::MakeForScsi(u"{Aa}", 1, 2)->IsEqual(*CHvVmPortInfo::MakeForScsi(u"{aa}", 1, 2)));
    EXPECT_FALSE(CHvVmPortInfo::MakeForScsi(u"{Aa}", 1, 2)->IsEqual(*CHvVmPortInfo::MakeForScsi(u"{Aa}", 1, 3)));
    // Channel, port and the empty instance id agree here, leaving the bus type as the sole
    // difference.
    EXPECT_FALSE(CHvVmPortInfo::MakeForIde(1, 2)->IsEqual(*CHvVmPortInfo::MakeForPMem(1, 2)));
    EXPECT_FALSE(CHvVmPortInfo::MakeForIde(0, 2)->IsEqual(*CHvVmPortInfo::MakeForIde(1, 2)));
}

TEST(PortLocations, ControllersMakeTheLocationsOfTheirBus) {
    struct Case {
        int bus;
        const char16_t* expectedInstance;
    };
    // Every controller gets the id "{scsi}", yet only bus type 2 may pass it on to the location.
    for (const Case& c : {Case{1, u""}, Case{2, u"{scsi}"}, Case{3, u""}}) {
        auto controller = CHvWmiControllerInfo::Create(u"{scsi}", c.bus, c.bus == 3 ? 0 : 1, u"Microsoft:ctl");
        auto location = controller->MakeVmPortInfo(5);
        EXPECT_EQ(location->BusType(), c.bus);
        EXPECT_EQ(location->Channel(), c.bus == 3 ? 0 : 1);
        EXPECT_EQ(location->Port(), 5);
        EXPECT_EQ(location->ChannelInstanceId(), c.expectedInstance);
        EXPECT_EQ(controller->DeviceId(), u"Microsoft:ctl");
    }
    try {
        // Create accepts the unknown bus type 4; the exception comes from MakeVmPortInfo.
        CHvWmiControllerInfo::Create(u"", 4, 0, u"x")->MakeVmPortInfo(0);
        // Reached only if nothing was thrown; without it the test would pass silently in that
        // case.
        ADD_FAILURE() << "no failure";
    } catch (const tarn::exception& e) {
        EXPECT_EQ(e.Message(), "Cannot make port info for '4' bus type");
    }
}

}  // namespace
