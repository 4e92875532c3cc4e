// The object cache on a private HostSim: keys and look-ups, the walk that
// collects a machine, closures taken out and removed, and a machine rebuilt.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/logging/memory_receiver.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_cache_test_util.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_config2.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_object_cache.h"
#include "KorvoHvWmiProxy/hyperv/hyperv_test_util.h"

namespace {

using impl_test::kAlpha;
using impl_test::kV2;
using wmiproxy::CHvWmiObject;
using wmiproxy::CHvWmiObjectCache;
using wmiproxy::CHvWmiObjectLink;
using cache_ptr = boost::shared_ptr<CHvWmiObjectCache>;
using object_ptr = boost::shared_ptr<CHvWmiObject>;
using links_t = std::vector<std::pair<std::int32_t, std::u16string>>;

constexpr char16_t kGamma[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\"";
constexpr char16_t kGammaSettings[] =
    u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\"";
constexpr char16_t kGammaMemory[] =
    u"Msvm_MemorySettingData.InstanceID=\"Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\\\\4764334D-E001-4176-82EE-"
    u"5594EC9B530E\"";

std::u16string Lower(std::u16string text) {
    for (char16_t& c : text) c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
    return text;
}

std::u16string Upper(std::u16string text) {
    for (char16_t& c : text) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    return text;
}

object_ptr WithLinks(const cache_ptr& cache, const std::u16string& path, const links_t& links) {
    CHvWmiObject::links_t list;
    for (const auto& [index, target] : links) list.push_back(CHvWmiObjectLink::Create(cache, index, target));
    return CHvWmiObject::Create(cache, u"Msvm_Test", path, {}, list);
}

links_t LinksOf(const object_ptr& object) {
    links_t links;
    for (const auto& link : object->Links()) links.emplace_back(link->Index(), link->Path());
    return links;
}

std::vector<std::u16string> KeysOf(const cache_ptr& cache) {
    std::vector<std::u16string> keys;
    for (const auto& [key, object] : cache->GetCacheMap()) keys.push_back(key);
    return keys;
}

class ObjectCacheTest : public impl_test::ProxyWmiTest {
protected:
    impl::wmi::managment_object_ptr Object(const std::u16string& path) { return Invoker()->GetObject(path); }
    std::uint32_t Queries(const char16_t* className) { return Sim().Engine().QueryCount(kV2, className); }

    cache_ptr cache_ = CHvWmiObjectCache::Create(cache_test::IncludedClasses());
};

TEST_F(ObjectCacheTest, AFullPathIsFoundByGetObjectButNotByIsObjectExists) {
    cache_->AddVM(Object(kAlpha), Invoker(), {});
    const std::u16string full = u"\\\\HV-HOST01\\root\\virtualization\\v2:" + Upper(kAlpha);
    EXPECT_EQ(cache_->GetObject(full)->Path(), Lower(kAlpha));
    EXPECT_EQ(cache_->GetObject(Object(kAlpha)), cache_->GetObject(full));
    EXPECT_FALSE(cache_->IsObjectExists(full));
    EXPECT_TRUE(cache_->IsObjectExists(Upper(kAlpha)));
    EXPECT_TRUE(cache_->IsObjectExists(Object(kAlpha)));
    EXPECT_FALSE(cache_->IsObjectExists(Object(kGamma)));
    EXPECT_EQ(impl_test::Catch([&] {
                  cache_->GetObject(u"\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_X.Id=\"Nope\"");
              }).message,
              "CHvWmiObjectCache::GetObject(): Failed to get WmiConfig object 'Msvm_X.Id=\"Nope\"' from cache: Object "
              "not in the cache");
    EXPECT_EQ(cache_->SelectObjectByClass(u"MSVM_COMPUTERSYSTEM").size(), 1u);
    EXPECT_EQ(cache_->SelectObjectByClass(u"Msvm_Memory").size(), 0u);
}

TEST_F(ObjectCacheTest, AddingReplacesRemovingDropsTheLinksEverywhereAndRenumbersAndUnmarks) {
    const object_ptr a = WithLinks(cache_, u"a", {{0, u"k"}, {1, u"l"}, {2, u"k"}});
    const object_ptr b = WithLinks(cache_, u"b", {{0, u"l"}, {1, u"k"}});
    cache_->AddObject(a);
    cache_->AddObject(b);
    cache_->AddObject(WithLinks(cache_, u"K", {}));
    const object_ptr k = WithLinks(cache_, u"k", {{0, u"a"}});
    cache_->AddObject(k);
    EXPECT_EQ(KeysOf(cache_), (std::vector<std::u16string>{u"a", u"b", u"k"}));
    EXPECT_EQ(cache_->GetObject(u"K"), k);

    cache_->RemoveObject(u"K");
    EXPECT_EQ(KeysOf(cache_), (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(LinksOf(a), (links_t{{0, u"l"}}));
    EXPECT_EQ(LinksOf(b), (links_t{{0, u"l"}}));
    const object_ptr gaps = WithLinks(cache_, u"gaps", {{3, u"l"}, {5, u"l"}});
    cache_->AddObject(gaps);
    cache_->RemoveObject(u"absent");
    EXPECT_EQ(LinksOf(gaps), (links_t{{0, u"l"}, {1, u"l"}})) << "renumbered all the same";

    // A key is known once however often it was stored: after one removal a walk collects it again.
    const std::u16string memory = Lower(kGammaMemory);
    cache_->AddObject(WithLinks(cache_, memory, {}));
    cache_->AddObject(WithLinks(cache_, memory, {}));
    cache_->RemoveObject(memory);
    const std::uint32_t queries = Queries(u"Msvm_MemorySettingData");
    cache_->CollectRelated(Invoker(), Object(kGammaSettings), cache_test::IncludedClasses(), {});
    EXPECT_EQ(cache_->GetObject(memory)->ClassName(), u"msvm_memorysettingdata");
    EXPECT_EQ(Queries(u"Msvm_MemorySettingData"), queries + 1);
}

TEST_F(ObjectCacheTest, TheWalkLinksAcceptedAssociatorsOnlyAndKnownOnesWithoutQueries) {
    cache_->AddToPreCache(Object(kGammaMemory));
    const std::uint32_t memory = Queries(u"Msvm_MemorySettingData");
    const std::uint32_t processors = Queries(u"Msvm_ProcessorSettingData");
    const auto links = cache_->CollectRelated(Invoker(), Object(kGammaSettings), cache_test::IncludedClasses(),
                                              {u"msvm_processorsettingdata"});

    // Expected: the settings' associators in WMI's order, without the machine
    // and the security settings (not included), the checkpoint and the
    // processor (excluded).
    links_t expected;
    for (auto all = Invoker()->ExecQuery(std::u16string(u"associators of {") + kGammaSettings + u"}");;) {
        const auto related = all->Next();
        if (!related) break;
        const std::u16string type = related->GetString(u"__CLASS");
        const std::u16string path = related->GetString(u"__RELPATH");
        if (!cache_test::IncludedClasses().count(Lower(type)) || type == u"Msvm_ProcessorSettingData" ||
            path.find(u"0F1E2D3C") != std::u16string::npos)
            continue;
        expected.emplace_back(static_cast<std::int32_t>(expected.size()), Lower(path));
    }
    links_t got;
    for (const auto& link : links) got.emplace_back(link->Index(), link->Path());
    EXPECT_EQ(got, expected);
    ASSERT_EQ(got.size(), 12u);

    EXPECT_FALSE(cache_->IsObjectExists(kGammaMemory)) << "known, so not collected";
    EXPECT_FALSE(cache_->IsObjectExists(kGammaSettings)) << "the caller stores the object it walked";
    EXPECT_EQ(Queries(u"Msvm_MemorySettingData"), memory);
    EXPECT_EQ(Queries(u"Msvm_ProcessorSettingData"), processors);
    // Each collected part links back to the settings, whose walk had begun: a cycle ends there.
    const object_ptr storage = cache_->SelectObjectByClass(u"Msvm_StorageSettingData").front();
    EXPECT_EQ(LinksOf(storage), (links_t{{0, Lower(kGammaSettings)}}));
}

TEST_F(ObjectCacheTest, ASecondAddVmReplacesOnlyTheMachinesRecord) {
    cache_->AddVM(Object(kGamma), Invoker(), {});
    const auto first = cache_->GetCacheMap();
    EXPECT_EQ(first.size(), 20u);
    const std::uint32_t settings = Queries(u"Msvm_VirtualSystemSettingData");
    const std::uint32_t machines = Queries(u"Msvm_ComputerSystem");
    cache_->AddVM(Object(kGamma), Invoker(), {});
    const auto second = cache_->GetCacheMap();
    ASSERT_EQ(second.size(), first.size());
    for (const auto& [key, object] : first) {
        if (key == Lower(kGamma)) {
            EXPECT_NE(second.at(key), object);
            EXPECT_EQ(LinksOf(second.at(key)), LinksOf(object));
        } else {
            EXPECT_EQ(second.at(key), object) << util::WideToUtf8(key);
        }
    }
    EXPECT_EQ(Queries(u"Msvm_VirtualSystemSettingData"), settings);
    EXPECT_EQ(Queries(u"Msvm_ComputerSystem"), machines + 1) << "the machine's associators alone";
}

TEST_F(ObjectCacheTest, RemovingAClosureRemovesExactlyIt) {
    cache_->AddVM(Object(kAlpha), Invoker(), {});
    const std::vector<std::u16string> alpha = KeysOf(cache_);
    cache_->AddVM(Object(kGamma), Invoker(), {});
    const object_ptr outside = WithLinks(cache_, u"outside", {{0, Lower(kGammaMemory)}, {1, Lower(kAlpha)}});
    cache_->AddObject(outside);
    const std::size_t all = cache_->GetCacheMap().size();

    cache_->RemoveAllRelated(u"Msvm_X.Id=\"uncached\"");
    EXPECT_EQ(cache_->GetCacheMap().size(), all);
    cache_->RemoveAllRelated(Upper(kGamma));
    std::vector<std::u16string> left = alpha;
    left.push_back(u"outside");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(KeysOf(cache_), left);
    EXPECT_EQ(LinksOf(outside), (links_t{{0, Lower(kAlpha)}})) << "its link into Gamma went";
    cache_->RemoveAllRelated(cache_->GetObject(kAlpha));
    EXPECT_EQ(KeysOf(cache_), (std::vector<std::u16string>{u"outside"}));
}

TEST_F(ObjectCacheTest, AMachinesCacheLinksIntoItselfAndWritesItsClosureByKey) {
    cache_->AddVM(Object(kGamma), Invoker(), {});
    cache_->AddVM(Object(kAlpha), Invoker(), {});
    const cache_ptr gamma = cache_->GetCacheForObject(Upper(kGamma));
    const std::vector<std::u16string> keys = KeysOf(gamma);
    ASSERT_EQ(keys.size(), 20u);
    for (const std::u16string& key : keys) EXPECT_NE(key.find(u"c3d4e5f6"), std::u16string::npos);
    for (const auto& [key, object] : gamma->GetCacheMap()) {
        EXPECT_NE(object, cache_->GetObject(key)) << "a clone";
        for (const auto& related : object->GetRelated()) {
            EXPECT_EQ(related, gamma->GetObject(related->Path()));
            EXPECT_NE(related, cache_->GetObject(related->Path()));
        }
    }
    // The XML: one "cache" element with the objects by key.
    const std::string text = wmiproxy::CHvWmiConfig2::Create(gamma)->Serialize();
    std::vector<std::u16string> written;
    for (std::size_t at = text.find(" path='"); at != std::string::npos; at = text.find(" path='", at + 1)) {
        const std::size_t start = at + 7;
        std::string path = text.substr(start, text.find('\'', start) - start);
        for (std::size_t q = path.find("&quot;"); q != std::string::npos; q = path.find("&quot;"))
            path.replace(q, 6, "\"");
        written.push_back(util::Utf8ToWide(path));
    }
    EXPECT_EQ(written, keys);
    EXPECT_EQ(text.rfind("<CHvWmiConfig><cache><msvm_computersystem path=", 0), 0u) << text.substr(0, 80);

    EXPECT_EQ(wmiproxy::CHvWmiConfig2::Create(cache_->GetCacheForObject(u"Msvm_X.Id=\"uncached\""))->Serialize(),
              "<CHvWmiConfig><cache /></CHvWmiConfig>");
    EXPECT_EQ(impl_test::Catch([] { wmiproxy::CHvWmiConfig2::Create(nullptr); }).message,
              "Incorrect parameter <cache: {null}>");
}

// The lines the log took since `from` (its length then) that hold the text, from it on.
std::vector<std::string> LinesWith(const logging::scoped_log_capture_t& log, std::size_t from,
                                   const std::string& text) {
    std::vector<std::string> lines;
    const std::string all = log.text().substr(from);
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        lines.push_back(all.substr(at, all.find('\n', at) - at));
    return lines;
}

// A failed update leaves no copy of the machine that could be older than the
// host's change: the next build collects it again.
TEST_F(ObjectCacheTest, AFailedUpdateIsLoggedAndDropsTheMachine) {
    logging::scoped_log_capture_t log;
    cache_->UpdateVmObject(Object(kGamma), Invoker(), {});
    const auto before = cache_->GetCacheMap();
    ASSERT_EQ(before.size(), 20u);

    hostsim::FaultRule failing;
    failing.operation = hostsim::Operation::ExecQuery;
    failing.className = u"Msvm_EthernetPortAllocationSettingData";
    failing.result = hostsim::wbem::kFailed;
    ASSERT_EQ(Wmi().AddFault(failing), hostsim::wbem::kOk);
    std::size_t mark = log.text().size();
    cache_->UpdateVmObject(Object(kGamma), Invoker(), {});
    const auto failures = LinesWith(log, mark, "[HvWmiConfigBuilder] UpdateVmObject: ");
    ASSERT_EQ(failures.size(), 1u) << log.text().substr(mark);
    EXPECT_NE(
        log.text().find("Failed to execute wmi query 'associators of {Msvm_EthernetPortAllocationSettingData", mark),
        std::string::npos)
        << "the failure's text";
    EXPECT_TRUE(LinesWith(log, mark, "Adding temporary object to cache").empty());
    EXPECT_TRUE(cache_->GetCacheMap().empty()) << "Gamma's objects were all there was";

    // A rebuild replaces every object of the machine.
    Set(kGammaMemory, u"VirtualQuantity", hostsim::cim::Value::Unsigned(hostsim::cim::CimType::UInt64, 8192));
    mark = log.text().size();
    cache_->UpdateVmObject(Object(kGamma), Invoker(), {});
    const auto after = cache_->GetCacheMap();
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [key, object] : before) EXPECT_NE(after.at(key), object);
    EXPECT_EQ(cache_->GetObject(kGammaMemory)->GetProperty(u"VirtualQuantity")->GetWString(), u"8192");
    EXPECT_EQ(LinesWith(log, mark, "cli      | "),
              (std::vector<std::string>{
                  "cli      | Updating VM object in cache: begin", "cli      | Adding temporary object to cache: begin",
                  "cli      | Adding temporary object to cache: end", "cli      | Updating VM object in cache: end"}));
}

TEST(ObjectCacheXml, AnEmptyCacheWritesAnEmptyCacheElement) {
    EXPECT_EQ(wmiproxy::CHvWmiConfig2::Create(CHvWmiObjectCache::Create())->Serialize(),
              "<CHvWmiConfig><cache /></CHvWmiConfig>");
}

}  // namespace
