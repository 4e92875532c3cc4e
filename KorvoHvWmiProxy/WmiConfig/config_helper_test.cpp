// The canonical forms of names, object paths and references in values.
#include <gtest/gtest.h>

#include <string>

#include "Basekit/runtime/unicode.h"
#include "KorvoHvWmiProxy/WmiConfig/config_helper.h"

namespace {

using wmiproxy::SHvWmiConfigHelper;

struct Case {
    std::u16string (*operation)(const std::u16string&);
    const char* name;
    std::u16string text;
    std::u16string expected;
};

TEST(SHvWmiConfigHelper, CanonicalForms) {
    const auto lower = &SHvWmiConfigHelper::ToLowerInvariant;
    const auto normalize = &SHvWmiConfigHelper::NormalizeObjectPath;
    const auto shorten = &SHvWmiConfigHelper::RemoveFullObjectPath;
    const Case cases[] = {
        {lower, "empty", u"", u""},
        {normalize, "empty", u"", u""},
        {shorten, "empty", u"", u""},
        {lower, "only ASCII capitals", u"AB\u00C4CD_Z9@[", u"ab\u00C4cd_z9@["},
        {lower, "non-ASCII capitals", u"\u00C4\u0130\u0391", u"\u00C4\u0130\u0391"},
        {normalize, "full path", uR"(\\HV-HOST01\root\virtualization\v2:Msvm_ComputerSystem.Name="A")",
         uR"(Msvm_ComputerSystem.Name="A")"},
        {normalize, "later colons kept", uR"(\\.\root\virtualization\v2:Msvm_X.InstanceID="Microsoft:A:B")",
         uR"(Msvm_X.InstanceID="Microsoft:A:B")"},
        {normalize, "no colon", uR"(\\HV-HOST01\root\virtualization\v2)", uR"(\\HV-HOST01\root\virtualization\v2)"},
        {normalize, "no leading backslashes", uR"(Msvm_X.InstanceID="Microsoft:A")",
         uR"(Msvm_X.InstanceID="Microsoft:A")"},
        {normalize, "one leading backslash", uR"(\HOST\root:Msvm_X.Id="1")", uR"(\HOST\root:Msvm_X.Id="1")"},
        {normalize, "nothing lowered", uR"(\\H\ROOT:MSVM_X.ID="A")", uR"(MSVM_X.ID="A")"},
        {shorten, "namespace in capitals on server dot",
         uR"(\\.\ROOT\VIRTUALIZATION\V2:Msvm_ResourceAllocationSettingData.InstanceID="Microsoft:A\B")",
         uR"(Msvm_ResourceAllocationSettingData.InstanceID="Microsoft:A\B")"},
        {shorten, "legacy namespace", uR"(\\HOST\root\virtualization:Msvm_X.Id="1")", uR"(Msvm_X.Id="1")"},
        {shorten, "text before the reference kept", uR"(Parent: \\HOST\root\virtualization\v2:Msvm_X.Id="1")",
         uR"(Parent: Msvm_X.Id="1")"},
        {shorten, "no backslashes before the namespace", uR"(\root\virtualization\v2:Msvm_X.Id="1")",
         uR"(\root\virtualization\v2:Msvm_X.Id="1")"},
        {shorten, "no colon after the namespace", uR"(\\HOST\root\virtualization\v2)",
         uR"(\\HOST\root\virtualization\v2)"},
        {shorten, "colon only before the namespace", uR"(A:\\HOST\root\virtualization\v2)",
         uR"(A:\\HOST\root\virtualization\v2)"},
        {shorten, "only the first of two references",
         uR"(\\A\root\virtualization\v2:X.Id="1";\\B\root\virtualization\v2:Y.Id="2")",
         uR"(X.Id="1";\\B\root\virtualization\v2:Y.Id="2")"},
        {shorten, "another namespace", uR"(\\HOST\root\cimv2:Win32_ComputerSystem.Name="HOST")",
         uR"(\\HOST\root\cimv2:Win32_ComputerSystem.Name="HOST")"},
        {shorten, "plain value", u"Microsoft:Hyper-V:SubType:2", u"Microsoft:Hyper-V:SubType:2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.operation(c.text), c.expected) << c.name << ": " << util::WideToUtf8(c.text);
}

}  // namespace
