// WQL parser and evaluator, and object paths, on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/path.h"
#include "HostSim/cim/repository.h"
#include "HostSim/cim/text.h"
#include "HostSim/wql/execute.h"
#include "Pal/textcodec/textcodec.h"

namespace {

constexpr char kSchema[] = R"(<CIM><DECLARATION><DECLGROUP>
<LOCALNAMESPACEPATH><NAMESPACE NAME="root"/></LOCALNAMESPACEPATH>
<VALUE.OBJECT><CLASS NAME="A"><PROPERTY NAME="Name" TYPE="string"><QUALIFIER NAME="Key" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER></PROPERTY>
<PROPERTY NAME="N" TYPE="uint16"/><PROPERTY NAME="B" TYPE="boolean"/><PROPERTY NAME="Big" TYPE="uint64"/>
<PROPERTY.ARRAY NAME="L" TYPE="uint16"/><PROPERTY NAME="O" TYPE="object"/><PROPERTY NAME="R" TYPE="real64"/></CLASS></VALUE.OBJECT>
<VALUE.OBJECT><CLASS NAME="B" SUPERCLASS="A"/></VALUE.OBJECT>
<VALUE.OBJECT><CLASS NAME="L"><QUALIFIER NAME="Association" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER>
<PROPERTY.REFERENCE NAME="X" REFERENCECLASS="A"><QUALIFIER NAME="Key" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER></PROPERTY.REFERENCE>
<PROPERTY.REFERENCE NAME="Y" REFERENCECLASS="A"><QUALIFIER NAME="Key" TYPE="boolean"><VALUE>true</VALUE></QUALIFIER></PROPERTY.REFERENCE></CLASS></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="A"><PROPERTY NAME="Name" TYPE="string"><VALUE>a</VALUE></PROPERTY><PROPERTY NAME="N" TYPE="uint16"><VALUE>3</VALUE></PROPERTY>
<PROPERTY NAME="Big" TYPE="uint64"><VALUE>18446744073709551615</VALUE></PROPERTY><PROPERTY.ARRAY NAME="L" TYPE="uint16"><VALUE.ARRAY><VALUE>1</VALUE></VALUE.ARRAY></PROPERTY.ARRAY></INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="B"><PROPERTY NAME="Name" TYPE="string"><VALUE>b</VALUE></PROPERTY><PROPERTY NAME="B" TYPE="boolean"><VALUE>true</VALUE></PROPERTY>
<PROPERTY NAME="R" TYPE="real64"><VALUE>0.5</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT>
<VALUE.OBJECT><INSTANCE CLASSNAME="L"><PROPERTY.REFERENCE NAME="X"><VALUE.REFERENCE><INSTANCENAME CLASSNAME="A"><KEYBINDING NAME="Name"><KEYVALUE>a</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE>
<PROPERTY.REFERENCE NAME="Y"><VALUE.REFERENCE><INSTANCENAME CLASSNAME="B"><KEYBINDING NAME="Name"><KEYVALUE>b</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE></PROPERTY.REFERENCE></INSTANCE></VALUE.OBJECT>
</DECLGROUP></DECLARATION></CIM>)";

const hostsim::cim::Namespace& Fixture() {
    static hostsim::cim::Repository repo;
    static hostsim::cim::Namespace* ns = [] {
        auto* n = &repo.Ensure(u"root");
        std::vector<hostsim::cim::Declaration> decls;
        std::string error;
        if (!hostsim::cim::ReadDeclarations(kSchema, decls, error)) __builtin_trap();
        for (auto& d : decls) {
            if (auto* c = std::get_if<hostsim::cim::ClassDecl>(&d.item)) {
                n->AddClass(*c);
            } else if (auto* t = std::get_if<hostsim::cim::InstanceText>(&d.item)) {
                hostsim::cim::MutableObjectPtr o;
                if (hostsim::cim::BuildInstance(
                        *t, [n](std::u16string_view c) { return n->FindClass(c); }, o) == 0)
                    n->PutInstance(*o, hostsim::cim::PutMode::CreateOrUpdate);
            }
        }
        // An embedded object for dotted properties and ISA.
        auto holder = n->ClassObject(u"A")->SpawnInstance();
        holder->Put(u"Name", hostsim::cim::Value::Text(u"holder"));
        holder->Put(u"O", hostsim::cim::Value::Embedded(n->Instances(u"B").at(0)));
        n->PutInstance(*holder, hostsim::cim::PutMode::CreateOrUpdate);
        return n;
    }();
    return *ns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string text = pal::textcodec::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size),
                                                      pal::textcodec::BadInput::Replace)
                              .text;
    std::vector<hostsim::cim::ObjectPtr> out;
    hostsim::wql::Execute(text, Fixture(), out);
    hostsim::cim::ObjectPath path;
    if (hostsim::cim::ParsePath(text, path) == 0) {
        hostsim::cim::ObjectPath again;
        if (hostsim::cim::ParsePath(path.ToString(), again) != 0) __builtin_trap();
    }
    return 0;
}
