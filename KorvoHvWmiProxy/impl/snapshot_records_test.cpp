// The reference point outputs of the snapshot family, read from WMI objects
// of the sample host and of classes with other property types.
#include "KorvoHvWmiProxy/impl/methods2015_test_util.h"
#include "KorvoHvWmiProxy/impl/snapshot_methods.h"

namespace {

using impl_test::pairs_t;
using wmiproxy::methods::CHvWmiSnapshotMethods;

class SnapshotRecordsTest : public impl_test::Methods2015Test {
protected:
    pairs_t Serialized(const std::u16string& path, const std::string& suffix) {
        wrap::CInvokeOutputArgsBuilder out;
        CHvWmiSnapshotMethods::SerializeReferencePointWmiObject(Invoker()->GetObject(path), out, suffix);
        pairs_t result;
        for (TiXmlElement* e = out.root.element()->FirstChildElement(); e; e = e->NextSiblingElement()) {
            std::string value = e->Attribute("value") ? e->Attribute("value") : "[";
            for (TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
                value += std::string(c->Attribute("value")) + ";";
            result.emplace_back(e->Value(), value);
        }
        return result;
    }
};

TEST_F(SnapshotRecordsTest, APointsOutputsByTheirNamesAndTheSuffix) {
    const std::u16string second =
        u"Msvm_VirtualSystemReferencePoint.InstanceID=\"Microsoft:5F4E3D2C-1B0A-4987-A654-3210FEDCBA98\"";
    EXPECT_EQ(Serialized(second, ""),
              (pairs_t{{"RpInstanceId", "Microsoft:5F4E3D2C-1B0A-4987-A654-3210FEDCBA98"},
                       {"RpVirtualSystemIdentifier", "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D"},
                       {"RpType", "0"},
                       {"RpConsistencyLevel", "1"},
                       {"RpWmiPath",
                        "Msvm_VirtualSystemReferencePoint.InstanceID=\"Microsoft:5F4E3D2C-1B0A-4987-A654-"
                        "3210FEDCBA98\""},
                       {"ElementName", "Alpha - reference point 2"},
                       {"RpRctIdentifiers", "["},
                       {"RpDiskIdentifiers", "["}}));
    const pairs_t first = Serialized(
        u"Msvm_VirtualSystemReferencePoint.InstanceID=\"Microsoft:4E3D2C1B-0A9F-4876-9543-210FEDCBA987\"", "-7");
    EXPECT_EQ(first[6],
              (std::pair<std::string, std::string>{
                  "RpRctIdentifiers-7",
                  "[rctX:1a2b3c4d-0000-4000-8000-000000000001:0;rctX:1a2b3c4d-0000-4000-8000-000000000002:7;"}));
}

TEST_F(SnapshotRecordsTest, TheTypeMayBeTextButTheConsistencyLevelMustBeAnInteger) {
    Load(R"(<CIM><DECLARATION><DECLGROUP>
<VALUE.OBJECT><CLASS NAME="Test_TextPoint" SUPERCLASS="CIM_ManagedElement">
 <PROPERTY NAME="InstanceID" TYPE="string"><QUALIFIER NAME="Key" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER></PROPERTY>
 <PROPERTY NAME="VirtualSystemIdentifier" TYPE="string"/><PROPERTY NAME="ReferencePointType" TYPE="string"/>
 <PROPERTY NAME="ConsistencyLevel" TYPE="string"/><PROPERTY.ARRAY NAME="ResilientChangeTrackingIdentifiers" TYPE="string"/>
 <PROPERTY.ARRAY NAME="VirtualDiskIdentifiers" TYPE="string"/></CLASS></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="Test_TextPoint"><PROPERTY NAME="InstanceID" TYPE="string"><VALUE>a</VALUE></PROPERTY>
 <PROPERTY NAME="ReferencePointType" TYPE="string"><VALUE>7</VALUE></PROPERTY>
 <PROPERTY NAME="ConsistencyLevel" TYPE="string"><VALUE>2</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>
</DECLGROUP></DECLARATION></CIM>)");
    wrap::CInvokeOutputArgsBuilder out;
    const auto failure = impl_test::Catch([&] {
        CHvWmiSnapshotMethods::SerializeReferencePointWmiObject(
            Invoker()->GetObject(u"Test_TextPoint.InstanceID=\"a\""), out, "");
    });
    EXPECT_TRUE(failure.tarn);
    EXPECT_EQ(failure.message, "Unexpected type '8' of the property 'ConsistencyLevel'. Expected: 'VT_I4'.");
    // Nothing is written before every property is read.
    EXPECT_EQ(out.root.element()->FirstChildElement(), nullptr);
}

}  // namespace
