/*
 * Judges device settings against the host and returns the first refusal found, or 0.
 * PlacementRefusal looks at the IOPS pair, then the image, then the place under the Parent. Only
 * the last compares the settings with other devices, first those stored in the namespace, then
 * those in alsoNew. Nothing is written, and RefusalText words the result.
 */
#include "HostSim/providers/placement.h"

#include <charconv>
#include <optional>
#include <string>

#include "HostSim/cim/text.h"
#include "HostSim/providers/provider.h"
#include "Pal/textcodec/textcodec.h"

namespace hostsim {

namespace {

using cim::Value;

constexpr std::uint64_t kIdeController = 5;
constexpr std::uint64_t kScsiController = 6;
constexpr std::uint64_t kFloppyDrive = 14;
constexpr std::uint64_t kDvdDrive = 16;
constexpr std::uint64_t kDiskDrive = 17;
constexpr long kIdePorts = 2;
constexpr long kScsiPorts = 64;

std::u16string TextOf(const cim::Object& object, std::u16string_view name) {
    const Value* v = object.Find(name);
    // A missing, null or array property reads as empty text, which is how settings without a
    // Parent show up below.
    return v && !v->IsNull() && !v->IsArray() ? v->AsText() : std::u16string();
}

std::optional<std::uint64_t> NumberOf(const cim::Object& object, std::u16string_view name) {
    const Value* v = object.Find(name);
    // Absent stays distinct from 0, which the IOPS check needs.
    if (!v || v->IsNull() || v->IsArray()) return std::nullopt;
    return v->AsUnsigned();
}

// 0 matches none of the types above, so a parent without a ResourceType gets no place check.
std::uint64_t TypeOf(const cim::Object& object) { return NumberOf(object, u"ResourceType").value_or(0); }

// A port as its decimal text, or nothing for another text.
std::optional<long> PortOf(const std::u16string& text) {
    const auto utf8 = pal::textcodec::Utf16ToUtf8(text, pal::textcodec::BadInput::Refuse);
    if (!utf8 || utf8.text.empty()) return std::nullopt;
    long port = 0;
    const char* end = utf8.text.data() + utf8.text.size();
    auto [at, ec] = std::from_chars(utf8.text.data(), end, port);
    // The whole text must be the number: "1x" and " 1" give nothing, while "-1" parses and is left
    // to the caller's range check.
    if (ec != std::errc() || at != end) return std::nullopt;
    return port;
}

bool SameInstance(const cim::Object& a, const cim::Object& b) {
    return cim::EqualsNoCase(a.ClassName(), b.ClassName()) &&
           cim::EqualsNoCase(TextOf(a, u"InstanceID"), TextOf(b, u"InstanceID"));
}

}  // namespace

std::uint32_t PlacementRefusal(const cim::Namespace& ns, const cim::Object& settings,
                               const std::vector<cim::ObjectPtr>& alsoNew, const ImageStore& images, bool checkImage) {
    const auto limit = NumberOf(settings, u"IOPSLimit"), reservation = NumberOf(settings, u"IOPSReservation");
    // A limit of 0 does not bind: reservation 500 passes with limit 0 but is refused with limit
    // 100.
    if (limit && reservation && *limit != 0 && *reservation > *limit) return method_result::kInvalidParameter;

    if (checkImage && settings.Def()->IsA(u"CIM_StorageAllocationSettingData")) {
        const Value* hosts = settings.Find(u"HostResource");
        // Only the first element is examined, and a text that FileOf maps to no file passes.
        if (hosts && !hosts->IsNull() && hosts->IsArray() && !hosts->Elements().empty())
            if (const auto* image = std::get_if<std::u16string>(&hosts->Elements().front());
                image && !image->empty() && !images.FileOf(*image).empty() && !images.Exists(*image))
                return method_result::kFileNotFound;
    }

    const std::u16string parentPath = TextOf(settings, u"Parent");
    cim::ObjectPtr parent = parentPath.empty() ? nullptr : ns.Resolve(parentPath);
    // Without a parent that resolves there is no place to contest.
    if (!parent) return 0;
    const std::uint64_t parentType = TypeOf(*parent);
    const bool onController = parentType == kIdeController || parentType == kScsiController;
    const bool medium = settings.Def()->IsA(u"CIM_StorageAllocationSettingData") &&
                        (parentType == kDvdDrive || parentType == kDiskDrive || parentType == kFloppyDrive);
    if (!onController && !medium) return 0;
    std::optional<long> port;
    if (onController) {
        port = PortOf(TextOf(settings, u"AddressOnParent"));
        const long ports = parentType == kIdeController ? kIdePorts : kScsiPorts;
        // For an IDE parent "1" passes, while "2", "-1" and an unreadable address are refused.
        if (!port || *port < 0 || *port >= ports) return method_result::kInvalidParameter;
    }
    auto inTheWay = [&](const cim::Object& other) {
        if (SameInstance(other, settings) || !other.Def()->IsA(u"CIM_ResourceAllocationSettingData")) return false;
        const std::u16string otherParent = TextOf(other, u"Parent");
        // Parents are compared as resolved objects, not as path text, so this relies on Resolve
        // giving one pointer per instance.
        if (otherParent.empty() || ns.Resolve(otherParent) != parent) return false;
        // A drive holds one medium, so any other storage under it conflicts, whatever its address.
        if (medium) return other.Def()->IsA(u"CIM_StorageAllocationSettingData");
        // Ports compare as numbers, so "01" collides with "1". Here port has a value, so a device
        // with an unreadable address never matches.
        return !other.Def()->IsA(u"CIM_StorageAllocationSettingData") &&
               PortOf(TextOf(other, u"AddressOnParent")) == port;
    };
    for (const auto& other : ns.Instances(u"CIM_ResourceAllocationSettingData"))
        if (inTheWay(*other)) return method_result::kInUse;
    // The pointer test lets alsoNew contain the settings themselves.
    for (const auto& other : alsoNew)
        if (other.get() != &settings && inTheWay(*other)) return method_result::kInUse;
    return 0;
}

// Every result without a case of its own gets the parameter text, even 0, so ask only after a
// refusal.
const char16_t* RefusalText(std::uint32_t result) {
    switch (result) {
        case method_result::kInUse: return u"The place is taken by another device.";
        case method_result::kFileNotFound: return u"The system cannot find the file specified.";
        default: return u"The parameter is incorrect.";
    }
}

}  // namespace hostsim
