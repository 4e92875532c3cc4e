#include "HostSim/testing/disk_host_generator.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "HostSim/client/client.h"
#include "HostSim/testing/private_host.h"
#include "Pal/volumetable/volumetable.h"
#include "tests/support/test_support.h"

TEST(DiskHostGenerator, TheHostHasItsDisksCountersAndVolumesOnThem) {
    korvo::test::ScopedHostRoot root;
    const std::string folder = root.Path() + "/generated";
    hostsim::testing::WriteDiskHost(folder, 8, 20);
    hostsim::testing::PrivateHost::Options options;
    options.fixtures = {folder};
    hostsim::testing::PrivateHost host(root.Path(), options);
    auto wmi = host.Connect();
    std::shared_ptr<hostsim::client::Enumerator> e;
    ASSERT_EQ(wmi->ExecQuery(u"root\\cimv2", u"SELECT * FROM Win32_PerfRawData_PerfDisk_PhysicalDisk", e),
              hostsim::wbem::kOk);
    std::vector<hostsim::cim::ObjectPtr> batch;
    std::set<std::u16string> names;
    hostsim::HRESULT hr;
    do {
        hr = e->Next(25, hostsim::client::kInfinite, batch);
        for (const auto& o : batch) {
            hostsim::cim::Value name;
            ASSERT_EQ(o->Get(u"Name", name), hostsim::wbem::kOk);
            names.insert(name.AsText());
        }
    } while (hr == hostsim::wbem::kOk);
    EXPECT_EQ(names.size(), 9u);
    EXPECT_EQ(names.count(u"0 C:"), 1u);
    EXPECT_EQ(names.count(u"7"), 1u);
    EXPECT_EQ(names.count(u"_Total"), 1u);

    const auto volumes = pal::volumetable::Read(root.Path()).Volumes();
    ASSERT_EQ(volumes.size(), 20u);
    EXPECT_TRUE(pal::volumetable::Read(root.Path()).Problems().empty());
    EXPECT_EQ(volumes[0].mountPaths, (std::vector<std::u16string>{u"C:\\"}));
    EXPECT_EQ(volumes[3].disks, (std::vector<std::uint32_t>{3, 4}));
    EXPECT_EQ(volumes[9].disks, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(volumes[19].mountPaths, (std::vector<std::u16string>{u"C:\\Mounts\\Vol0019\\"}));
}
