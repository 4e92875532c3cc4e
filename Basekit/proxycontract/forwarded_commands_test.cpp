#include "Basekit/proxycontract/forwarded_commands.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Basekit/runtime/unicode.h"

namespace {

using wmiproxy::EProxyFamily;
using wmiproxy::SForwardedCommand;

std::string U(const char16_t* text) { return text ? util::WideToUtf8(std::u16string(text)) : "(none)"; }

// The groups in which the service counts its forwarded procedures, by the
// subsystem that answers them.
std::string ServiceGroupOf(EProxyFamily family) {
    switch (family) {
        case EProxyFamily::VmMethods:
        case EProxyFamily::MfsStorageWmiMethods: return "virtual machine";
        case EProxyFamily::DiskMethods: return "virtual disk";
        case EProxyFamily::NetworkMethods: return "virtual network";
        case EProxyFamily::PlannedVmMethods:
        case EProxyFamily::SnapshotMethods: return "planned virtual machine and snapshot";
        case EProxyFamily::HvWmiMethods:
        case EProxyFamily::Methods2015:
        case EProxyFamily::HostWmiMethods: return "host, guest and collection";
        case EProxyFamily::ClusterMethods: return "cluster";
        case EProxyFamily::V1Methods: return "legacy namespace";
        case EProxyFamily::ServiceSide: return "answered by the service";
        case EProxyFamily::None: return "reaching nothing";
    }
    return "";
}

TEST(ForwardedCommands, TheServicesProcedures) {
    std::vector<std::string> procedures;
    std::map<std::string, int> perGroup;
    std::set<std::pair<std::string, std::string>> renamed;
    for (const SForwardedCommand& row : wmiproxy::ForwardedCommands()) {
        if (!row.procedure) continue;
        procedures.push_back(U(row.procedure));
        ++perGroup[ServiceGroupOf(row.family)];
        if (row.command && std::u16string(row.command) != row.procedure)
            renamed.emplace(U(row.procedure), U(row.command));
    }
    ASSERT_EQ(procedures.size(), 255u);
    // The registration order, at the edges of its runs.
    const std::pair<std::size_t, const char*> order[] = {
        {0, "HviDebugProduceException"},
        {1, "HviCanUseWmiMethods"},
        {5, "HviImpersonate"},
        {6, "HviCreateVm"},
        {43, "HviAddDvdDiskDrive"},
        {138, "HviEnumSnapshotDisks"},
        {139, "HviEnumSnapshotDisksEx"},
        {229, "HviWmiConfigBuildConfig"},
        {230, "HviGetConfigStoreRootPathSafe"},
        {254, "GetVirtualNetworkAdapterConfigurations"},
    };
    for (const auto& [at, name] : order) EXPECT_EQ(procedures[at], name) << at;
    EXPECT_EQ(perGroup, (std::map<std::string, int>{{"virtual machine", 43},
                                                    {"virtual disk", 21},
                                                    {"virtual network", 30},
                                                    {"planned virtual machine and snapshot", 51},
                                                    {"host, guest and collection", 51},
                                                    {"cluster", 30},
                                                    {"legacy namespace", 22},
                                                    {"answered by the service", 5},
                                                    {"reaching nothing", 2}}));
    EXPECT_EQ(renamed, (std::set<std::pair<std::string, std::string>>{
                           {"HviCluGetClusterResourceGrouNames", "HviCluGetClusterResourceGroupNames"}}));
}

TEST(ForwardedCommands, TheProxysCommands) {
    std::map<int, std::string> byPosition;
    std::map<std::string, int> perClass;
    std::set<std::string> unsent, unreached, sent, cached;
    for (const SForwardedCommand& row : wmiproxy::ForwardedCommands()) {
        if (row.procedure && row.command) sent.insert(U(row.command));
        if (row.position < 0) {
            if (row.command) unreached.insert(U(row.command));
            continue;
        }
        byPosition[row.position] = U(row.command);
        ++perClass[wmiproxy::FamilyClassName(row.family)];
        if (!row.procedure) unsent.insert(U(row.command));
        if (row.cached) cached.insert(U(row.command));
    }
    ASSERT_EQ(byPosition.size(), 250u);
    EXPECT_EQ(byPosition.begin()->first, 0);
    EXPECT_EQ(byPosition[0], "HviDebugProduceException");
    EXPECT_EQ(byPosition[91], "HviAttachVhdToPlannedVm");
    EXPECT_EQ(byPosition[222], "HviWmiConfigBuildConfig");
    EXPECT_EQ(byPosition[249], "GetVirtualNetworkAdapterConfigurations");
    EXPECT_EQ(perClass, (std::map<std::string, int>{{"CHvWmiVmMethods", 42},
                                                    {"CHvWmiPlannedVmMethods", 40},
                                                    {"CHvWmiNetworkMethods", 30},
                                                    {"CHvWmiClusterMethods", 30},
                                                    {"CHostWmiMethods", 23},
                                                    {"CHvWmiV1Methods", 22},
                                                    {"CHvWmiDiskMethods", 21},
                                                    {"CHvWmiMethods2015", 17},
                                                    {"CHvWmiMethods", 12},
                                                    {"CHvWmiSnapshotMethods", 11},
                                                    {"CMfsStorageWmiMethods", 2}}));
    // The service sends 250 names; 248 of them are proxy commands.
    EXPECT_EQ(sent.size(), 250u);
    EXPECT_EQ(unreached, (std::set<std::string>{"HviEnumSnapshotDisks", "HviEnumSnapshotDisksEx"}));
    EXPECT_EQ(unsent, (std::set<std::string>{"HviWmiConfigBuildConfigFast", "ShareGetAll"}));
    EXPECT_EQ(cached, (std::set<std::string>{"HviDebugProduceException", "HviWmiConfigBuildConfig", "HviListVms"}));
}

TEST(ForwardedCommands, RowsAreFoundByTheirExactNames) {
    const SForwardedCommand* misspelt = wmiproxy::FindProcedure(u"HviCluGetClusterResourceGrouNames");
    ASSERT_NE(misspelt, nullptr);
    EXPECT_EQ(wmiproxy::FindCommand(u"HviCluGetClusterResourceGroupNames"), misspelt);
    EXPECT_EQ(wmiproxy::FindProcedure(u"HviCluGetClusterResourceGroupNames"), nullptr);
    EXPECT_EQ(wmiproxy::FindCommand(u"HviCluGetClusterResourceGrouNames"), nullptr);
    EXPECT_EQ(wmiproxy::FindProcedure(u"hvicreatevm"), nullptr);
    EXPECT_EQ(wmiproxy::FindCommand(u"HviCanUseWmiMethods"), nullptr) << "answered by the service, never sent";
    EXPECT_EQ(wmiproxy::FindProcedure(u"ShareGetAll"), nullptr) << "a command no procedure sends";
    const SForwardedCommand* debug = wmiproxy::FindProcedure(wmiproxy::kHviDebugProduceException);
    ASSERT_NE(debug, nullptr);
    EXPECT_EQ(debug->family, EProxyFamily::VmMethods);
    EXPECT_EQ(wmiproxy::FindProcedure(wmiproxy::kHviSearchRequestResult)->family, EProxyFamily::ServiceSide);
}

}  // namespace
