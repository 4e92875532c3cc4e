#pragma once
// The planned-machine commands through the proxy program: a configuration
// file of the fixtures put on a drive of the host and imported, the commands'
// replies and what they changed read back from the simulated host.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "HostSim/host/host.h"
#include "Pal/hostroot/hostroot.h"
#include "tests/vm_commands/stdio_proxy_fixture.h"

namespace planned_e2e {

using pairs_t = std::vector<std::pair<std::string, std::string>>;
using proxy_e2e::Arg;
using proxy_e2e::List;

constexpr char16_t kV2[] = u"root\\virtualization\\v2";
constexpr char kNotFound[] = "Failed to find planned VM object.";

inline std::string U8(const std::u16string& text) { return util::WideToUtf8(text); }

class PlannedVmEndToEnd : public proxy_e2e::ProxyEndToEnd {
protected:
    // The configuration file of the variants as <folder>/<name> on drive D.
    void PlaceConfig(const std::string& variant, const std::string& folder, const std::string& name) {
        const std::filesystem::path target = pal::hostroot::Drive('D', RootPath()) + "/" + folder;
        std::filesystem::create_directories(target / "Disks");
        std::filesystem::copy_file(hostsim::SampleHostFixtureDir() + "/../variants/" + variant, target / name);
    }
    // Imports a configuration file; the planned machine's id.
    std::string ImportConfig(const std::string& path, const std::string& snapshotFolder, const std::string& genNewId) {
        const pairs_t out = Run(
            "HviCreatePlannedVm",
            Arg("ConfigFilePath", path) + Arg("SnapshotFolder", snapshotFolder) + Arg("GenNewId", genNewId));
        return out.size() == 1 && out[0].first == "VmId" ? out[0].second : std::string();
    }

    std::vector<hostsim::cim::ObjectPtr> Query(const std::u16string& wql) {
        std::shared_ptr<hostsim::client::Enumerator> cursor;
        EXPECT_EQ(Wmi().ExecQuery(kV2, wql, cursor), hostsim::wbem::kOk) << U8(wql);
        std::vector<hostsim::cim::ObjectPtr> all, batch;
        while (cursor && cursor->Next(50, 1000, batch) == hostsim::wbem::kOk)
            all.insert(all.end(), batch.begin(), batch.end());
        all.insert(all.end(), batch.begin(), batch.end());
        return all;
    }
    static std::string Text(const hostsim::cim::ObjectPtr& object, const char16_t* name) {
        return proxy_e2e::PropertyText(object, name, "|");
    }
    // The current settings of the machine (planned or not) of the id.
    hostsim::cim::ObjectPtr Settings(const std::string& id) {
        for (const auto& s : Query(u"SELECT * FROM Msvm_VirtualSystemSettingData WHERE VirtualSystemIdentifier = \"" +
                                   util::Utf8ToWide(id) + u"\""))
            if (Text(s, u"VirtualSystemType").find("Snapshot") == std::string::npos) return s;
        ADD_FAILURE() << "no settings of " << id;
        return nullptr;
    }
    hostsim::cim::ObjectPtr Resource(const std::string& id, const char16_t* cls) {
        const auto found = Query(u"SELECT * FROM " + std::u16string(cls) + u" WHERE InstanceID LIKE \"Microsoft:" +
                                 util::Utf8ToWide(id) + u"%\"");
        return found.empty() ? nullptr : found.front();
    }
    static std::u16string PlannedPath(const std::string& id) {
        return u"Msvm_PlannedComputerSystem.CreationClassName=\"Msvm_PlannedComputerSystem\",Name=\"" +
               util::Utf8ToWide(id) + u"\"";
    }
    // The methods the host ran since the last clear, by name.
    std::vector<std::string> Calls() {
        std::vector<std::string> names;
        for (const auto& call : Sim().Engine().MethodCalls()) names.push_back(U8(call.method));
        return names;
    }
};

}  // namespace planned_e2e
