/*
 * Checks which path texts ParsePath accepts and refuses, and that paths written by RelPath and
 * ToString are read back unchanged. The first two tests loop over tables of literals; the last two
 * build a path in memory, format it and parse the result, so writer and reader have to agree on
 * the escaping.
 */
#include <gtest/gtest.h>

#include "HostSim/cim/path.h"

namespace hostsim::cim {
namespace {

TEST(PathTest, ParsesTheFormsWmiWrites) {
    struct Case {
        const char16_t* text;
        const char16_t* server;
        const char16_t* ns;
        const char16_t* cls;
        // Only the number of keys is compared in this table, not their names or values.
        std::size_t keys;
        bool singleton;
    };
    const Case cases[] = {
        {u"Msvm_ComputerSystem", u"", u"", u"Msvm_ComputerSystem", 0, false},
        {u"\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name="
         u"\"A\"",
         u"HV-HOST01", u"root\\virtualization\\v2", u"Msvm_ComputerSystem", 2, false},
        {u"//./root/cimv2:Win32_Processor.DeviceID=\"CPU0\"", u".", u"root\\cimv2", u"Win32_Processor", 1, false},
        {u"root\\cimv2:Win32_OperatingSystem=@", u"", u"root\\cimv2", u"Win32_OperatingSystem", 0, true},
        {u"Win32_DiskDrive.Index=3", u"", u"", u"Win32_DiskDrive", 1, false},
        {u"X=\"only\"", u"", u"", u"X", 1, false},
    };
    for (const auto& c : cases) {
        // Narrowing each char16_t to char works for the trace because these paths are plain ASCII.
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
        ObjectPath p;
        ASSERT_EQ(ParsePath(c.text, p), wbem::kOk);
        EXPECT_EQ(p.server, c.server);
        EXPECT_EQ(p.nameSpace, c.ns);
        EXPECT_EQ(p.className, c.cls);
        EXPECT_EQ(p.keys.size(), c.keys);
        EXPECT_EQ(p.singleton, c.singleton);
    }
}

TEST(PathTest, RejectsMalformedPaths) {
    // Each entry breaks the grammar at a different point: A=@x has text after the singleton mark,
    // and 1Class starts with a digit.
    for (const char16_t* bad :
         {u"", u".Name=\"x\"", u"A.Name=\"unterminated", u"A.=\"x\"", u"A.Name=\"x\"junk", u"\\\\server",
          u"\\\\server\\root", u"A.Name=", u"1Class", u"A=@x", u"A.Name=\"x\",", u"A.Name=12x"}) {
        ObjectPath p;
        EXPECT_EQ(ParsePath(bad, p), wbem::kInvalidObjectPath);
    }
}

TEST(PathTest, EscapesQuotesAndBackslashesInKeyValues) {
    ObjectPath p;
    p.className = u"Msvm_VirtualSystemSettingData";
    p.keys.push_back({u"InstanceID", Value::Text(u"Microsoft:A\\B\"C")});
    std::u16string rel = p.RelPath();
    EXPECT_EQ(rel, u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:A\\\\B\\\"C\"");
    ObjectPath back;
    // Parsing must succeed before keys[0] is read, hence ASSERT rather than EXPECT.
    ASSERT_EQ(ParsePath(rel, back), wbem::kOk);
    EXPECT_EQ(back.keys[0].value.AsText(), u"Microsoft:A\\B\"C");
}

TEST(PathTest, ReferenceInsideAKeyRoundTrips) {
    ObjectPath inner;
    inner.server = u"H";
    inner.nameSpace = u"root\\virtualization\\v2";
    inner.className = u"Msvm_ComputerSystem";
    inner.keys.push_back({u"Name", Value::Text(u"G")});
    ObjectPath outer;
    outer.className = u"Msvm_SettingsDefineState";
    // The inner path already contains quotes and backslashes, and RelPath escapes them again.
    // Parsing must remove exactly one level and give back the inner path as text.
    outer.keys.push_back({u"ManagedElement", Value::Text(inner.ToString())});
    ObjectPath back;
    ASSERT_EQ(ParsePath(outer.RelPath(), back), wbem::kOk);
    EXPECT_EQ(back.keys[0].value.AsText(), inner.ToString());
}

}  // namespace
}  // namespace hostsim::cim
