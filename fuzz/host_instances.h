#pragma once
// What the targets on the host's objects share: the sample host's fixture
// folder, a namespace's classes read from fixture files, and an instance text
// made into the object that the host's WMI hands over.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "Basekit/win/wmi/wmi_object.h"
#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/repository.h"
#include "HostSim/host/host.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "Pal/textcodec/textcodec.h"
#include "Pal/wmi/objects.h"

namespace fuzz {

// The sample host's folder: beside the sources, or found from the target's place in the build tree.
inline std::filesystem::path SampleHostFolder() {
    std::filesystem::path dir = hostsim::SampleHostFixtureDir();
    if (std::filesystem::exists(dir)) return dir;
    return std::filesystem::canonical("/proc/self/exe").parent_path() / "../../../HostSim/fixtures/sample-host";
}

// The classes of a CIM-XML file, each added to the namespace (one whose superclass is missing is left out).
inline void AddClasses(const std::filesystem::path& file, hostsim::cim::Namespace& into) {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<hostsim::cim::Declaration> declarations;
    std::string error;
    if (!hostsim::cim::ReadDeclarations(text, declarations, error)) std::abort();
    for (const auto& d : declarations)
        if (const auto* c = std::get_if<hostsim::cim::ClassDecl>(&d.item)) (void)into.AddClass(*c);
}

// The sample host's schema files ("1*.xml") in name order, so a class comes before its subclasses.
inline void AddSampleSchema(hostsim::cim::Namespace& into) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(SampleHostFolder())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("1", 0) == 0 && entry.path().extension() == ".xml") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) AddClasses(file, into);
}

// The input as an instance text (UTF-8, ill-formed bytes replaced); false when it reads as none.
inline bool ReadInstance(const std::uint8_t* data, std::size_t size, hostsim::cim::InstanceText& instance) {
    const std::u16string text = pal::textcodec::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size),
                                                            pal::textcodec::BadInput::Replace)
                                    .text;
    std::string error;
    return hostsim::cim::ReadInstanceText(text, instance, error);
}

// The instance as the host's WMI hands it over; null when the namespace's classes refuse it.
inline impl::wmi::managment_object_ptr HostObject(const hostsim::cim::InstanceText& instance,
                                                  const hostsim::cim::Namespace& schema) {
    hostsim::cim::MutableObjectPtr object;
    if (hostsim::cim::BuildInstance(
            instance, [&](std::u16string_view name) { return schema.FindClass(name); }, object) != 0)
        return {};
    ATL::CComPtr<IWbemClassObject> com;
    com.Attach(pal::wmi::ClassObject::Create(object));
    return impl::wmi::CManagmentObject::Create(com, wmiproxy::hwp_section());
}

}  // namespace fuzz
