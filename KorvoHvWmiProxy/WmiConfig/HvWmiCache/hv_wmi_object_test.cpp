// The records of the object cache: creation, look-ups, links and their
// resolution, clones, and the XML each record writes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_object.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_object_cache.h"
#include "KorvoHvWmiProxy/WmiConfig/hv_wmi_config.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace {

using wmiproxy::CHvWmiObject;
using wmiproxy::CHvWmiObjectCache;
using wmiproxy::CHvWmiObjectLink;
using wmiproxy::CHvWmiObjectProperty;
using cache_ptr = boost::shared_ptr<CHvWmiObjectCache>;
using object_ptr = boost::shared_ptr<CHvWmiObject>;

std::string MessageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const tarn::exception& e) {
        return e.Message();
    }
    return "(no failure)";
}

CHvWmiObject::properties_t Properties(std::initializer_list<CHvWmiObject::property_ptr> list) {
    CHvWmiObject::properties_t properties;
    for (const auto& p : list) properties[p->Name()] = p;
    return properties;
}

// A parentless object of the cache with links to the paths, by index.
object_ptr WithLinks(const cache_ptr& cache, const std::u16string& path,
                     const std::vector<std::pair<std::int32_t, std::u16string>>& links) {
    CHvWmiObject::links_t list;
    for (const auto& [index, target] : links) list.push_back(CHvWmiObjectLink::Create(cache, index, target));
    return CHvWmiObject::Create(cache, u"Msvm_Test", path, {}, list);
}

std::vector<std::pair<std::int32_t, std::u16string>> LinksOf(const object_ptr& object) {
    std::vector<std::pair<std::int32_t, std::u16string>> links;
    for (const auto& link : object->Links()) links.emplace_back(link->Index(), link->Path());
    return links;
}

std::string Written(const object_ptr& object) {
    const xml::document_ptr document = boost::make_shared<TiXmlDocument>();
    xml::xml_holder_t root = xml::AddRootElement(document, "cache");
    object->Serialize(root);
    return xml::PrintDocument(document.get());
}

// The checks of both graphs' records, the snapshot's and the cache's.
TEST(GraphRecords, CreationChecksInTheirOrder) {
    using wmiproxy::CHvWmiConfig;
    using wmiproxy::CHvWmiConfigObject;
    using wmiproxy::CHvWmiConfigObjectCache;
    using wmiproxy::CHvWmiConfigObjectLink;
    using wmiproxy::CHvWmiConfigObjectProperty;
    const cache_ptr cache = CHvWmiObjectCache::Create();
    const cache_ptr none;
    const auto snapshot = CHvWmiConfigObjectCache::Create();
    const boost::shared_ptr<CHvWmiConfigObjectCache> noSnapshot;
    struct Case {
        std::function<void()> create;
        const char* message;
    };
    const Case cases[] = {
        {[&] { CHvWmiObject::Create(none, u"", u"", {}, {}); },
         "CHvWmiObject::Create(): Incorrect parameter <cache: {null}>"},
        {[&] { CHvWmiObject::Create(cache, u"", u"", {}, {}); },
         "CHvWmiObject::Create(): Incorrect parameter <className: {empty}>"},
        {[&] { CHvWmiObject::Create(cache, u"Msvm_Test", u"", {}, {}); },
         "CHvWmiObject::Create(): Incorrect parameter <path: {empty}>"},
        {[&] { CHvWmiObject::Create(cache, u"Msvm_Test", u"P", {}, {nullptr}); },
         "CHvWmiObject::Create(): Incorrect parameter <links: {null}>"},
        {[&] { CHvWmiObjectLink::Create(none, -1, u""); },
         "CHvWmiObjectLink::Create(): Incorrect parameter <cache: {null}>"},
        {[&] { CHvWmiObjectLink::Create(cache, -1, u""); },
         "CHvWmiObjectLink::Create(): Incorrect parameter <index: {<0}>"},
        {[&] { CHvWmiObjectLink::Create(cache, 0, u""); },
         "CHvWmiObjectLink::Create(): Incorrect parameter <path: {empty}>"},
        {[&] { CHvWmiObjectLink::Create(cache, 0, u"P"); }, "(no failure)"},
        {[&] { CHvWmiObjectProperty::Create(u"", {}, false, true); },
         "CHvWmiObjectProperty::Create(): Incorrect parameter <name: {empty}>"},
        {[&] { CHvWmiConfig::Create(noSnapshot); }, "Incorrect parameter <cache: {null}>"},
        {[&] { CHvWmiConfigObject::Create(noSnapshot, u"", u"", {}, {}); },
         "CHvWmiConfigObject::Create(): Incorrect parameter <cache: {null}>"},
        {[&] { CHvWmiConfigObject::Create(snapshot, u"", u"", {}, {}); },
         "CHvWmiConfigObject::Create(): Incorrect parameter <className: {empty}>"},
        {[&] { CHvWmiConfigObject::Create(snapshot, u"C", u"", {}, {}); },
         "CHvWmiConfigObject::Create(): Incorrect parameter <path: {empty}>"},
        {[&] { CHvWmiConfigObjectLink::Create(noSnapshot, -1, u""); },
         "CHvWmiConfigObjectLink::Create(): Incorrect parameter <cache: {null}>"},
        {[&] { CHvWmiConfigObjectLink::Create(snapshot, -1, u""); },
         "CHvWmiConfigObjectLink::Create(): Incorrect parameter <index: {<0}>"},
        {[&] { CHvWmiConfigObjectLink::Create(snapshot, 0, u""); },
         "CHvWmiConfigObjectLink::Create(): Incorrect parameter <path: {empty}>"},
        {[&] { CHvWmiConfigObjectLink::Create(snapshot, 0, u"P"); }, "(no failure)"},
        {[&] { CHvWmiConfigObjectProperty::Create(u"", {u"v"}, false, false); },
         "CHvWmiConfigObjectProperty::Create(): Incorrect parameter <name: {empty}>"},
    };
    for (const Case& c : cases) EXPECT_EQ(MessageOf(c.create), c.message);
}

TEST(HvWmiObject, LinksAreKeptAndWrittenByIndex) {
    const cache_ptr cache = CHvWmiObjectCache::Create();
    const object_ptr object = CHvWmiObject::Create(
        cache, u"Msvm_ComputerSystem", uR"(Msvm_ComputerSystem.Name="VM")",
        Properties({CHvWmiObjectProperty::Create(u"Caption", {}, false, true),
                    CHvWmiObjectProperty::Create(u"Notes", {u""}, true, false),
                    CHvWmiObjectProperty::Create(u"Dedicated", {}, true, true),
                    CHvWmiObjectProperty::Create(u"Empty", {}, true, false),
                    CHvWmiObjectProperty::Create(u"ElementName", {u"Alpha"}, false, false)}),
        {CHvWmiObjectLink::Create(cache, 2, u"C"), CHvWmiObjectLink::Create(cache, 0, u"A"),
         CHvWmiObjectLink::Create(cache, 1, u"B")});
    EXPECT_EQ(LinksOf(object), (std::vector<std::pair<std::int32_t, std::u16string>>{{0, u"a"}, {1, u"b"}, {2, u"c"}}));
    EXPECT_EQ(object->ClassName(), u"msvm_computersystem");
    EXPECT_EQ(Written(object),
              R"(<cache><msvm_computersystem path='msvm_computersystem.name=&quot;vm&quot;'><properties>)"
              R"(<caption null="true" array="false"></caption><dedicated null="true" array="true" />)"
              R"(<elementname null="false" array="false">Alpha</elementname><empty null="false" array="true" />)"
              R"(<notes null="false" array="true"><value></value></notes></properties>)"
              R"(<links><link idx="0">a</link><link idx="1">b</link><link idx="2">c</link></links>)"
              R"(</msvm_computersystem></cache>)");
    EXPECT_EQ(Written(WithLinks(cache, u"Bare", {})),
              R"(<cache><msvm_test path="bare"><properties /><links /></msvm_test></cache>)");
}

TEST(HvWmiObject, PropertiesAreFoundInAnyCase) {
    const cache_ptr cache = CHvWmiObjectCache::Create();
    const auto name = CHvWmiObjectProperty::Create(u"ElementName", {u"Alpha"}, false, false);
    const object_ptr object = CHvWmiObject::Create(
        cache, u"Msvm_Test", u"P",
        Properties({name, CHvWmiObjectProperty::Create(u"Notes", {u"a"}, true, false),
                    CHvWmiObjectProperty::Create(u"Caption", {}, false, true)}),
        {});
    EXPECT_EQ(name->Name(), u"elementname");
    EXPECT_TRUE(object->IsPropertyExists(u"ELEMENTNAME"));
    EXPECT_EQ(object->GetProperty(u"ELEMENTNAME"), name);
    EXPECT_EQ(object->GetProperty(u"elementName")->GetWString(), u"Alpha");
    EXPECT_FALSE(object->IsPropertyExists(u"Element Name"));
    EXPECT_EQ(MessageOf([&] { object->GetProperty(u"Missing Name"); }),
              "CHvWmiObject::GetProperty(): Property 'Missing Name' not exists");
    EXPECT_EQ(MessageOf([&] { object->GetProperty(u"NOTES")->GetWString(); }),
              "CHvWmiObjectProperty::CheckScalarAccess(): Failed to access scalar property 'notes' with array getter");
    EXPECT_EQ(MessageOf([&] { object->GetProperty(u"Caption")->GetWString(); }),
              "CHvWmiObjectProperty::CheckScalarAccess(): Failed to access null scalar property 'caption'");
}

TEST(HvWmiObject, RemovingLinksRenumbersTheRest) {
    const cache_ptr cache = CHvWmiObjectCache::Create();
    const object_ptr shared = WithLinks(cache, u"P", {{0, u"A"}, {1, u"B"}, {2, u"A"}, {3, u"C"}});
    shared->RemoveLink(u"a");
    EXPECT_EQ(LinksOf(shared), (std::vector<std::pair<std::int32_t, std::u16string>>{{0, u"b"}, {1, u"c"}}));

    const object_ptr middle = WithLinks(cache, u"P", {{0, u"A"}, {1, u"B"}, {2, u"C"}, {3, u"D"}});
    middle->RemoveLink(u"b");
    EXPECT_EQ(LinksOf(middle), (std::vector<std::pair<std::int32_t, std::u16string>>{{0, u"a"}, {1, u"c"}, {2, u"d"}}));

    const object_ptr gaps = WithLinks(cache, u"P", {{0, u"A"}, {5, u"B"}, {7, u"C"}});
    gaps->RemoveLink(u"B");
    EXPECT_EQ(LinksOf(gaps), (std::vector<std::pair<std::int32_t, std::u16string>>{{0, u"a"}, {1, u"b"}, {2, u"c"}}))
        << "the argument is compared as given, and the links are numbered anyway";
}

TEST(HvWmiObject, LinksResolveInTheirOwnCacheOnce) {
    const cache_ptr cache = CHvWmiObjectCache::Create();
    const object_ptr vm = WithLinks(cache, u"VM", {{0, u"Settings"}});
    cache->AddObject(vm);
    const auto& link = vm->Links().front();
    // Not in the cache yet: the look-up fails, and is made again later.
    EXPECT_EQ(MessageOf([&] { vm->GetRelated(); }),
              "CHvWmiObjectCache::GetObject(): Failed to get WmiConfig object 'settings' from cache: Object not in the "
              "cache");
    object_ptr settings = WithLinks(cache, u"SETTINGS", {});
    cache->AddObject(settings);
    EXPECT_EQ(vm->GetRelated(), (std::list<object_ptr>{settings}));

    // The clone's links are new and look their targets up in the clone's cache.
    const cache_ptr other = CHvWmiObjectCache::Create();
    const object_ptr twin = WithLinks(other, u"Settings", {});
    other->AddObject(twin);
    const object_ptr clone = vm->Clone(other);
    ASSERT_EQ(clone->Links().size(), 1u);
    EXPECT_NE(clone->Links().front(), link);
    EXPECT_EQ(LinksOf(clone), LinksOf(vm));
    EXPECT_EQ(clone->Links().front()->Object(), twin);

    // A resolved link holds its target weakly and never looks up again.
    cache->AddObject(WithLinks(cache, u"settings", {}));
    settings.reset();
    EXPECT_EQ(link->Object(), nullptr);
    EXPECT_NE(cache->GetObject(u"Settings"), nullptr);

    // A link whose cache is gone says so.
    const object_ptr orphan = WithLinks(CHvWmiObjectCache::Create(), u"Orphan", {{0, u"Anything"}});
    EXPECT_EQ(MessageOf([&] { orphan->Links().front()->Object(); }),
              "CHvWmiObjectLink::Object(): The cache of the link to 'anything' no longer exists");
}

TEST(HvWmiObject, ACloneSharesThePropertiesInAnotherCache) {
    const cache_ptr cache = CHvWmiObjectCache::Create();
    const object_ptr object = CHvWmiObject::Create(
        cache, u"Msvm_Test", u"P", Properties({CHvWmiObjectProperty::Create(u"Name", {u"x"}, false, false)}), {});
    const object_ptr clone = object->Clone(CHvWmiObjectCache::Create());
    EXPECT_EQ(clone->GetProperty(u"name"), object->GetProperty(u"name"));
    EXPECT_EQ(clone->Path(), u"p");
    EXPECT_EQ(clone->ClassName(), u"msvm_test");
    EXPECT_EQ(MessageOf([&] { object->Clone(nullptr); }),
              "CHvWmiObject::Create(): Incorrect parameter <cache: {null}>");
}

TEST(HvWmiObjectCache, LooksUpNormalisedKeys) {
    const cache_ptr cache = CHvWmiObjectCache::Create();
    const object_ptr object = WithLinks(cache, uR"(Msvm_Test.Id="A")", {});
    cache->AddObject(object);
    EXPECT_EQ(cache->GetObject(uR"(\\HOST\root\virtualization\v2:MSVM_TEST.ID="A")"), object);
    EXPECT_FALSE(cache->IsObjectExists(uR"(\\HOST\root\virtualization\v2:Msvm_Test.Id="A")"));
    EXPECT_TRUE(cache->IsObjectExists(uR"(MSVM_TEST.ID="A")"));
    EXPECT_EQ(MessageOf([&] { cache->GetObject(uR"(\\HOST\root:Msvm_Test.Id="B")"); }),
              R"(CHvWmiObjectCache::GetObject(): Failed to get WmiConfig object 'Msvm_Test.Id="B"' from cache: )"
              "Object not in the cache");
}

}  // namespace
