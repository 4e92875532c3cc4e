// Memory, processors, firmware, security, checkpoint type and file integrity
// of machines, changed through the commands and read back from the host.
#include "Basekit/logging/memory_receiver.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace {

using hostsim::cim::CimType;
using hostsim::cim::Value;
using impl_test::kAlpha;
using impl_test::pairs_t;
using M = wmiproxy::methods::CHvWmiVmMethods;
using Storage = wmiproxy::methods::CMfsStorageWmiMethods;

// The same ID appears in three forms: bare here as a command input, and inside the WMI object
// paths below.
constexpr char kAlphaId[] = "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D";
constexpr char16_t kAlphaSettings[] =
    u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";
// The four backslashes in the source are two in the path, and WMI reads two inside a quoted key as
// one. The InstanceID itself is therefore the machine's part, one backslash and the resource's
// part.
constexpr char16_t kAlphaMemory[] =
    u"Msvm_MemorySettingData.InstanceID=\"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\\\\4764334D-E001-4176-82EE-"
    u"5594EC9B530E\"";
constexpr char16_t kAlphaProcessor[] =
    u"Msvm_ProcessorSettingData.InstanceID=\"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\\\\B637F346-6A0E-4DEC-AF52-"
    u"BD70CB80A21D\\\\0\"";

// Tests run a command through the base class and then look at the simulated host's objects, so
// they check what was saved and not just what the command returned.
class VmSettingsTest : public impl_test::CommandTest {
protected:
    // Fetches the object anew on each call. An object read before a command has to be read again
    // to show the command's effect.
    impl::wmi::managment_object_ptr Read(const char16_t* path) { return Invoker()->GetObject(path); }

    // The host's processors: (cores, MHz) each.
    void Processors(const std::vector<std::pair<int, int>>& processors) {
        auto cimv2 = impl::wmi::CWmiInvoker::Connect(u"root\\cimv2", wmiproxy::hwp_section());
        // The existing processors go first, since any left over would count in the sums of cores.
        // A failed ASSERT returns from this helper only; the calling test goes on.
        auto all = cimv2->ExecQuery(u"SELECT * FROM Win32_Processor");
        while (auto p = all->Next()) ASSERT_EQ(Wmi().RemoveInstance(u"root\\cimv2", p->GetPath()), hostsim::wbem::kOk);
        int n = 0;
        // An empty list adds nothing and leaves the host without processors, which is how the
        // "reports no processor" failure is reached.
        for (const auto& [cores, mhz] : processors) {
            // DeviceID is the key of Win32_Processor, so CPU0, CPU1 and so on keep two otherwise
            // equal processors as two objects.
            const std::string id = "CPU" + std::to_string(n++);
            Load(
                "<INSTANCE CLASSNAME=\"Win32_Processor\">"
                "<PROPERTY NAME=\"SystemName\" TYPE=\"string\"><VALUE>HV-HOST01</VALUE></PROPERTY>"
                "<PROPERTY NAME=\"DeviceID\" TYPE=\"string\"><VALUE>" +
                    id +
                    "</VALUE></PROPERTY>"
                    "<PROPERTY NAME=\"NumberOfCores\" TYPE=\"uint32\"><VALUE>" +
                    std::to_string(cores) +
                    "</VALUE></PROPERTY>"
                    "<PROPERTY NAME=\"MaxClockSpeed\" TYPE=\"uint32\"><VALUE>" +
                    std::to_string(mhz) +
                    "</VALUE></PROPERTY>"
                    "</INSTANCE>",
                u"root\\cimv2");
        }
    }
};

TEST_F(VmSettingsTest, StaticMemoryReservesItselfAndTurnsNumaOnAfterTheChange) {
    // Starts with NUMA off, so that the final true can only come from the command.
    Set(kAlphaSettings, u"VirtualNumaEnabled", Value::Boolean(false));
    const pairs_t inputs = {{"VmId", kAlphaId},
                            {"StaticMemoryMb", "4096"},
                            {"DynamicMemoryReservationMb", "512"},
                            {"DynamicMemoryLimitMb", "8192"},
                            {"DynamicMemoryEnabled", "false"}};
    // The last save fails: the memory was changed before it.
    hostsim::FaultRule fault;
    // Static memory calls ModifySystemSettings once, after the memory is saved, so this fault hits
    // exactly that last step.
    fault.operation = hostsim::Operation::ExecMethod;
    fault.method = u"ModifySystemSettings";
    fault.result = WBEM_E_FAILED;
    ASSERT_EQ(Wmi().AddFault(fault), hostsim::wbem::kOk);
    // Only the command's text is compared; the cause that follows it is left open.
    EXPECT_TRUE(
        Fail(&M::HviChangeVmMemoryLimit, inputs)
            .message.starts_with("Failed to change VM (ID: 6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D) memory settings. "));
    // The memory save that came before the failure stays: the reservation is already 4096, not the
    // 512 given, while NUMA is still off.
    EXPECT_EQ(Read(kAlphaMemory)->GetUInt64(u"Reservation"), 4096u);
    EXPECT_FALSE(Read(kAlphaSettings)->GetBool(u"VirtualNumaEnabled"));

    // Repeating the same inputs after the partial change completes it. The fault is not removed in
    // between, so the test counts on it striking one call only.
    EXPECT_TRUE(Run(&M::HviChangeVmMemoryLimit, inputs).empty());
    auto memory = Read(kAlphaMemory);
    EXPECT_EQ(memory->GetUInt64(u"VirtualQuantity"), 4096u);
    EXPECT_EQ(memory->GetUInt64(u"Reservation"), 4096u);
    // The limit is saved as given even though the memory is static.
    EXPECT_EQ(memory->GetUInt64(u"Limit"), 8192u);
    EXPECT_FALSE(memory->GetBool(u"DynamicMemoryEnabled"));
    EXPECT_TRUE(Read(kAlphaSettings)->GetBool(u"VirtualNumaEnabled"));
    // The buffer 0 and weight 5000 are the record's defaults, as neither is read from the host for
    // static memory.
    EXPECT_EQ(Run(&M::HviGetVmMemoryMb, {{"VmId", kAlphaId}}), (pairs_t{{"DynamicMemoryEnabled", "false"},
                                                                        {"DynamicMemoryLimitMb", "8192"},
                                                                        {"DynamicMemoryReservationMb", "4096"},
                                                                        {"StaticMemoryMb", "4096"},
                                                                        {"TargetMemoryBuffer", "0"},
                                                                        {"Weight", "5000"}}));
}

TEST_F(VmSettingsTest, DynamicMemoryKeepsAnUngivenBufferAndTurnsNumaOff) {
    // A weight other than 5000 is set first to tell "left alone" from "written with the default".
    Set(kAlphaMemory, u"Weight", Value::Unsigned(CimType::UInt32, 7000));
    EXPECT_TRUE(Run(&M::HviChangeVmMemoryLimit, {{"VmId", kAlphaId},
                                                 {"StaticMemoryMb", "2048"},
                                                 {"DynamicMemoryReservationMb", "512"},
                                                 {"DynamicMemoryLimitMb", "16384"},
                                                 {"DynamicMemoryEnabled", "true"}})
                    .empty());
    auto memory = Read(kAlphaMemory);
    EXPECT_EQ(memory->GetUInt64(u"Reservation"), 512u);
    // The two absent arguments behave differently: the buffer keeps the 20 the machine already
    // had, while the weight goes from 7000 to 5000.
    EXPECT_EQ(memory->GetUInt32(u"TargetMemoryBuffer"), 20u);
    EXPECT_EQ(memory->GetUInt32(u"Weight"), 5000u);
    EXPECT_TRUE(memory->GetBool(u"DynamicMemoryEnabled"));
    EXPECT_FALSE(Read(kAlphaSettings)->GetBool(u"VirtualNumaEnabled"));

    // The same change with both optional values given, and with "1" in place of "true" for the
    // flag.
    Run(&M::HviChangeVmMemoryLimit, {{"VmId", kAlphaId},
                                     {"StaticMemoryMb", "2048"},
                                     {"DynamicMemoryReservationMb", "512"},
                                     {"DynamicMemoryLimitMb", "16384"},
                                     {"DynamicMemoryEnabled", "1"},
                                     {"TargetMemoryBuffer", "35"},
                                     {"Weight", "9000"}});
    // With dynamic memory the buffer and weight come from the host's object, so 35 and 9000 are
    // reported and not the defaults.
    EXPECT_EQ(Run(&M::HviGetVmMemoryMb, {{"VmId", kAlphaId}}), (pairs_t{{"DynamicMemoryEnabled", "true"},
                                                                        {"DynamicMemoryLimitMb", "16384"},
                                                                        {"DynamicMemoryReservationMb", "512"},
                                                                        {"StaticMemoryMb", "2048"},
                                                                        {"TargetMemoryBuffer", "35"},
                                                                        {"Weight", "9000"}}));
}

TEST_F(VmSettingsTest, ProcessorCountWithTheFullLimit) {
    // Starts with a limit of 20 percent and a reservation of 10 percent; the command must clear
    // both along with setting the count.
    Set(kAlphaProcessor, u"Limit", Value::Unsigned(CimType::UInt64, 20000));
    Set(kAlphaProcessor, u"Reservation", Value::Unsigned(CimType::UInt64, 10000));
    EXPECT_TRUE(Run(&M::HviChangeVmProcessorLimit, {{"VmId", kAlphaId}, {"VmCoreCount", "6"}}).empty());
    auto processor = Read(kAlphaProcessor);
    EXPECT_EQ(processor->GetUInt64(u"VirtualQuantity"), 6u);
    EXPECT_EQ(processor->GetUInt64(u"Limit"), 100000u);
    EXPECT_EQ(processor->GetUInt64(u"Reservation"), 0u);
    EXPECT_EQ(Run(&M::HviGetVmProcessorCount, {{"VmId", kAlphaId}}), (pairs_t{{"VmProcessorCount", "6"}}));
}

TEST_F(VmSettingsTest, FrequencyLimitsOfTheHostsProcessors) {
    // Two processors of 4 cores give a cap of 8 virtual processors, and the first one's 3000 MHz
    // is the divisor.
    Processors({{4, 3000}, {4, 3000}});
    struct Case {
        const char* frequency;
        const char* cores;
        std::uint64_t quantity;
        std::uint64_t limit;
    };
    // First: 1500 / 2 / 3000 is 25 percent. Second: 64 processors are cut to 8, and 1500 / 8 /
    // 3000 is 6.25 percent. Third: 99000 MHz is more than 2 processors can use, so the limit stops
    // at 100 percent.
    for (const Case& c : {Case{"1500", "2", 2, 25000}, Case{"1500", "64", 8, 6250}, Case{"99000", "2", 2, 100000}}) {
        EXPECT_TRUE(Run(&M::HviChangeVmProcessorLimitUsingFreq,
                        {{"VmId", kAlphaId}, {"Frequency", c.frequency}, {"VmCoreCount", c.cores}})
                        .empty());
        auto processor = Read(kAlphaProcessor);
        EXPECT_EQ(processor->GetUInt64(u"VirtualQuantity"), c.quantity) << c.frequency << " " << c.cores;
        EXPECT_EQ(processor->GetUInt64(u"Limit"), c.limit) << c.frequency << " " << c.cores;
        EXPECT_EQ(processor->GetUInt64(u"Reservation"), 0u);
    }
    const std::string prefix =
        "Failed to change VM (ID: 6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D) processor usage limit (1500 MHz). ";
    // The frequency is valid here, so the command gets past the host checks and fails on the
    // count.
    EXPECT_EQ(
        Fail(&M::HviChangeVmProcessorLimitUsingFreq, {{"VmId", kAlphaId}, {"Frequency", "1500"}, {"VmCoreCount", "0"}})
            .message,
        prefix + "The number of virtual processors must be at least 1 (given: 0).");
    // A frequency below 1 MHz is refused and the limit stays as it was.
    for (const char* frequency : {"0", "-2500"}) {
        EXPECT_EQ(Fail(&M::HviChangeVmProcessorLimitUsingFreq,
                       {{"VmId", kAlphaId}, {"Frequency", frequency}, {"VmCoreCount", "2"}})
                      .message,
                  "Failed to change VM (ID: 6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D) processor usage limit (" +
                      std::string(frequency) +
                      " MHz). The processor frequency must be at least 1 MHz (given: " + frequency + ").");
        // 100000 is what the last case of the loop above saved; the refused requests must not have
        // replaced it.
        EXPECT_EQ(Read(kAlphaProcessor)->GetUInt64(u"Limit"), 100000u) << frequency;
    }
    // The core count is fine and only the clock is 0, so the check on cores passes and the one on
    // the clock is reached.
    Processors({{4, 0}});
    EXPECT_EQ(
        Fail(&M::HviChangeVmProcessorLimitUsingFreq, {{"VmId", kAlphaId}, {"Frequency", "1500"}, {"VmCoreCount", "2"}})
            .message,
        prefix + "The host's first processor reports no clock speed.");
    // Without processors both the cores and the clocks are empty. The cores are checked first, so
    // theirs is the message.
    Processors({});
    EXPECT_EQ(
        Fail(&M::HviChangeVmProcessorLimitUsingFreq, {{"VmId", kAlphaId}, {"Frequency", "1500"}, {"VmCoreCount", "2"}})
            .message,
        prefix + "The host reports no processor.");
}

TEST_F(VmSettingsTest, ProcessorLimitReadsBackAsSet) {
    // One processor makes the mean clock simply 2500 MHz, so 2 virtual processors at the full
    // limit are worth 5000.
    Processors({{4, 2500}});
    Set(kAlphaProcessor, u"VirtualQuantity", Value::Unsigned(CimType::UInt64, 2));
    // 100 percent gives 5000 and 50 percent gives 2500. 999 is under one whole percent, counts as
    // 0 and gives 0 MHz.
    for (auto [limit, mhz] : {std::pair<int, const char*>{100000, "5000"}, {50000, "2500"}, {999, "0"}}) {
        Set(kAlphaProcessor, u"Limit", Value::Unsigned(CimType::UInt64, limit));
        EXPECT_EQ(Run(&M::HviGetVmProcessorLimit, {{"VmId", kAlphaId}}), (pairs_t{{"VmProcessorLimit", mhz}})) << limit;
    }
    // A limit set by frequency reads back as that frequency, and setting it again keeps it.
    Run(&M::HviChangeVmProcessorLimitUsingFreq, {{"VmId", kAlphaId}, {"Frequency", "1250"}, {"VmCoreCount", "2"}});
    EXPECT_EQ(Run(&M::HviGetVmProcessorLimit, {{"VmId", kAlphaId}}), (pairs_t{{"VmProcessorLimit", "1250"}}));
    Run(&M::HviChangeVmProcessorLimitUsingFreq, {{"VmId", kAlphaId}, {"Frequency", "1250"}, {"VmCoreCount", "2"}});
    // A second pass through the conversion lands on the same limit, so values don't drift when
    // they are read and set again.
    EXPECT_EQ(Read(kAlphaProcessor)->GetUInt64(u"Limit"), 25000u);

    // Two texts stand in front of the cause, one from the handler's guard and one from the guard
    // inside GetVmProcessorLimit.
    const std::string prefix =
        "Failed to get VM (ID: 6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D) processor limit. Failed to get VM processor "
        "limit. ";
    // 4 is the type of memory: the object is still found by its class, but its type is refused.
    Set(kAlphaProcessor, u"ResourceType", Value::Unsigned(CimType::UInt16, 4));
    EXPECT_EQ(Fail(&M::HviGetVmProcessorLimit, {{"VmId", kAlphaId}}).message,
              prefix + "Unknown type of processor. Msvm_ProcessorSettingData class");
    // With the object gone the lookup itself comes back empty, which gives a different cause from
    // the wrong type above.
    ASSERT_EQ(Wmi().RemoveInstance(impl_test::kV2, kAlphaProcessor), hostsim::wbem::kOk);
    EXPECT_EQ(Fail(&M::HviGetVmProcessorLimit, {{"VmId", kAlphaId}}).message, prefix + "[WMI] Empty result.");
    // The machine's processor object is still missing at this point. That the cores are reported
    // instead shows that the host is checked first. The processor exists but has 0 cores, so the
    // list is not empty and its sum is 0.
    Processors({{0, 2500}});
    EXPECT_EQ(Fail(&M::HviGetVmProcessorLimit, {{"VmId", kAlphaId}}).message,
              prefix + "The host's processors report no cores.");
}

// The six outputs when the settings can't be read, in the order the command writes them.
const pairs_t kNoSecurity = {{"SecureBootEnabled", "false"},
                             {"SecureBootTemplateId", "{00000000-0000-0000-0000-000000000000}"},
                             {"DataProtectionRequested", "false"},
                             {"ShieldingRequested", "false"},
                             {"TpmEnabled", "false"},
                             {"KeyStorageDriveEnabled", "false"}};

TEST_F(VmSettingsTest, SecuritySettings) {
    // The ID is accepted in braces here, and in lower case without braces in the next call.
    EXPECT_EQ(Run(&M::HviGetSecuritySettings, {{"VmId", "{6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D}"}}),
              (pairs_t{{"SecureBootEnabled", "true"},
                       {"SecureBootTemplateId", "{1734c6e8-3154-4dda-ba5f-a874cc483422}"},
                       {"DataProtectionRequested", "false"},
                       {"ShieldingRequested", "false"},
                       {"TpmEnabled", "false"},
                       {"KeyStorageDriveEnabled", "false"}}));
    // This machine has all four flags on, so an output that was stuck at its default would show.
    EXPECT_EQ(Run(&M::HviGetSecuritySettings, {{"VmId", "c3d4e5f6-a7b8-4c9d-8e0f-2a3b4c5d6e7f"}}),
              (pairs_t{{"SecureBootEnabled", "true"},
                       {"SecureBootTemplateId", "{1734c6e8-3154-4dda-ba5f-a874cc483422}"},
                       {"DataProtectionRequested", "true"},
                       {"ShieldingRequested", "true"},
                       {"TpmEnabled", "true"},
                       {"KeyStorageDriveEnabled", "true"}}));
    // A null template is the zero GUID and the other values stay.
    Set(kAlphaSettings, u"SecureBootTemplateId", Value::Null(CimType::String));
    // The outputs are picked by position: 1 is the template and 0 is secure boot.
    EXPECT_EQ(Run(&M::HviGetSecuritySettings, {{"VmId", kAlphaId}})[1],
              (std::pair<std::string, std::string>{"SecureBootTemplateId", "{00000000-0000-0000-0000-000000000000}"}));
    EXPECT_EQ(Run(&M::HviGetSecuritySettings, {{"VmId", kAlphaId}})[0],
              (std::pair<std::string, std::string>{"SecureBootEnabled", "true"}));

    // An unknown machine is a failure, not a case for the defaults, and its message has no command
    // text in front.
    EXPECT_EQ(Fail(&M::HviGetSecuritySettings, {{"VmId", "{00000000-0000-0000-0000-000000000001}"}}).message,
              "[WMI] Empty result.");
    // A machine's name is not taken in place of its ID.
    EXPECT_TRUE(Fail(&M::HviGetSecuritySettings, {{"VmId", "Alpha"}}).thrown);
}

TEST_F(VmSettingsTest, SecurityFailureGivesTheDefaultsAndOneWarning) {
    hostsim::FaultRule fault;
    fault.operation = hostsim::Operation::ExecQuery;
    // The fault is tied to the query's text, so the lookup of the machine and its settings still
    // works.
    fault.textContains = u"Msvm_SecuritySettingData";
    fault.result = WBEM_E_FAILED;
    ASSERT_EQ(Wmi().AddFault(fault), hostsim::wbem::kOk);
    logging::scoped_log_capture_t capture;
    // This machine has secure boot on, yet false is reported: one failed read puts all six outputs
    // at their defaults and doesn't mix them with values that were read.
    EXPECT_EQ(Run(&M::HviGetSecuritySettings, {{"VmId", "c3d4e5f6-a7b8-4c9d-8e0f-2a3b4c5d6e7f"}}), kNoSecurity);
    const std::string log = capture.text();
    const std::string warning = "Failed to read the security settings of the VM; the defaults are reported.";
    const auto first = log.find(warning);
    ASSERT_NE(first, std::string::npos) << log;
    // Searching on from just after the first match proves that the warning is logged once.
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos);
    EXPECT_NE(log.find("Msvm_SecuritySettingData", first), std::string::npos) << "the cause follows";
}

TEST_F(VmSettingsTest, SecureBootOfSecondGenerationMachinesOnly) {
    logging::scoped_log_capture_t capture;
    // Switches off and then on again, so that each check sees a real change. "TRUE" also shows
    // that the case of the flag doesn't matter.
    Run(&M::HviConfigureSecureBoot, {{"VmId", kAlphaId}, {"SecureBootEnabled", "false"}});
    EXPECT_FALSE(Read(kAlphaSettings)->GetBool(u"SecureBootEnabled"));
    Run(&M::HviConfigureSecureBoot, {{"VmId", kAlphaId}, {"SecureBootEnabled", "TRUE"}});
    EXPECT_TRUE(Read(kAlphaSettings)->GetBool(u"SecureBootEnabled"));

    // A first-generation machine is skipped without a failure: its stored value stays true
    // although false was asked for, and the log line is the only sign.
    Run(&M::HviConfigureSecureBoot, {{"VmId", "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E"}, {"SecureBootEnabled", "false"}});
    EXPECT_TRUE(Read(u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\"")
                    ->GetBool(u"SecureBootEnabled"));
    EXPECT_NE(capture.text().find("Secure boot not supported for generation 1 virtual machines: Skipping modification "
                                  "for VM (ID: B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E)."),
              std::string::npos);
    // The text says "enable" because "1" was requested.
    EXPECT_EQ(Fail(&M::HviConfigureSecureBoot, {{"VmId", "gone"}, {"SecureBootEnabled", "1"}}).message,
              "Failed to enable secure boot for VM (ID:gone). [WMI] Empty result.");
}

// Builds the full path, with server and namespace, in the form the BootSourceOrder property holds;
// n is the last part of the InstanceID.
std::string BootSource(int n) {
    return "\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_BootSourceSettingData.InstanceID=\"Microsoft:"
           "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\\\\Boot\\\\" +
           std::to_string(n) + "\"";
}

TEST_F(VmSettingsTest, FirmwareBootOrder) {
    // The boot sources come back as one string joined with commas, in boot order.
    EXPECT_EQ(Run(&M::HviGetFirmwareBootSettings, {{"VmId", kAlphaId}}),
              (pairs_t{{"BootOrder", BootSource(0) + "," + BootSource(1) + "," + BootSource(2)}}));
    EXPECT_EQ(Fail(&M::HviGetFirmwareBootSettings, {{"VmId", "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E"}}).message,
              "Failed to get VM (ID: B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E) firmware boot setttings. Firmware boot "
              "settings is available only for generation 2 VM.");

    // The disk, a device that is gone and the network adapter.
    wrap::CInvokeInputArgs in;
    in.AddWString("VmId", u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D");
    // The boot order is a list of strings, so the arguments are built by hand and the handler is
    // called directly. Source 9 does not exist on the host.
    in.SetWStringList("BootOrder", {util::Utf8ToWide(BootSource(0)), util::Utf8ToWide(BootSource(9)),
                                    util::Utf8ToWide(BootSource(1))});
    wrap::CInvokeOutputArgsBuilder out;
    M::HviFixFirmwareBootSettings(in, out, context_);
    // The missing device is dropped and the rest keep their order. Source 2 was not in the input,
    // and it is not added back.
    EXPECT_EQ(Read(kAlphaSettings)->GetStringArray(u"BootSourceOrder"),
              (std::vector<std::u16string>{util::Utf8ToWide(BootSource(0)), util::Utf8ToWide(BootSource(1))}));
}

TEST_F(VmSettingsTest, BiosBootOrderAndCheckpointType) {
    // BootOrderLength says how many numbered entries are read. The entries are kept as 16-bit
    // values, so 65536 is stored as 0.
    Run(&M::HviSetBootOrder, {{"VmId", kAlphaId},
                              {"BootOrderLength", "3"},
                              {"BootOrder-0", "2"},
                              {"BootOrder-1", "65536"},
                              {"BootOrder-2", "1"}});
    EXPECT_EQ(Read(kAlphaSettings)->GetUInt16Array(u"BootOrder"), (std::vector<std::uint16_t>{2, 0, 1}));
    // With length 0 no entry is read, so the unreadable "x" does no harm and an empty order is
    // saved.
    Run(&M::HviSetBootOrder, {{"VmId", kAlphaId}, {"BootOrderLength", "0"}, {"BootOrder-0", "x"}});
    EXPECT_TRUE(Read(kAlphaSettings)->GetUInt16Array(u"BootOrder").empty());
    // The length promises two entries and only one is given; the failure names the missing one.
    EXPECT_TRUE(Fail(&M::HviSetBootOrder, {{"VmId", kAlphaId}, {"BootOrderLength", "2"}, {"BootOrder-0", "1"}})
                    .message.starts_with("Failed to set VM (ID: 6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D) boot order. "
                                         "Value of the argument 'BootOrder-1' is not defined."));

    logging::scoped_log_capture_t capture;
    // 65539 is 65536 + 3 and keeps only its low 16 bits, giving 3. The log line also shows 3, so
    // the value is narrowed before it is logged.
    Run(&M::HviSetSnapshotMode, {{"VmId", kAlphaId}, {"SnapshotMode", "65539"}});
    EXPECT_EQ(Read(kAlphaSettings)->GetUInt16(u"UserSnapshotType"), 3);
    EXPECT_NE(capture.text().find("Setting VM (ID: 6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D) snapshot mode: 3."),
              std::string::npos);
    EXPECT_EQ(Run(&M::HviGetSnapshotMode, {{"VmId", kAlphaId}}), (pairs_t{{"SnapshotMode", "3"}}));
    EXPECT_NE(capture.text().find("  Snapshot mode: 3"), std::string::npos);
    EXPECT_EQ(Fail(&M::HviSetSnapshotMode, {{"VmId", "gone"}, {"SnapshotMode", "2"}}).message,
              "Failed to set VM (ID: gone) snapshot mode to 2. [WMI] Empty result.");
}

TEST_F(VmSettingsTest, FileIntegrityFlags) {
    const std::string file = "R:\\VMs\\Alpha\\Alpha.vhdx";
    Run(&Storage::SetFileIntegrityBit, {{"FileName", file}, {"Enabled", "true"}, {"Enforced", "true"}});
    EXPECT_EQ(Run(&Storage::TryGetFileIntegrityBit, {{"FileName", file}}),
              (pairs_t{{"Enabled", "true"}, {"Enforced", "true"}}));
    // Enforced stays true while Enabled is false: the two flags are stored independently.
    Run(&Storage::SetFileIntegrityBit, {{"FileName", file}, {"Enabled", "0"}, {"Enforced", "true"}});
    // The path is given in another case and still finds the same file.
    EXPECT_EQ(Run(&Storage::TryGetFileIntegrityBit, {{"FileName", "r:\\vms\\alpha\\ALPHA.vhdx"}}),
              (pairs_t{{"Enabled", "false"}, {"Enforced", "true"}}));

    // Despite the "Try" in its name, the command fails with a message when the flags can't be
    // read, and gives no default values.
    const auto failure = Fail(&Storage::TryGetFileIntegrityBit, {{"FileName", "C:\\VMs\\Alpha\\Alpha.vhdx"}});
    EXPECT_TRUE(
        failure.message.starts_with("Failed to get file integrity bit (file Name: 'C:\\VMs\\Alpha\\Alpha.vhdx'). "))
        << failure.message;
    EXPECT_NE(failure.message.find("Get"), std::string::npos) << failure.message;
    EXPECT_TRUE(Fail(&Storage::SetFileIntegrityBit, {{"FileName", "C:\\x"}, {"Enabled", "1"}, {"Enforced", "0"}})
                    .message.starts_with("Failed to set file integrity bit (file name: 'C:\\x'). "));
}

}  // namespace
