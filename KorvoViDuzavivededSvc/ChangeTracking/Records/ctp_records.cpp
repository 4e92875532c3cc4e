#include "KorvoViDuzavivededSvc/ChangeTracking/Records/ctp_records.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/unicode.h"

namespace impl::ctp {

namespace {

// The signed decimal number at the start of the text, as "%d" reads it:
// leading white space, an optional sign, at least one digit; what follows is ignored.
bool ScanInt(const std::string& text, std::int32_t& out) {
    const char* p = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    const char* start = p;
    if (*p == '+' || *p == '-') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    errno = 0;
    const long long v = std::strtoll(start, nullptr, 10);
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long long>(v)));
    return true;
}

std::uint64_t ReadBound(const xml::xml_holder_t& child, const char* name) {
    const std::string text = util::WideToAnsi(util::Utf8ToWide(xml::GetAttribute(child, name)));
    return static_cast<std::uint64_t>(util::ParseInt64(text));
}

bool SameVm(const CCtpFileOwnerInfo& a, const CCtpFileOwnerInfo& b) {
    return std::memcmp(&a.VmId, &b.VmId, sizeof(GUID)) == 0 && std::memcmp(&a.VmHostId, &b.VmHostId, sizeof(GUID)) == 0;
}

}  // namespace

owner_ptr CCtpFileOwnerInfo::ReadXml(const xml::xml_holder_t& element) {
    try {
        auto owner = boost::make_shared<CCtpFileOwnerInfo>();
        owner->VmId = xml::GetGuidAttribute(element, "VmId");
        owner->VmHostId = xml::GetGuidAttribute(element, "VmHostId");
        owner->BackupServerId = xml::GetGuidAttribute(element, "BackupServerId");
        owner->VmName = util::Utf8ToWide(xml::GetAttribute(element, "VmName"));
        std::string type;
        if (!xml::QueryAttribute(element, "FileType", type))
            throw exc::runtime_exc_t("Attribute value is not specified. Attribute: [%1].", std::string("FileType"));
        if (!ScanInt(type, owner->FileType))
            throw exc::runtime_exc_t("Unexpected type of the attribute. Attribute: [%1].", std::string("FileType"));
        return owner;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to unserialize ctp file owner info.", e);
    }
}

void CCtpFileOwnerInfo::WriteXml(const xml::xml_holder_t& element) const {
    try {
        xml::SetAttribute(element, "VmName", util::WideToUtf8(VmName));
        xml::SetAttribute(element, "VmId", util::GuidToString(VmId));
        xml::SetAttribute(element, "VmHostId", util::GuidToString(VmHostId));
        xml::SetAttribute(element, "BackupServerId", util::GuidToString(BackupServerId));
        xml::SetIntAttribute(element, "FileType", FileType);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to serialize ctp file owner info.", e);
    }
}

std::string CCtpFileOwnerInfo::ToString() const {
    return util::Format("VmName: '%1', VmId: '%2', VmHostId: '%3', BackupServerId: '%4', FileType: '%5'.",
                        util::WideToAnsiNoThrow(VmName), util::GuidToString(VmId), util::GuidToString(VmHostId),
                        util::GuidToString(BackupServerId), std::to_string(FileType));
}

boost::shared_ptr<CCtpFileRange> CCtpFileRange::FromXml(const xml::xml_holder_t& element) {
    std::vector<xml::xml_holder_t> children;
    xml::GetChildNodes(element, children);
    auto range = boost::make_shared<CCtpFileRange>(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
        // Text and comments have no attributes to read.
        if (!children[i].element()) throw exc::runtime_exc_t("Invalid region node.");
        const std::uint64_t max = ReadBound(children[i], "Max");
        const std::uint64_t min = ReadBound(children[i], "Min");
        range->SetRegion(i, min, max);
    }
    return range;
}

boost::shared_ptr<CCtpFileRange> CCtpFileRange::FromRangeSet(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& set) {
    auto range = boost::make_shared<CCtpFileRange>(set.size());
    for (std::size_t i = 0; i < set.size(); ++i) range->SetRegion(i, set[i].first, set[i].second);
    return range;
}

void CCtpFileRange::SetRegion(std::size_t index, std::uint64_t a, std::uint64_t b) {
    if (index >= regions_.size()) throw exc::runtime_exc_t("Invalid region number '%1'.", std::to_string(index));
    const std::uint64_t low = std::min(a, b), high = std::max(a, b);
    regions_[index] = Region{low, high - low};
}

boost::shared_ptr<CCtpVmInfo> CCtpVmInfo::Create(const owner_ptr& owner) {
    auto vm = boost::make_shared<CCtpVmInfo>();
    vm->Owner = owner;
    return vm;
}

void CCtpVmInfo::WriteXml(const xml::xml_holder_t& vm) const {
    Owner->WriteXml(xml::AddChildElement(vm, "Owner"));
    for (const auto& path : Paths) xml::SetAttribute(xml::AddChildElement(vm, "vhd"), "Path", util::WideToUtf8(path));
}

void CCollectorCtpVm::Add(const std::u16string& path, const owner_ptr& owner) {
    auto it = std::find_if(vms_.begin(), vms_.end(), [&](const auto& vm) { return SameVm(*vm->Owner, *owner); });
    if (it == vms_.end()) it = vms_.insert(vms_.end(), CCtpVmInfo::Create(owner));
    (*it)->Paths.push_back(path);
}

void CCollectorCtpVm::WriteXml(const xml::xml_holder_t& element) const {
    for (const auto& vm : vms_) vm->WriteXml(xml::AddChildElement(element, "vm"));
}

}  // namespace impl::ctp
