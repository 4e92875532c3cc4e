/*
 * Checks reading, typing and writing of CIM-XML against a small schema. The fixture reads a
 * document, feeds its classes and its instance into a repository in document order, and the
 * fixture's tests then use that namespace both as the source of objects and as the resolver for
 * BuildInstance. One test sends an object through text and back, others look for exact fragments
 * of the written text or for the status codes of refused instances. The last two tests need no
 * repository, as they only read text.
 */
#include <gtest/gtest.h>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/repository.h"

namespace hostsim::cim {
namespace {

// The base class stands before its subclass and both before the instance, because SetUp adds them
// in this order. The properties cover scalars, arrays, a date, a real, a reference and an embedded
// object. CIM_ConcreteJob is named as a reference class but not declared, and adding the class is
// still expected to succeed.
constexpr char kSchema[] = R"(<?xml version="1.0" encoding="utf-8"?>
<CIM CIMVERSION="2.0" DTDVERSION="2.0">
 <DECLARATION>
  <DECLGROUP>
   <NAMESPACEPATH><HOST>HV-HOST01</HOST>
    <LOCALNAMESPACEPATH><NAMESPACE NAME="root"/><NAMESPACE NAME="virtualization"/><NAMESPACE NAME="v2"/></LOCALNAMESPACEPATH>
   </NAMESPACEPATH>
   <VALUE.OBJECT><CLASS NAME="CIM_ManagedElement">
    <QUALIFIER NAME="Abstract" TYPE="boolean" TOSUBCLASS="false"><VALUE>true</VALUE></QUALIFIER>
    <PROPERTY NAME="ElementName" TYPE="string"><QUALIFIER NAME="MaxLen" TYPE="uint32" TOINSTANCE="true"><VALUE>256</VALUE></QUALIFIER></PROPERTY>
   </CLASS></VALUE.OBJECT>
   <VALUE.OBJECT><CLASS NAME="Msvm_Thing" SUPERCLASS="CIM_ManagedElement">
    <PROPERTY NAME="InstanceID" TYPE="string"><QUALIFIER NAME="Key" TYPE="boolean" OVERRIDABLE="false"><VALUE>true</VALUE></QUALIFIER></PROPERTY>
    <PROPERTY NAME="Size" TYPE="uint64"/>
    <PROPERTY NAME="Flag" TYPE="boolean"><VALUE>false</VALUE></PROPERTY>
    <PROPERTY.ARRAY NAME="Status" TYPE="uint16"/>
    <PROPERTY.ARRAY NAME="Notes" TYPE="string"/>
    <PROPERTY NAME="Created" TYPE="datetime"/>
    <PROPERTY NAME="Ratio" TYPE="real64"/>
    <PROPERTY.REFERENCE NAME="Owner" REFERENCECLASS="Msvm_Thing"/>
    <PROPERTY NAME="Inner" TYPE="object"/>
    <PROPERTY NAME="Missing" TYPE="string"/>
    <METHOD NAME="Change" TYPE="uint32">
     <PARAMETER NAME="Settings" TYPE="string"><QUALIFIER NAME="In" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER></PARAMETER>
     <PARAMETER.REFERENCE NAME="Job" REFERENCECLASS="CIM_ConcreteJob"><QUALIFIER NAME="Out" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER></PARAMETER.REFERENCE>
    </METHOD>
   </CLASS></VALUE.OBJECT>
   <VALUE.OBJECT><INSTANCE CLASSNAME="Msvm_Thing">
    <PROPERTY NAME="InstanceID" TYPE="string"><VALUE>Microsoft:T1</VALUE></PROPERTY>
    <PROPERTY NAME="Size" TYPE="uint64"><VALUE>10</VALUE></PROPERTY>
   </INSTANCE></VALUE.OBJECT>
  </DECLGROUP>
 </DECLARATION>
</CIM>)";

class CimXmlTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<Declaration> decls;
        std::string error;
        ASSERT_TRUE(ReadDeclarations(kSchema, decls, error)) << error;
        // Two classes and one instance; the namespace itself adds no entry because the group is
        // not empty.
        ASSERT_EQ(decls.size(), 3u);
        for (auto& d : decls) {
            EXPECT_EQ(d.nameSpace, u"root\\virtualization\\v2");
            EXPECT_EQ(d.host, u"HV-HOST01");
            // Must run before Resolver() is used, since the resolver looks classes up through ns_.
            ns_ = &repo_.Ensure(d.nameSpace);
            if (auto* c = std::get_if<ClassDecl>(&d.item)) {
                ASSERT_EQ(ns_->AddClass(*c), wbem::kOk);
            } else {
                MutableObjectPtr inst;
                // Works only because the instance's class was added in an earlier pass of the
                // loop.
                ASSERT_EQ(BuildInstance(std::get<InstanceText>(d.item), Resolver(), inst), wbem::kOk);
                ASSERT_EQ(ns_->PutInstance(*inst, PutMode::CreateOnly), wbem::kOk);
            }
        }
    }

    ClassResolver Resolver() {
        // Captures the fixture and reads ns_ at each call, so the resolver must not outlive the
        // test.
        return [this](std::u16string_view n) { return ns_->FindClass(n); };
    }

    Repository repo_{u"HV-HOST01"};
    // Refers to a namespace obtained from repo_; it is set in SetUp and not freed here.
    Namespace* ns_ = nullptr;
};

TEST_F(CimXmlTest, FixtureDocumentDeclaresClassesAndInstances) {
    auto def = ns_->FindClass(u"Msvm_Thing");
    ASSERT_TRUE(def);
    // InstanceID is the only property with the Key qualifier.
    EXPECT_EQ(def->KeyIndices().size(), 1u);
    // "Abstract" does not pass to subclasses; "MaxLen" does.
    EXPECT_EQ(FindQualifier(def->qualifiers, u"Abstract"), nullptr);
    // ElementName is inherited from the base class. Its MaxLen has no TOSUBCLASS attribute, so the
    // default of true lets it pass down.
    EXPECT_NE(FindQualifier(def->properties[def->FindProperty(u"ElementName")].qualifiers, u"MaxLen"), nullptr);
    // The schema spells it "Change"; the lower-case name checks that lookup ignores case.
    const MethodDef* m = def->FindMethod(u"change");
    ASSERT_TRUE(m && m->in && m->out);
    EXPECT_EQ(m->in->properties.size(), 1u);
    // The return value comes first, then the one parameter marked Out, which is Job.
    ASSERT_EQ(m->out->properties.size(), 2u);
    EXPECT_EQ(m->out->properties[0].name, u"ReturnValue");
    EXPECT_EQ(m->out->properties[1].type, CimType::Reference);
    auto things = ns_->Instances(u"Msvm_Thing");
    ASSERT_EQ(things.size(), 1u);
    // The document gives Size as text; the class turned it into an unsigned number.
    EXPECT_EQ(things[0]->Find(u"Size")->AsUnsigned(), 10u);
    EXPECT_FALSE(things[0]->Find(u"Flag")->AsBool());  // the class default
}

TEST_F(CimXmlTest, InstanceRoundTripsThroughItsText) {
    auto inner = ns_->ClassObject(u"Msvm_Thing")->SpawnInstance();
    inner->Put(u"InstanceID", Value::Text(u"Microsoft:Inner"));
    auto t = ns_->ClassObject(u"Msvm_Thing")->SpawnInstance();
    t->Put(u"InstanceID", Value::Text(u"Microsoft:T2\\x"));
    // Holds what a careless writer would lose: markup characters, both kinds of quote, outer
    // spaces, and a CR LF pair, which an XML parser turns into a single LF unless the CR is
    // escaped.
    t->Put(u"ElementName", Value::Text(u"  a <b> & \"c\" 'd'\r\n  e  "));
    // The largest uint64, 2^64 - 1. It would not survive a detour through a signed 64-bit integer
    // or a double.
    t->Put(u"Size", Value::Text(u"18446744073709551615"));
    t->Put(u"Flag", Value::Boolean(true));
    // 32775 is above 32767, so it fails if uint16 is handled as a signed 16-bit number.
    t->Put(u"Status", Value::Array(CimType::UInt16, {std::uint64_t{2}, std::uint64_t{32775}}));
    // The empty second element must come back as an element and not vanish.
    t->Put(u"Notes", Value::Array(CimType::String, {std::u16string(u"one"), std::u16string(u"")}));
    t->Put(u"Created", Value::Text(u"20240102030405.123456+000"));
    // One third has no finite decimal form, so the text needs enough digits to give back the same
    // double.
    t->Put(u"Ratio", Value::Real(CimType::Real64, 1.0 / 3));
    // The reference is written as a path and read through ReadPath, so its server, namespace and
    // quoted key must all come out of ToString unchanged.
    t->Put(u"Owner", Value::Text(u"\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_Thing.InstanceID=\"Microsoft:T1\""));
    t->Put(u"Inner", Value::Embedded(inner));

    // The flags are, in order, qualifiers, class origin, local only and no system properties.
    // System properties are therefore written, which makes BuildInstance skip them on the way
    // back.
    std::u16string text = ToCimXml(*t, {true, true, false, false});
    InstanceText parsed;
    std::string error;
    ASSERT_TRUE(ReadInstanceText(text, parsed, error)) << error;
    MutableObjectPtr back;
    ASSERT_EQ(BuildInstance(parsed, Resolver(), back), wbem::kOk);
    EXPECT_TRUE(back->Equals(*t));
    // Missing was not set above, so it must stay null and not turn into an empty string.
    EXPECT_TRUE(back->Find(u"Missing")->IsNull());
}

TEST_F(CimXmlTest, TextCarriesClassOriginTypesAndInstanceQualifiers) {
    auto t = ns_->Instances(u"Msvm_Thing")[0];
    std::u16string with = ToCimXml(*t, {true, true, false, false});
    EXPECT_NE(with.find(u"<INSTANCE CLASSNAME=\"Msvm_Thing\">"), std::u16string::npos);
    // ElementName comes from the base class, so it names that class as its origin and is marked as
    // propagated. MaxLen appears because it has TOINSTANCE="true".
    EXPECT_NE(
        with.find(
            u"<PROPERTY NAME=\"ElementName\" CLASSORIGIN=\"CIM_ManagedElement\" PROPAGATED=\"true\" TYPE=\"string\">"
            u"<QUALIFIER NAME=\"MaxLen\" TYPE=\"uint32\" PROPAGATED=\"true\" TOINSTANCE=\"true\"><VALUE>256</VALUE>"),
        std::u16string::npos);
    // Size is declared by the class itself, so the exact match has no PROPAGATED attribute between
    // origin and type.
    EXPECT_NE(
        with.find(u"<PROPERTY NAME=\"Size\" CLASSORIGIN=\"Msvm_Thing\" TYPE=\"uint64\"><VALUE>10</VALUE></PROPERTY>"),
        std::u16string::npos);
    EXPECT_NE(
        with.find(u"<PROPERTY NAME=\"__CLASS\" CLASSORIGIN=\"___SYSTEM\" TYPE=\"string\"><VALUE>Msvm_Thing</VALUE>"),
        std::u16string::npos);
    // Qualifiers without the ToInstance flavour stay with the class.
    EXPECT_EQ(with.find(u"NAME=\"Key\""), std::u16string::npos);
    // The same object with all extras off: no origins, no qualifiers, no system properties.
    std::u16string plain = ToCimXml(*t, {false, false, false, true});
    EXPECT_EQ(plain.find(u"CLASSORIGIN"), std::u16string::npos);
    EXPECT_EQ(plain.find(u"QUALIFIER"), std::u16string::npos);
    EXPECT_EQ(plain.find(u"__PATH"), std::u16string::npos);

    // A class object goes through the same function but gives a CLASS element, with its methods
    // and their parameters.
    std::u16string cls = ToCimXml(*ns_->ClassObject(u"Msvm_Thing"), {true, true, false, false});
    EXPECT_NE(cls.find(u"<CLASS NAME=\"Msvm_Thing\" SUPERCLASS=\"CIM_ManagedElement\">"), std::u16string::npos);
    EXPECT_NE(cls.find(u"<METHOD NAME=\"Change\" TYPE=\"uint32\" CLASSORIGIN=\"Msvm_Thing\">"), std::u16string::npos);
    EXPECT_NE(cls.find(u"<PARAMETER.REFERENCE NAME=\"Job\" REFERENCECLASS=\"CIM_ConcreteJob\">"), std::u16string::npos);
}

TEST_F(CimXmlTest, BuildingRefusesWhatTheClassDoesNotAllow) {
    struct Case {
        const char16_t* text;
        HRESULT hr;
    };
    // All four texts are readable, so the refusals come from BuildInstance alone. The last two
    // differ only in the value: Size is a uint64 in the class, so "big" fails and "12" converts,
    // although both are declared as string.
    const Case cases[] = {
        {u"<INSTANCE CLASSNAME=\"NoSuch\"/>", wbem::kInvalidClass},
        {u"<INSTANCE CLASSNAME=\"Msvm_Thing\"><PROPERTY NAME=\"Bogus\" "
         u"TYPE=\"string\"><VALUE>x</VALUE></PROPERTY></INSTANCE>",
         wbem::kInvalidProperty},
        {u"<INSTANCE CLASSNAME=\"Msvm_Thing\"><PROPERTY NAME=\"Size\" "
         u"TYPE=\"string\"><VALUE>big</VALUE></PROPERTY></INSTANCE>",
         wbem::kTypeMismatch},
        {u"<INSTANCE CLASSNAME=\"Msvm_Thing\"><PROPERTY NAME=\"Size\" "
         u"TYPE=\"string\"><VALUE>12</VALUE></PROPERTY></INSTANCE>",
         wbem::kOk},
    };
    for (const auto& c : cases) {
        InstanceText parsed;
        std::string error;
        ASSERT_TRUE(ReadInstanceText(c.text, parsed, error)) << error;
        MutableObjectPtr out;
        EXPECT_EQ(BuildInstance(parsed, Resolver(), out), c.hr);
    }
}

TEST(CimXmlReaderTest, RejectsMalformedDocuments) {
    // The list mixes XML that is not well formed (an unclosed or wrong end tag, an unknown entity,
    // a repeated attribute, two roots) with sound XML that breaks a CIM rule, such as 300 for a
    // uint8 or a namespace path without parts. The last entry starts with bytes that cannot occur
    // in UTF-8.
    const char* bad[] = {
        "",
        "<INSTANCE CLASSNAME=\"A\">",
        "<INSTANCE CLASSNAME=\"A\"></INSTANCEX>",
        "<INSTANCE/>",
        "<INSTANCE CLASSNAME=\"A\"><BOGUS/></INSTANCE>",
        "<INSTANCE CLASSNAME=\"A\"><PROPERTY NAME=\"p\" TYPE=\"nosuchtype\"/></INSTANCE>",
        "<INSTANCE CLASSNAME=\"A\"><PROPERTY NAME=\"p\" TYPE=\"string\"><VALUE>&bogus;</VALUE></PROPERTY></INSTANCE>",
        "<INSTANCE CLASSNAME=\"A\" CLASSNAME=\"B\"/>",
        "<INSTANCE CLASSNAME=\"A\"/><INSTANCE CLASSNAME=\"B\"/>",
        "<CLASS NAME=\"A\"><PROPERTY NAME=\"p\" TYPE=\"uint8\"><VALUE>300</VALUE></PROPERTY></CLASS>",
        "<CLASS NAME=\"A\"><QUALIFIER NAME=\"q\" TYPE=\"boolean\"><VALUE>maybe</VALUE></QUALIFIER></CLASS>",
        "<CIM><DECLARATION><DECLGROUP><LOCALNAMESPACEPATH/></DECLGROUP></DECLARATION></CIM>",
        "<INSTANCE CLASSNAME=\"A\"><PROPERTY NAME=\"p\" TYPE=\"object\"><VALUE>&lt;nope</VALUE></PROPERTY></INSTANCE>",
        "\xff\xfe<INSTANCE CLASSNAME=\"A\"/>",
    };
    for (const char* doc : bad) {
        SCOPED_TRACE(doc);
        std::vector<Declaration> out;
        std::string error;
        EXPECT_FALSE(ReadDeclarations(doc, out, error));
        // A refusal must also say why; this catches a return of false that skipped Fail.
        EXPECT_FALSE(error.empty());
    }
    std::string deep;
    // The 200 elements are never closed, so the text is refused at any nesting limit. What counts
    // is that the reader returns false from deep nesting.
    for (int i = 0; i < 200; ++i) deep += "<VALUE.OBJECT>";
    std::vector<Declaration> out;
    std::string error;
    EXPECT_FALSE(ReadDeclarations(deep, out, error));
}

TEST(CimXmlReaderTest, ReadsPlatformItemTextWithOnlyNameAndData) {
    // The shape of a key-value exchange item as a guest publishes it.
    const char16_t* item =
        u"<INSTANCE CLASSNAME=\"Msvm_KvpExchangeDataItem\"><PROPERTY NAME=\"Caption\" PROPAGATED=\"true\" "
        u"TYPE=\"string\">"
        u"</PROPERTY><PROPERTY NAME=\"Data\" TYPE=\"string\"><VALUE>10.0.0.5;fe80::1</VALUE></PROPERTY>"
        u"<PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>NetworkAddressIPv4</VALUE></PROPERTY>"
        u"<PROPERTY NAME=\"Source\" TYPE=\"uint16\"><VALUE>2</VALUE></PROPERTY></INSTANCE>";
    // No class is needed to read the text, so an item whose class is not in any repository can
    // still be inspected.
    InstanceText t;
    std::string error;
    ASSERT_TRUE(ReadInstanceText(item, t, error)) << error;
    ASSERT_EQ(t.properties.size(), 4u);
    // Caption has no VALUE element, which makes it null and not an empty string.
    EXPECT_TRUE(t.properties[0].isNull);
    // The text is kept as written, with both addresses in one string; the reader does not split
    // values.
    EXPECT_EQ(t.properties[1].texts.at(0), u"10.0.0.5;fe80::1");
}

}  // namespace
}  // namespace hostsim::cim
