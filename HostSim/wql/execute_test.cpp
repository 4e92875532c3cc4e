#include <gtest/gtest.h>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/repository.h"
#include "HostSim/wql/execute.h"
#include "Pal/textcodec/textcodec.h"

namespace hostsim::wql {
namespace {

// Test texts in messages, as UTF-8.
std::string Narrow(std::u16string_view s) {
    return pal::textcodec::Utf16ToUtf8(s, pal::textcodec::BadInput::Replace).text;
}

using cim::ObjectPtr;
using cim::Value;

// A host, three machines, their settings linked by an association, and an event
// class with an embedded-object property.
constexpr char kFixture[] = R"(<CIM CIMVERSION="2.0" DTDVERSION="2.0"><DECLARATION><DECLGROUP>
<LOCALNAMESPACEPATH><NAMESPACE NAME="root"/><NAMESPACE NAME="virtualization"/><NAMESPACE NAME="v2"/></LOCALNAMESPACEPATH>
<VALUE.OBJECT><CLASS NAME="CIM_ManagedElement"><PROPERTY NAME="ElementName" TYPE="string"/></CLASS></VALUE.OBJECT>
<VALUE.OBJECT><CLASS NAME="CIM_ComputerSystem" SUPERCLASS="CIM_ManagedElement">
 <PROPERTY NAME="CreationClassName" TYPE="string"><QUALIFIER NAME="Key" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER></PROPERTY>
 <PROPERTY NAME="Name" TYPE="string"><QUALIFIER NAME="Key" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER></PROPERTY>
 <PROPERTY NAME="EnabledState" TYPE="uint16"/>
 <PROPERTY.ARRAY NAME="OperationalStatus" TYPE="uint16"/>
</CLASS></VALUE.OBJECT>
<VALUE.OBJECT><CLASS NAME="Msvm_ComputerSystem" SUPERCLASS="CIM_ComputerSystem">
 <PROPERTY NAME="OnTimeInMilliseconds" TYPE="uint64"/>
 <PROPERTY NAME="Dynamic" TYPE="boolean"/>
 <PROPERTY NAME="Notes" TYPE="string"/>
</CLASS></VALUE.OBJECT>
<VALUE.OBJECT><CLASS NAME="CIM_SettingData" SUPERCLASS="CIM_ManagedElement">
 <PROPERTY NAME="InstanceID" TYPE="string"><QUALIFIER NAME="Key" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER></PROPERTY>
</CLASS></VALUE.OBJECT>
<VALUE.OBJECT><CLASS NAME="Msvm_VirtualSystemSettingData" SUPERCLASS="CIM_SettingData"/></VALUE.OBJECT>
<VALUE.OBJECT><CLASS NAME="Msvm_SettingsDefineState">
 <QUALIFIER NAME="Association" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER>
 <PROPERTY.REFERENCE NAME="ManagedElement" REFERENCECLASS="CIM_ManagedElement"><QUALIFIER NAME="Key" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER></PROPERTY.REFERENCE>
 <PROPERTY.REFERENCE NAME="SettingData" REFERENCECLASS="CIM_SettingData"><QUALIFIER NAME="Key" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER></PROPERTY.REFERENCE>
</CLASS></VALUE.OBJECT>
<VALUE.OBJECT><CLASS NAME="Sim_Event"><PROPERTY NAME="Id" TYPE="uint32"><QUALIFIER NAME="Key" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER></PROPERTY>
 <PROPERTY NAME="TargetInstance" TYPE="object"/></CLASS></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="CIM_ComputerSystem"><PROPERTY NAME="CreationClassName" TYPE="string"><VALUE>CIM_ComputerSystem</VALUE></PROPERTY>
 <PROPERTY NAME="Name" TYPE="string"><VALUE>HOST</VALUE></PROPERTY><PROPERTY NAME="ElementName" TYPE="string"><VALUE>host</VALUE></PROPERTY>
 <PROPERTY NAME="EnabledState" TYPE="uint16"><VALUE>2</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_ComputerSystem"><PROPERTY NAME="CreationClassName" TYPE="string"><VALUE>Msvm_ComputerSystem</VALUE></PROPERTY>
 <PROPERTY NAME="Name" TYPE="string"><VALUE>A</VALUE></PROPERTY><PROPERTY NAME="ElementName" TYPE="string"><VALUE>vmA</VALUE></PROPERTY>
 <PROPERTY NAME="EnabledState" TYPE="uint16"><VALUE>2</VALUE></PROPERTY><PROPERTY NAME="Dynamic" TYPE="boolean"><VALUE>true</VALUE></PROPERTY>
 <PROPERTY NAME="OnTimeInMilliseconds" TYPE="uint64"><VALUE>18446744073709551615</VALUE></PROPERTY>
 <PROPERTY NAME="Notes" TYPE="string"><VALUE>O'Brien\and more</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_ComputerSystem"><PROPERTY NAME="CreationClassName" TYPE="string"><VALUE>Msvm_ComputerSystem</VALUE></PROPERTY>
 <PROPERTY NAME="Name" TYPE="string"><VALUE>B</VALUE></PROPERTY><PROPERTY NAME="ElementName" TYPE="string"><VALUE>vmB</VALUE></PROPERTY>
 <PROPERTY NAME="EnabledState" TYPE="uint16"><VALUE>3</VALUE></PROPERTY><PROPERTY NAME="Dynamic" TYPE="boolean"><VALUE>false</VALUE></PROPERTY>
 <PROPERTY NAME="OnTimeInMilliseconds" TYPE="uint64"><VALUE>0</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_ComputerSystem"><PROPERTY NAME="CreationClassName" TYPE="string"><VALUE>Msvm_ComputerSystem</VALUE></PROPERTY>
 <PROPERTY NAME="Name" TYPE="string"><VALUE>C</VALUE></PROPERTY><PROPERTY NAME="ElementName" TYPE="string"><VALUE>other</VALUE></PROPERTY>
 <PROPERTY NAME="EnabledState" TYPE="uint16"><VALUE>6</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_VirtualSystemSettingData"><PROPERTY NAME="InstanceID" TYPE="string"><VALUE>Microsoft:A</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_VirtualSystemSettingData"><PROPERTY NAME="InstanceID" TYPE="string"><VALUE>Microsoft:A\snap</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_VirtualSystemSettingData"><PROPERTY NAME="InstanceID" TYPE="string"><VALUE>Microsoft:B</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_SettingsDefineState">
 <PROPERTY.REFERENCE NAME="ManagedElement"><VALUE.REFERENCE><INSTANCENAME CLASSNAME="Msvm_ComputerSystem"><KEYBINDING NAME="CreationClassName"><KEYVALUE>Msvm_ComputerSystem</KEYVALUE></KEYBINDING><KEYBINDING NAME="Name"><KEYVALUE>A</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE>
 <PROPERTY.REFERENCE NAME="SettingData"><VALUE.REFERENCE><INSTANCENAME CLASSNAME="Msvm_VirtualSystemSettingData"><KEYBINDING NAME="InstanceID"><KEYVALUE>Microsoft:A</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE>
</INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_SettingsDefineState">
 <PROPERTY.REFERENCE NAME="ManagedElement"><VALUE.REFERENCE><INSTANCENAME CLASSNAME="Msvm_ComputerSystem"><KEYBINDING NAME="CreationClassName"><KEYVALUE>Msvm_ComputerSystem</KEYVALUE></KEYBINDING><KEYBINDING NAME="Name"><KEYVALUE>A</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE>
 <PROPERTY.REFERENCE NAME="SettingData"><VALUE.REFERENCE><INSTANCENAME CLASSNAME="Msvm_VirtualSystemSettingData"><KEYBINDING NAME="InstanceID"><KEYVALUE>Microsoft:A\snap</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE>
</INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_SettingsDefineState">
 <PROPERTY.REFERENCE NAME="ManagedElement"><VALUE.REFERENCE><INSTANCENAME CLASSNAME="Msvm_ComputerSystem"><KEYBINDING NAME="CreationClassName"><KEYVALUE>Msvm_ComputerSystem</KEYVALUE></KEYBINDING><KEYBINDING NAME="Name"><KEYVALUE>B</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE>
 <PROPERTY.REFERENCE NAME="SettingData"><VALUE.REFERENCE><INSTANCENAME CLASSNAME="Msvm_VirtualSystemSettingData"><KEYBINDING NAME="InstanceID"><KEYVALUE>Microsoft:B</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE>
</INSTANCE></VALUE.OBJECT>
</DECLGROUP></DECLARATION></CIM>)";

class WqlTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<cim::Declaration> decls;
        std::string error;
        ASSERT_TRUE(cim::ReadDeclarations(kFixture, decls, error)) << error;
        ns_ = &repo_.Ensure(u"root\\virtualization\\v2");
        for (auto& d : decls) {
            if (auto* c = std::get_if<cim::ClassDecl>(&d.item)) {
                ASSERT_EQ(ns_->AddClass(*c), wbem::kOk);
                continue;
            }
            cim::MutableObjectPtr obj;
            ASSERT_EQ(
                cim::BuildInstance(
                    std::get<cim::InstanceText>(d.item), [&](std::u16string_view n) { return ns_->FindClass(n); }, obj),
                wbem::kOk);
            ASSERT_EQ(ns_->PutInstance(*obj, cim::PutMode::CreateOnly), wbem::kOk);
        }
        // An event whose target is machine A.
        auto evt = ns_->ClassObject(u"Sim_Event")->SpawnInstance();
        evt->Put(u"Id", Value::Unsigned(cim::CimType::UInt32, 1));
        evt->Put(u"TargetInstance", Value::Embedded(ns_->Instances(u"Msvm_ComputerSystem")[0]));
        ASSERT_EQ(ns_->PutInstance(*evt, cim::PutMode::CreateOnly), wbem::kOk);
    }

    // Runs a query and names each result by its Name, InstanceID, class (class
    // objects) or relative path.
    HRESULT Run(const char16_t* query, std::vector<std::u16string>& names) {
        std::vector<ObjectPtr> out;
        HRESULT hr = Execute(query, *ns_, out);
        names.clear();
        for (const auto& o : out) {
            Value v;
            if (o->IsClass())
                names.push_back(u"class:" + o->ClassName());
            else if (o->Get(u"Name", v) == wbem::kOk && !v.IsNull())
                names.push_back(v.AsText());
            else if (o->Get(u"InstanceID", v) == wbem::kOk && !v.IsNull())
                names.push_back(v.AsText());
            else
                names.push_back(o->ClassName());
        }
        return hr;
    }

    cim::Repository repo_{u"HV-HOST01"};
    cim::Namespace* ns_ = nullptr;
};

using Names = std::vector<std::u16string>;

TEST_F(WqlTest, QueriesSelectWhatWmiSelects) {
    constexpr const char16_t* kA = u"{Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"A\"}";
    struct Case {
        std::u16string query;
        Names expected;
    };
    const Case cases[] = {
        {u"SELECT * FROM Msvm_ComputerSystem", {u"A", u"B", u"C"}},
        {u"select * from msvm_computersystem where name = 'b'", {u"B"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE Name = \"C\"", {u"C"}},
        {u"SELECT * FROM CIM_ComputerSystem", {u"HOST", u"A", u"B", u"C"}},
        {u"SELECT * FROM CIM_ManagedElement WHERE ElementName LIKE 'vm%'", {u"A", u"B"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE ElementName LIKE '%[^a]'", {u"B", u"C"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE ElementName NOT LIKE 'vm_'", {u"C"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE EnabledState = 2", {u"A"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE EnabledState = '3'", {u"B"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE EnabledState <> 2", {u"B", u"C"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE EnabledState != 2", {u"B", u"C"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE EnabledState > 2", {u"B", u"C"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE EnabledState >= 3 AND EnabledState < 6", {u"B"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE 6 <= EnabledState", {u"C"}},
        // A keyword right after a number ends it, as in WMI's parser.
        {u"SELECT * FROM Msvm_ComputerSystem WHERE EnabledState=3AND Name='B'", {u"B"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE EnabledState=3or EnabledState=2", {u"A", u"B"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE EnabledState = 2 OR Name = 'C'", {u"A", u"C"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE NOT (EnabledState = 2 OR (Name = 'C'))", {u"B"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE Dynamic = TRUE", {u"A"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE Dynamic = 'FALSE'", {u"B"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE Dynamic = 1", {u"A"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE Dynamic <> TRUE", {u"B"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE Dynamic IS NULL", {u"C"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE Dynamic IS NOT NULL", {u"A", u"B"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE Dynamic = NULL", {u"C"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE OnTimeInMilliseconds > 9223372036854775808", {u"A"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE OnTimeInMilliseconds = '18446744073709551615'", {u"A"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE Notes = 'O\\'Brien\\\\and more'", {u"A"}},
        {u"SELECT * FROM Msvm_VirtualSystemSettingData WHERE InstanceID = 'Microsoft:A\\\\snap'",
         {u"Microsoft:A\\snap"}},
        {u"SELECT * FROM CIM_ComputerSystem WHERE __CLASS = 'Msvm_ComputerSystem' AND EnabledState > 2", {u"B", u"C"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE OperationalStatus = 2", {}},
        {u"SELECT * FROM Sim_Event WHERE TargetInstance ISA 'CIM_ComputerSystem'", {u"Sim_Event"}},
        {u"SELECT * FROM Sim_Event WHERE TargetInstance ISA 'CIM_SettingData'", {}},
        {u"SELECT * FROM Sim_Event WHERE TargetInstance.Name = 'a'", {u"Sim_Event"}},
        {u"SELECT * FROM Msvm_SettingsDefineState WHERE ManagedElement = "
         u"'\\\\\\\\HV-HOST01\\\\root\\\\virtualization\\\\v2:msvm_computersystem.Name=\"b\",CreationClassName=\"Msvm_"
         u"ComputerSystem\"'",
         {u"Msvm_SettingsDefineState"}},
        {u"SELECT * FROM meta_class WHERE __Class = 'Msvm_ComputerSystem'", {u"class:Msvm_ComputerSystem"}},
        {u"SELECT * FROM meta_class WHERE __this ISA 'CIM_ComputerSystem'",
         {u"class:CIM_ComputerSystem", u"class:Msvm_ComputerSystem"}},
        {std::u16string(u"ASSOCIATORS OF ") + kA, {u"Microsoft:A", u"Microsoft:A\\snap"}},
        {std::u16string(u"associators of ") + kA + u" where resultClass = CIM_SettingData",
         {u"Microsoft:A", u"Microsoft:A\\snap"}},
        {std::u16string(u"associators of ") + kA + u" where resultClass = Msvm_ComputerSystem", {}},
        {std::u16string(u"ASSOCIATORS OF ") + kA +
             u" WHERE AssocClass = Msvm_SettingsDefineState Role = ManagedElement "
             u"ResultRole = SettingData",
         {u"Microsoft:A", u"Microsoft:A\\snap"}},
        {std::u16string(u"ASSOCIATORS OF ") + kA + u" WHERE Role = SettingData", {}},
        {std::u16string(u"ASSOCIATORS OF ") + kA + u" WHERE ClassDefsOnly", {u"class:Msvm_VirtualSystemSettingData"}},
        {u"ASSOCIATORS OF {Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:A\\\\snap\"}", {u"A"}},
        {std::u16string(u"REFERENCES OF ") + kA, {u"Msvm_SettingsDefineState", u"Msvm_SettingsDefineState"}},
        {std::u16string(u"REFERENCES OF ") + kA + u" where resultClass = Msvm_SettingsDefineState",
         {u"Msvm_SettingsDefineState", u"Msvm_SettingsDefineState"}},
        {std::u16string(u"REFERENCES OF ") + kA + u" WHERE Role = SettingData", {}},
        {std::u16string(u"REFERENCES OF ") + kA + u" WHERE ClassDefsOnly", {u"class:Msvm_SettingsDefineState"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.query));
        Names names;
        ASSERT_EQ(Run(c.query.c_str(), names), wbem::kOk);
        EXPECT_EQ(names, c.expected);
    }
}

// A query with an equality of a key selects what evaluating its condition on
// every instance of its class selects, in the same order, and follows the
// instances that come, change and go.
TEST_F(WqlTest, AKeyEqualitySelectsWhatAScanSelects) {
    const std::u16string refB =
        u"'\\\\\\\\HV-HOST01\\\\root\\\\virtualization\\\\v2:Msvm_ComputerSystem.CreationClassName=\"Msvm_"
        u"ComputerSystem\","
        u"Name=\"B\"'";
    struct Case {
        std::u16string query;
        Names before;  // on the fixture
        Names after;   // B gone, D come, C changed
    };
    const Case cases[] = {
        {u"SELECT * FROM Msvm_ComputerSystem WHERE Name = 'B'", {u"B"}, {}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE Name = 'a'", {u"A"}, {u"A"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE 'c' = Name", {u"C"}, {u"C"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE Name = 'Z'", {}, {}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE Name = 'd'", {}, {u"D"}},
        {u"SELECT * FROM CIM_ComputerSystem WHERE CreationClassName = 'MSVM_COMPUTERSYSTEM'",
         {u"A", u"B", u"C"},
         {u"A", u"C", u"D"}},
        {u"SELECT * FROM CIM_ComputerSystem WHERE Name = 'host'", {u"HOST"}, {u"HOST"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE Name = 'HOST'", {}, {}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE EnabledState = 2 AND Name = 'A'", {u"A"}, {u"A"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE Name = 'C' AND EnabledState = 6", {u"C"}, {}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE Name = 'A' OR Name = 'C'", {u"A", u"C"}, {u"A", u"C"}},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE ElementName = 'OTHER'", {u"C"}, {}},
        {u"SELECT Name FROM Msvm_ComputerSystem WHERE Name = 'c'", {u"C"}, {u"C"}},
        {u"SELECT * FROM Msvm_SettingsDefineState WHERE ManagedElement = " + refB,
         {u"Msvm_SettingsDefineState"},
         {u"Msvm_SettingsDefineState"}},
    };
    // Every instance of the class with the condition evaluated on it.
    auto scan = [&](const std::u16string& text) {
        Query q;
        EXPECT_EQ(Parse(text, q), wbem::kOk);
        const auto& select = std::get<SelectQuery>(q);
        Names names;
        for (const auto& obj : ns_->Instances(select.className)) {
            if (!Matches(*select.where, *obj)) continue;
            Value v;
            names.push_back(obj->Get(u"Name", v) == wbem::kOk && !v.IsNull() ? v.AsText() : obj->ClassName());
        }
        return names;
    };
    auto check = [&](bool after) {
        for (const auto& c : cases) {
            SCOPED_TRACE(Narrow(c.query) + (after ? " (after the changes)" : ""));
            Names names;
            ASSERT_EQ(Run(c.query.c_str(), names), wbem::kOk);
            EXPECT_EQ(names, after ? c.after : c.before);
            EXPECT_EQ(names, scan(c.query));
        }
    };
    check(false);
    ASSERT_EQ(ns_->DeleteInstance(ns_->Instances(u"Msvm_ComputerSystem")[1]->KeyPath()), wbem::kOk);
    auto d = ns_->ClassObject(u"Msvm_ComputerSystem")->SpawnInstance();
    d->Put(u"CreationClassName", Value::Text(u"Msvm_ComputerSystem"));
    d->Put(u"Name", Value::Text(u"D"));
    d->Put(u"EnabledState", Value::Unsigned(cim::CimType::UInt16, 2));
    ASSERT_EQ(ns_->PutInstance(*d, cim::PutMode::CreateOnly), wbem::kOk);
    auto c = ns_->ClassObject(u"Msvm_ComputerSystem")->SpawnInstance();
    c->Put(u"CreationClassName", Value::Text(u"Msvm_ComputerSystem"));
    c->Put(u"Name", Value::Text(u"C"));
    c->Put(u"ElementName", Value::Text(u"renamed"));
    c->Put(u"EnabledState", Value::Unsigned(cim::CimType::UInt16, 3));
    ASSERT_EQ(ns_->PutInstance(*c, cim::PutMode::UpdateOnly), wbem::kOk);
    check(true);
}

TEST_F(WqlTest, InvalidQueriesFailWithWmiCodes) {
    std::u16string deep = u"SELECT * FROM Msvm_ComputerSystem WHERE " + std::u16string(400, u'(') + u"Name = 'A'" +
                          std::u16string(400, u')');
    std::u16string longChain = u"SELECT * FROM Msvm_ComputerSystem WHERE Name = 'A'";
    for (int i = 0; i < 3000; ++i) longChain += u" AND Name = 'A'";
    struct Case {
        std::u16string query;
        HRESULT hr;
    };
    const Case cases[] = {
        {u"", wbem::kInvalidQuery},
        {u"SELECT", wbem::kInvalidQuery},
        {u"SELECT * FROM", wbem::kInvalidQuery},
        {u"SELECT * Msvm_ComputerSystem", wbem::kInvalidQuery},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE EnabledState=3ANDY Name='B'", wbem::kInvalidQuery},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE EnabledState=3x", wbem::kInvalidQuery},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE", wbem::kInvalidQuery},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE Name = 'unterminated", wbem::kInvalidQuery},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE (Name = 'A'", wbem::kInvalidQuery},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE Name == 'A'", wbem::kInvalidQuery},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE 1 = 1", wbem::kInvalidQuery},
        {u"SELECT * FROM Msvm_ComputerSystem trailing", wbem::kInvalidQuery},
        {u"SELECT *, Name FROM Msvm_ComputerSystem", wbem::kInvalidQuery},
        {u"DELETE FROM Msvm_ComputerSystem", wbem::kInvalidQuery},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE NoSuchProperty = 1", wbem::kInvalidQuery},
        {u"SELECT Bogus FROM Msvm_ComputerSystem", wbem::kInvalidQuery},
        {u"SELECT * FROM Msvm_ComputerSystem WHERE Name ISA 5", wbem::kInvalidQuery},
        {u"SELECT * FROM NoSuchClass", wbem::kInvalidClass},
        {u"SELECT * FROM __InstanceOperationEvent WITHIN 15 WHERE TargetInstance ISA 'Msvm_ComputerSystem'",
         wbem::kInvalidQueryType},
        {u"ASSOCIATORS OF {", wbem::kInvalidQuery},
        {u"ASSOCIATORS OF {}", wbem::kInvalidQuery},
        {u"ASSOCIATORS OF {Msvm_ComputerSystem.Name=\"A\"} WHERE", wbem::kInvalidQuery},
        {u"ASSOCIATORS OF {Msvm_ComputerSystem.Name=\"A\"} WHERE ResultClass", wbem::kInvalidQuery},
        {u"ASSOCIATORS OF {Msvm_ComputerSystem.Name=\"A\"} WHERE Colour = Red", wbem::kInvalidQuery},
        {u"REFERENCES OF {Msvm_ComputerSystem.Name=\"A\"} WHERE ResultRole = X", wbem::kInvalidQuery},
        {u"ASSOCIATORS OF {not a path!}", wbem::kInvalidObjectPath},
        {u"ASSOCIATORS OF {Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"ZZZ\"}",
         wbem::kNotFound},
        {deep, wbem::kInvalidQuery},
        {longChain, wbem::kInvalidQuery},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.query.substr(0, 120)));
        Names names;
        EXPECT_EQ(Run(c.query.c_str(), names), c.hr);
    }
}

TEST_F(WqlTest, PartialSelectionsCarryOnlyTheirProperties) {
    std::vector<ObjectPtr> out;
    ASSERT_EQ(Execute(u"SELECT Name, EnabledState FROM Msvm_ComputerSystem WHERE Name = 'A'", *ns_, out), wbem::kOk);
    ASSERT_EQ(out.size(), 1u);
    Value v;
    EXPECT_EQ(out[0]->PropertyCount(), 2u);
    EXPECT_EQ(out[0]->Get(u"ElementName", v), wbem::kNotFound);
    ASSERT_EQ(out[0]->Get(u"EnabledState", v), wbem::kOk);
    EXPECT_EQ(v.AsUnsigned(), 2u);
    ASSERT_EQ(out[0]->Get(u"__RELPATH", v), wbem::kOk);
    EXPECT_TRUE(v.IsNull());  // not every key was selected

    ASSERT_EQ(Execute(u"SELECT __RELPATH FROM Msvm_ComputerSystem WHERE Name = 'A'", *ns_, out), wbem::kOk);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0]->Get(u"__RELPATH", v), wbem::kOk);
    EXPECT_EQ(v.AsText(), u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"A\"");
    EXPECT_EQ(out[0]->Get(u"EnabledState", v), wbem::kNotFound);
}

TEST_F(WqlTest, AssociatorsFindTheirSourceHoweverAReferenceSpellsIt) {
    const std::u16string snap = u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:A\\\\snap\"";
    const ObjectPtr source = ns_->Resolve(snap);
    ASSERT_TRUE(source);
    const std::u16string spellings[] = {
        snap,
        u"\\\\HV-HOST01\\root\\virtualization\\v2:" + snap,
        u"msvm_virtualsystemsettingdata.instanceid=\"MICROSOFT:a\\\\SNAP\"",
        u"CIM_SettingData.InstanceID=\"Microsoft:A\\\\snap\"",
        u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:A\"",
        u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:A\\\\snap2\"",
    };
    const std::u16string machineC = u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"C\"";
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(Narrow(spelling));
        auto link = ns_->ClassObject(u"Msvm_SettingsDefineState")->SpawnInstance();
        link->Put(u"ManagedElement", Value::Text(machineC, cim::CimType::Reference));
        link->Put(u"SettingData", Value::Text(spelling, cim::CimType::Reference));
        ObjectPtr stored;
        ASSERT_EQ(ns_->PutInstance(*link, cim::PutMode::CreateOnly, &stored), wbem::kOk);
        // As many as resolving every reference finds.
        Names expected{u"A"};
        if (ns_->Resolve(spelling) == source) expected.push_back(u"C");
        Names names;
        ASSERT_EQ(Run((u"ASSOCIATORS OF {" + snap + u"} WHERE ResultClass = Msvm_ComputerSystem").c_str(), names),
                  wbem::kOk);
        EXPECT_EQ(names, expected);
        ASSERT_EQ(ns_->DeleteInstance(stored->KeyPath()), wbem::kOk);
    }
}

// The associations of an instance are looked up in an index of the key values
// that references bind; every change of the references shows in the next answer.
TEST_F(WqlTest, AssociatorsFollowEveryChangeOfTheReferences) {
    const std::u16string machineC = u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"C\"";
    const std::u16string settingsB = u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:B\"";
    const std::u16string settingsNew = u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:New\"";
    auto link = [&](const std::u16string& settings) {
        auto made = ns_->ClassObject(u"Msvm_SettingsDefineState")->SpawnInstance();
        made->Put(u"ManagedElement", Value::Text(machineC, cim::CimType::Reference));
        made->Put(u"SettingData", Value::Text(settings, cim::CimType::Reference));
        return made;
    };
    auto machinesOf = [&](const std::u16string& settings) {
        Names names;
        EXPECT_EQ(Run((u"ASSOCIATORS OF {" + settings + u"} WHERE ResultClass = Msvm_ComputerSystem").c_str(), names),
                  wbem::kOk);
        return names;
    };
    auto settingsOfC = [&] {
        Names names;
        EXPECT_EQ(Run((u"ASSOCIATORS OF {" + machineC + u"}").c_str(), names), wbem::kOk);
        return names;
    };
    ASSERT_EQ(machinesOf(settingsB), (Names{u"B"}));
    ASSERT_EQ(settingsOfC(), Names{});

    // A link made: both ends find it.
    auto first = link(settingsB);
    ASSERT_EQ(ns_->PutInstance(*first, cim::PutMode::CreateOnly), wbem::kOk);
    EXPECT_EQ(machinesOf(settingsB), (Names{u"B", u"C"}));
    EXPECT_EQ(settingsOfC(), (Names{u"Microsoft:B"}));

    // A link to settings that do not exist yet is found once they do.
    auto second = link(settingsNew);
    ASSERT_EQ(ns_->PutInstance(*second, cim::PutMode::CreateOnly), wbem::kOk);
    EXPECT_EQ(settingsOfC(), (Names{u"Microsoft:B"}));
    auto created = ns_->ClassObject(u"Msvm_VirtualSystemSettingData")->SpawnInstance();
    created->Put(u"InstanceID", Value::Text(u"Microsoft:New"));
    ASSERT_EQ(ns_->PutInstance(*created, cim::PutMode::CreateOnly), wbem::kOk);
    EXPECT_EQ(settingsOfC(), (Names{u"Microsoft:B", u"Microsoft:New"}));
    EXPECT_EQ(machinesOf(settingsNew), (Names{u"C"}));

    // A reference changed in place: the instance is found from what it names now, not from what it named.
    {
        cim::ClassDecl pointer;
        pointer.name = u"Sim_Pointer";
        cim::PropertyDef id;
        id.name = u"Id";
        id.type = cim::CimType::UInt32;
        id.qualifiers.push_back({u"Key", Value::Boolean(true), cim::kFlavorToSubclass | cim::kFlavorNotOverridable});
        cim::PropertyDef target;
        target.name = u"Target";
        target.type = cim::CimType::Reference;
        pointer.properties = {id, target};
        ASSERT_EQ(ns_->AddClass(pointer), wbem::kOk);
        auto p = ns_->ClassObject(u"Sim_Pointer")->SpawnInstance();
        p->Put(u"Id", Value::Unsigned(cim::CimType::UInt32, 1));
        p->Put(u"Target", Value::Text(settingsB, cim::CimType::Reference));
        ASSERT_EQ(ns_->PutInstance(*p, cim::PutMode::CreateOnly), wbem::kOk);
        auto pointersTo = [&](const std::u16string& path) {
            Names names;
            EXPECT_EQ(Run((u"REFERENCES OF {" + path + u"} WHERE ResultClass = Sim_Pointer").c_str(), names),
                      wbem::kOk);
            return names.size();
        };
        EXPECT_EQ(pointersTo(settingsB), 1u);
        p->Put(u"Target", Value::Text(settingsNew, cim::CimType::Reference));
        ASSERT_EQ(ns_->PutInstance(*p, cim::PutMode::UpdateOnly), wbem::kOk);
        EXPECT_EQ(pointersTo(settingsB), 0u);
        EXPECT_EQ(pointersTo(settingsNew), 1u);
        ASSERT_EQ(ns_->DeleteInstance(p->KeyPath()), wbem::kOk);
        EXPECT_EQ(pointersTo(settingsNew), 0u);
    }

    // A link stored again (a replacement) and a referenced instance replaced: still found from both ends.
    ASSERT_EQ(ns_->PutInstance(*first, cim::PutMode::UpdateOnly), wbem::kOk);
    auto machine = ns_->Resolve(machineC)->Clone();
    ASSERT_EQ(machine->Put(u"ElementName", Value::Text(u"renamed")), wbem::kOk);
    ASSERT_EQ(ns_->PutInstance(*machine, cim::PutMode::UpdateOnly), wbem::kOk);
    EXPECT_EQ(machinesOf(settingsB), (Names{u"B", u"C"}));
    EXPECT_EQ(settingsOfC(), (Names{u"Microsoft:B", u"Microsoft:New"}));

    // A link deleted: neither end finds it.
    ASSERT_EQ(ns_->DeleteInstance(first->KeyPath()), wbem::kOk);
    EXPECT_EQ(machinesOf(settingsB), (Names{u"B"}));
    EXPECT_EQ(settingsOfC(), (Names{u"Microsoft:New"}));

    // The association's class declared again: its instances are bound anew and still found.
    std::vector<cim::Declaration> decls;
    std::string error;
    ASSERT_TRUE(cim::ReadDeclarations(kFixture, decls, error)) << error;
    for (const auto& d : decls) {
        const auto* c = std::get_if<cim::ClassDecl>(&d.item);
        if (c && c->name == u"Msvm_SettingsDefineState") {
            ASSERT_EQ(ns_->AddClass(*c), wbem::kOk);
        }
    }
    EXPECT_EQ(settingsOfC(), (Names{u"Microsoft:New"}));
    EXPECT_EQ(machinesOf(settingsNew), (Names{u"C"}));
    // And a change after that is followed too.
    ASSERT_EQ(ns_->DeleteInstance(second->KeyPath()), wbem::kOk);
    EXPECT_EQ(settingsOfC(), Names{});
}

TEST(LikeTest, MatchesWqlPatterns) {
    struct Case {
        const char16_t* text;
        const char16_t* pattern;
        bool match;
    };
    const Case cases[] = {
        {u"Microsoft:Hyper-V:Synthetic Disk Drive", u"%disk%", true},
        {u"abc", u"a_c", true},
        {u"abc", u"a_", false},
        {u"abc", u"%", true},
        {u"", u"%", true},
        {u"", u"_", false},
        {u"abc", u"[a-b]bc", true},
        {u"cbc", u"[a-b]bc", false},
        {u"cbc", u"[^a-b]bc", true},
        {u"a%c", u"a[%]c", true},
        {u"abbbbbbbbbbbbbbbbbbbbbbbbbbbbbbx", u"%b%b%b%b%b%b%y", false},
        {u"ABC", u"abc", true},
        {u"[x", u"[x", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Like(c.text, c.pattern), c.match) << Narrow(c.text) << " " << Narrow(c.pattern);
}

}  // namespace
}  // namespace hostsim::wql
