// CIM-XML reader (documents of declarations and instance texts) and the building
// of typed classes and instances from what it reads.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/repository.h"
#include "HostSim/cim/text.h"
#include "Pal/textcodec/textcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    using namespace hostsim::cim;
    std::vector<Declaration> decls;
    std::string error;
    if (ReadDeclarations(input, decls, error)) {
        Repository repo;
        for (auto& d : decls) {
            Namespace& ns = repo.Ensure(d.nameSpace.empty() ? u"root" : d.nameSpace);
            if (auto* c = std::get_if<ClassDecl>(&d.item)) {
                ns.AddClass(*c);
            } else if (auto* t = std::get_if<InstanceText>(&d.item)) {
                MutableObjectPtr o;
                if (BuildInstance(
                        *t, [&ns](std::u16string_view n) { return ns.FindClass(n); }, o) == 0) {
                    ns.PutInstance(*o, PutMode::CreateOrUpdate);
                    // What is written can be read again.
                    InstanceText back;
                    if (!ReadInstanceText(ToCimXml(*o, {true, true}), back, error)) __builtin_trap();
                }
            }
        }
    }
    InstanceText text;
    ReadInstanceText(pal::textcodec::Utf8ToUtf16(input, pal::textcodec::BadInput::Replace).text, text, error);
    return 0;
}
