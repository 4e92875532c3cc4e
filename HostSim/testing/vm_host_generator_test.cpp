#include "HostSim/testing/vm_host_generator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "HostSim/cim/text.h"
#include "HostSim/host/host.h"
#include "Pal/textcodec/textcodec.h"
#include "tests/support/test_support.h"

namespace hostsim::testing {
namespace {

constexpr char16_t kV2[] = u"root\\virtualization\\v2";
constexpr char16_t kGamma[] = u"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F";
constexpr char16_t kGammaCheckpoint[] = u"0F1E2D3C-4B5A-4697-8877-665544332211";

std::vector<cim::ObjectPtr> Query(Host& host, const std::u16string& wql) {
    std::shared_ptr<Cursor> cursor;
    EXPECT_EQ(host.ExecQuery(kV2, wql, cursor), wbem::kOk)
        << pal::textcodec::Utf16ToUtf8(wql, pal::textcodec::BadInput::Replace).text;
    std::vector<cim::ObjectPtr> all;
    std::vector<cim::ObjectPtr> batch;
    while (cursor && host.Next(*cursor, 25, kInfinite, batch) == wbem::kOk)
        all.insert(all.end(), batch.begin(), batch.end());
    all.insert(all.end(), batch.begin(), batch.end());
    return all;
}

std::u16string Text(const cim::ObjectPtr& object, const char16_t* name) {
    cim::Value value;
    EXPECT_EQ(object->Get(name, value), wbem::kOk);
    return value.IsNull() ? u"<null>" : value.AsText();
}

std::u16string Replace(std::u16string text, const std::u16string& from, const std::u16string& to) {
    for (std::size_t at = text.find(from); at != std::u16string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The relative paths of every object reachable from the machine through
// associations, the machine's own included.
std::set<std::u16string> Graph(Host& host, const std::u16string& vmId) {
    std::vector<std::u16string> pending{u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"" +
                                        vmId + u"\""};
    std::set<std::u16string> seen{pending.front()};
    while (!pending.empty()) {
        const std::u16string path = pending.back();
        pending.pop_back();
        for (const cim::ObjectPtr& related : Query(host, u"associators of {" + path + u"}")) {
            // The host's switch and its ports are shared by every machine.
            if (related->Def()->IsA(u"CIM_ComputerSystem") || related->Def()->IsA(u"CIM_LogicalPort")) continue;
            if (seen.insert(related->RelPath()).second) pending.push_back(related->RelPath());
        }
    }
    return seen;
}

TEST(GeneratedHost, EveryMachineIsACopyOfGammaWithIdsAndNameOfItsOwn) {
    korvo::test::ScopedHostRoot root;
    const std::string folder = root.Path() + "/generated";
    const std::vector<std::u16string> ids = WriteGeneratedHost(folder, 3);
    ASSERT_EQ(ids, (std::vector<std::u16string>{GeneratedVmId(0), GeneratedVmId(1), GeneratedVmId(2)}));
    EXPECT_EQ(GeneratedVmId(2), u"A0000000-0000-4000-8000-000000000003");
    EXPECT_EQ(GeneratedVmName(2), u"VM0003");

    Host sample;
    Host generated;
    std::string error;
    ASSERT_TRUE(sample.LoadFixtureDir(SampleHostFixtureDir(), error)) << error;
    ASSERT_TRUE(generated.LoadFixtureDir(folder, error)) << error;
    EXPECT_TRUE(std::filesystem::exists(folder + "/volumes.txt")) << "the rest of the sample host comes along";

    // The host and its three machines, no machine of the sample host.
    std::vector<std::u16string> names;
    for (const cim::ObjectPtr& system : Query(generated, u"SELECT * FROM Msvm_ComputerSystem"))
        names.push_back(Text(system, u"Name") + u"=" + Text(system, u"ElementName"));
    EXPECT_EQ(names, (std::vector<std::u16string>{u"HV-HOST01=HV-HOST01", ids[0] + u"=VM0001", ids[1] + u"=VM0002",
                                                  ids[2] + u"=VM0003"}));
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".xml") continue;
        std::stringstream text;
        text << std::ifstream(entry.path()).rdbuf();
        for (const char* sampleId : {"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D", "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E",
                                     "C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F", "0F1E2D3C-4B5A-4697-8877-665544332211"})
            EXPECT_EQ(
                cim::FoldCase(pal::textcodec::Utf8ToUtf16(text.str(), pal::textcodec::BadInput::Replace).text)
                    .find(cim::FoldCase(pal::textcodec::Utf8ToUtf16(sampleId, pal::textcodec::BadInput::Replace).text)),
                std::u16string::npos)
                << entry.path() << " names " << sampleId;
    }

    // Each machine's graph is Gamma's, its checkpoint's id fresh too.
    const std::set<std::u16string> gamma = Graph(sample, kGamma);
    EXPECT_EQ(gamma.count(u"Msvm_StorageSettingData.InstanceID=\"Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\\\"
                          u"StorageSettings\""),
              1u);
    EXPECT_EQ(
        gamma.count(u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:0F1E2D3C-4B5A-4697-8877-665544332211\""), 1u)
        << "the checkpoint";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::u16string checkpoint = u"A0000001-0000-4000-8000-00000000000" + std::u16string(1, u'1' + i);
        std::set<std::u16string> copy;
        for (const std::u16string& path : Graph(generated, ids[i]))
            copy.insert(Replace(Replace(path, ids[i], kGamma), checkpoint, kGammaCheckpoint));
        EXPECT_EQ(copy, gamma) << i;
        const auto settings = Query(generated,
                                    u"SELECT * FROM Msvm_VirtualSystemSettingData WHERE "
                                    u"InstanceID = 'Microsoft:" +
                                        ids[i] + u"'");
        ASSERT_EQ(settings.size(), 1u);
        EXPECT_EQ(Text(settings[0], u"ElementName"), GeneratedVmName(i));
        EXPECT_EQ(Text(settings[0], u"BIOSGUID"), u"{" + cim::FoldCase(ids[i]) + u"}") << "in the case it had";
    }
}

TEST(GeneratedHost, AManyMachineHostComesInPartsThatLoad) {
    korvo::test::ScopedHostRoot root;
    const std::string folder = root.Path() + "/generated";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/20-virtualization-v2-host_0099.xml") << "left by an earlier host";
    ASSERT_EQ(WriteGeneratedHost(folder, 40).size(), 40u);
    EXPECT_FALSE(std::filesystem::exists(folder + "/20-virtualization-v2-host_0099.xml"));
    std::size_t parts = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().find("_00") == std::string::npos) continue;
        ++parts;
        EXPECT_LT(std::filesystem::file_size(entry.path()), 2u << 20) << entry.path();
    }
    EXPECT_GT(parts, 4u) << "a part per file at least, the host's in two";
    Host host;
    std::string error;
    ASSERT_TRUE(host.LoadFixtureDir(folder, error)) << error;
    const auto systems = Query(host, u"SELECT * FROM Msvm_ComputerSystem");
    ASSERT_EQ(systems.size(), 41u);
    EXPECT_EQ(Text(systems.front(), u"Name"), u"HV-HOST01") << "the host's own file first";
    EXPECT_EQ(Text(systems.back(), u"Name"), GeneratedVmId(39));
}

}  // namespace
}  // namespace hostsim::testing
