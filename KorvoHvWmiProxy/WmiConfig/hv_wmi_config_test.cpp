// The snapshot built live from WMI and its XML text, read back by xmllint and
// by a reader in Python written from the layout.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "KorvoHvWmiProxy/WmiConfig/hv_wmi_config.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"
#include "tests/support/test_support.h"

namespace {

using wmiproxy::CHvWmiConfig;
using wmiproxy::CHvWmiConfigObject;
using wmiproxy::CHvWmiConfigObjectCache;
using wmiproxy::CHvWmiConfigObjectLink;
using wmiproxy::CHvWmiConfigObjectProperty;
using cache_ptr = boost::shared_ptr<CHvWmiConfigObjectCache>;

constexpr char16_t kVm[] = uR"(Msvm_ComputerSystem.CreationClassName="Msvm_ComputerSystem",Name="VM-1")";
constexpr char16_t kSettings[] = uR"(Msvm_VirtualSystemSettingData.InstanceID="Microsoft:VM-1")";
constexpr char16_t kMemory[] = uR"(Msvm_MemorySettingData.InstanceID="Microsoft:VM-1\Memory")";

CHvWmiConfigObject::properties_t Properties(std::initializer_list<boost::shared_ptr<CHvWmiConfigObjectProperty>> list) {
    CHvWmiConfigObject::properties_t properties;
    for (const auto& p : list) properties[p->Name()] = p;
    return properties;
}

// A machine, its settings and its memory, the memory added twice under paths
// that differ in case only.
cache_ptr Graph() {
    cache_ptr cache = CHvWmiConfigObjectCache::Create();
    const auto vm = CHvWmiConfigObject::Create(
        cache, u"Msvm_ComputerSystem", kVm,
        Properties({CHvWmiConfigObjectProperty::Create(u"ElementName", {u"Alpha <VM>"}, false, false),
                    CHvWmiConfigObjectProperty::Create(u"Caption", {}, false, true),
                    CHvWmiConfigObjectProperty::Create(u"Dedicated", {}, true, true),
                    CHvWmiConfigObjectProperty::Create(u"Notes", {u"First", u"", u"B&b"}, true, false)}),
        {CHvWmiConfigObjectLink::Create(cache, 2, kSettings), CHvWmiConfigObjectLink::Create(cache, 0, kMemory),
         CHvWmiConfigObjectLink::Create(cache, 1, kSettings)});
    cache->AddObject(vm);
    cache->AddObject(CHvWmiConfigObject::Create(cache, u"Msvm_VirtualSystemSettingData", kSettings, {}, {}));
    std::u16string upper = kMemory;
    for (char16_t& c : upper)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 0x20);
    cache->AddObject(CHvWmiConfigObject::Create(
        cache, u"Msvm_MemorySettingData", upper,
        Properties({CHvWmiConfigObjectProperty::Create(u"VirtualQuantity", {u"1024"}, false, false)}), {}));
    cache->AddObject(CHvWmiConfigObject::Create(
        cache, u"Msvm_MemorySettingData", kMemory,
        Properties({CHvWmiConfigObjectProperty::Create(u"VirtualQuantity", {u"4096"}, false, false),
                    CHvWmiConfigObjectProperty::Create(u"Status", {}, false, false)}),
        {CHvWmiConfigObjectLink::Create(cache, 0, kSettings)}));
    return cache;
}

constexpr char kGolden[] =
    R"(<CHvWmiConfig><cache>)"
    R"(<msvm_computersystem path='msvm_computersystem.creationclassname=&quot;msvm_computersystem&quot;,name=&quot;vm-1&quot;'>)"
    R"(<properties><caption null="true" array="false"></caption><dedicated null="true" array="true" />)"
    R"(<elementname null="false" array="false">Alpha &lt;VM&gt;</elementname>)"
    R"(<notes null="false" array="true"><value>First</value><value></value><value>B&amp;b</value></notes></properties>)"
    R"(<links><link idx="0">msvm_memorysettingdata.instanceid=&quot;microsoft:vm-1\memory&quot;</link>)"
    R"(<link idx="1">msvm_virtualsystemsettingdata.instanceid=&quot;microsoft:vm-1&quot;</link>)"
    R"(<link idx="2">msvm_virtualsystemsettingdata.instanceid=&quot;microsoft:vm-1&quot;</link></links>)"
    R"(</msvm_computersystem>)"
    R"(<msvm_memorysettingdata path='msvm_memorysettingdata.instanceid=&quot;microsoft:vm-1\memory&quot;'>)"
    R"(<properties><status null="false" array="false"></status>)"
    R"(<virtualquantity null="false" array="false">4096</virtualquantity></properties>)"
    R"(<links><link idx="0">msvm_virtualsystemsettingdata.instanceid=&quot;microsoft:vm-1&quot;</link></links>)"
    R"(</msvm_memorysettingdata>)"
    R"(<msvm_virtualsystemsettingdata path='msvm_virtualsystemsettingdata.instanceid=&quot;microsoft:vm-1&quot;'>)"
    R"(<properties /><links /></msvm_virtualsystemsettingdata>)"
    R"(</cache></CHvWmiConfig>)";

// Reads a snapshot by its layout, checks what the layout promises and prints
// the objects: one line per object, property and link.
constexpr char kReader[] = R"(
import sys, xml.etree.ElementTree as ET
def fail(why):
    sys.exit('bad snapshot: ' + why)
root = ET.parse(sys.argv[1]).getroot()
if root.tag != 'CHvWmiConfig' or root.attrib or len(root) != 1: fail('root')
cache = root[0]
if cache.tag != 'cache' or cache.attrib: fail('cache element')
paths = [o.get('path') for o in cache]
if paths != sorted(paths): fail('objects not by path')
for o in cache:
    if list(o.attrib) != ['path'] or o.tag != o.tag.lower() or o.get('path') != o.get('path').lower(): fail(o.tag)
    if [c.tag for c in o] != ['properties', 'links']: fail('children of ' + o.tag)
    print('object', o.tag, o.get('path'))
    props, links = o
    names = [p.tag for p in props]
    if names != sorted(names): fail('properties not by name')
    for p in props:
        if p.tag != p.tag.lower() or list(p.attrib) != ['null', 'array']: fail('property ' + p.tag)
        null, array = p.get('null'), p.get('array')
        if array == 'true':
            if p.text or any(v.tag != 'value' or len(v) for v in p): fail('array ' + p.tag)
            if null == 'true' and len(p): fail('null array with values')
            print(' array', p.tag, 'null=' + null, [v.text or '' for v in p])
        else:
            if len(p): fail('scalar with elements')
            if null == 'true' and p.text: fail('null scalar with text')
            print(' scalar', p.tag, 'null=' + null, repr(p.text or ''))
    idx = [int(l.get('idx')) for l in links]
    if idx != sorted(idx) or any(l.tag != 'link' or list(l.attrib) != ['idx'] for l in links): fail('links')
    for l in links:
        print(' link', l.get('idx'), l.text)
)";

constexpr char kRead[] =
    R"(object msvm_computersystem msvm_computersystem.creationclassname="msvm_computersystem",name="vm-1"
 scalar caption null=true ''
 array dedicated null=true []
 scalar elementname null=false 'Alpha <VM>'
 array notes null=false ['First', '', 'B&b']
 link 0 msvm_memorysettingdata.instanceid="microsoft:vm-1\memory"
 link 1 msvm_virtualsystemsettingdata.instanceid="microsoft:vm-1"
 link 2 msvm_virtualsystemsettingdata.instanceid="microsoft:vm-1"
object msvm_memorysettingdata msvm_memorysettingdata.instanceid="microsoft:vm-1\memory"
 scalar status null=false ''
 scalar virtualquantity null=false '4096'
 link 0 msvm_virtualsystemsettingdata.instanceid="microsoft:vm-1"
object msvm_virtualsystemsettingdata msvm_virtualsystemsettingdata.instanceid="microsoft:vm-1"
)";

// Writes the text to a file of the host root; its path.
std::string Written(const korvo::test::ScopedHostRoot& root, const std::string& name, const std::string& text) {
    const std::string path = (std::filesystem::path(root.Path()) / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(HvWmiConfigXml, AGraphRendersItsLayout) {
    const std::string text = CHvWmiConfig::Create(Graph())->Serialize();
    EXPECT_EQ(text, kGolden);
    korvo::test::ScopedHostRoot root;
    const std::string file = Written(root, "config.xml", text);
    std::string out;
    EXPECT_EQ(korvo::test::RunCommand("xmllint --noout '" + file + "' 2>&1", out), 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(korvo::test::RunCommand("python3 '" + Written(root, "read.py", kReader) + "' '" + file + "' 2>&1", out),
              0);
    EXPECT_EQ(out, kRead);
}

TEST(HvWmiConfigXml, AnEmptySnapshotHoldsAnEmptyCache) {
    EXPECT_EQ(CHvWmiConfig::Create(CHvWmiConfigObjectCache::Create())->Serialize(),
              "<CHvWmiConfig><cache /></CHvWmiConfig>");
}

TEST(HvWmiConfigObjects, AParentWithoutNodeFailsTheWriting) {
    xml::xml_holder_t nowhere;
    const auto property = CHvWmiConfigObjectProperty::Create(u"Name", {u"v"}, false, false);
    try {
        property->Serialize(nowhere);
        ADD_FAILURE() << "written without a parent";
    } catch (const tarn::exception& e) {
        EXPECT_EQ(e.Message(), "Failed to create XML element [name]. Parent node is not specified.");
        EXPECT_NE(e.Location().find("Property::Serialize"), std::string::npos) << e.Location();
    }
}

// The text written straight is the print of the document the records make,
// whatever their texts hold.
TEST(HvWmiConfigXml, TheWrittenTextIsThePrintOfTheDocument) {
    std::u16string every;
    for (char16_t c = 1; c < 0x300; ++c) every += c;
    every += u"\U0001F600\uFFFD\u20AC";
    every += static_cast<char16_t>(0xD800);  // a lone half: written as the conversion writes it
    every += u"z";
    const std::u16string quotes = u"say \"hi\" it's <a b='c'>&amp;</a>";
    std::u16string notes;
    while (notes.size() < 50000) notes += u"<Disk Path=\"C:\\VMs\\data.vhdx\" Size=\"42\"/>\u00E9\t";
    const cache_ptr cache = Graph();
    const auto odd = CHvWmiConfigObject::Create(
        cache, u"Msvm_Odd", u"Msvm_Odd.InstanceID=\"it's \\\"quoted\\\" & <odd>\"",
        Properties({CHvWmiConfigObjectProperty::Create(u"Every", {every}, false, false),
                    CHvWmiConfigObjectProperty::Create(u"Quotes", {quotes, quotes + u"\"", u"'"}, true, false),
                    CHvWmiConfigObjectProperty::Create(u"Notes", {notes, u""}, true, false),
                    CHvWmiConfigObjectProperty::Create(u"Empty", {}, true, false),
                    CHvWmiConfigObjectProperty::Create(u"Blank", {u""}, false, false),
                    // Texts of three bytes a unit, a lone half last, and a pair alone.
                    CHvWmiConfigObjectProperty::Create(u"Wide",
                                                       {std::u16string(u"\u20AC\uFFFF") + char16_t(0xD800),
                                                        std::u16string(1, char16_t(0xDC00)), u"\U0001F600"},
                                                       true, false)}),
        {CHvWmiConfigObjectLink::Create(cache, 7, u"Msvm_Odd.InstanceID=\"<&>\"")});
    cache->AddObject(odd);
    cache->AddObject(CHvWmiConfigObject::Create(cache, u"Msvm_Bare", u"Msvm_Bare.Id=1", {}, {}));
    for (const cache_ptr& graph : {cache, CHvWmiConfigObjectCache::Create()}) {
        const auto document = boost::make_shared<TiXmlDocument>();
        xml::xml_holder_t root = xml::AddRootElement(document, "CHvWmiConfig");
        graph->Serialize(root);
        EXPECT_EQ(CHvWmiConfig::Create(graph)->Serialize(), xml::PrintDocument(document.get()));
    }
}

}  // namespace
