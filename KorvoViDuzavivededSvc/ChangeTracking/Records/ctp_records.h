#pragma once
// The records that the change-tracking operations and procedures pass around,
// with the XML forms the backup server exchanges:
//
//   owner     <Owner VmName=".." VmId="{..}" VmHostId="{..}" BackupServerId="{..}" FileType="7"/>
//   regions   <Regions><r Min="4096" Max="0"/><r Min="8192" Max="12288"/></Regions>
//             (any element name; offset = the smaller value, length = the difference)
//   VMs       <TrackedVms><vm><Owner .../><vhd Path=".."/>...</vm>...</TrackedVms>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <windows.h>

#include "Basekit/xml/xml_holder.h"

// A tracked file's information as the driver keeps it, with two flags of the operations.
struct CtpFileTrackingInfo {
    GUID GenerationId{};
    std::uint16_t CurrentIndex = 0;
    std::int32_t BlockSize = 0;
    std::u16string FileName;
    std::int32_t Options = 0;
    bool IsOnline = false;
    bool IsInitialized = false;
};

namespace impl::ctp {

class CCtpFileOwnerInfo;
using owner_ptr = boost::shared_ptr<CCtpFileOwnerInfo>;

// The VM that owns a tracked file.
class CCtpFileOwnerInfo {
public:
    GUID VmId{};
    GUID VmHostId{};
    std::u16string VmName;
    GUID BackupServerId{};
    std::int32_t FileType = 0;

    // Fails with the attribute's text and the trace "Failed to unserialize ctp file owner info.".
    static owner_ptr ReadXml(const xml::xml_holder_t& element);
    // Sets VmName, VmId, VmHostId, BackupServerId and FileType on the element.
    void WriteXml(const xml::xml_holder_t& element) const;
    std::string ToString() const;
    GUID GetVmId() const { return VmId; }
    std::u16string GetVmName() const { return VmName; }
};

// A file's changed regions: {offset, length} pairs, their number fixed at construction.
class CCtpFileRange {
public:
    struct Region {
        std::uint64_t Offset = 0;
        std::uint64_t Length = 0;
    };

    explicit CCtpFileRange(std::size_t count) : regions_(count) {}

    // One region per child element (attributes Max and Min); a child that is
    // no element is refused with "Invalid region node.".
    static boost::shared_ptr<CCtpFileRange> FromXml(const xml::xml_holder_t& element);
    // One region per {begin, end} pair.
    static boost::shared_ptr<CCtpFileRange> FromRangeSet(
        const std::vector<std::pair<std::uint64_t, std::uint64_t>>& set);

    // region[index] = {smaller of a and b, larger minus smaller}; "Invalid region number '%1'." beyond the end.
    void SetRegion(std::size_t index, std::uint64_t a, std::uint64_t b);
    const std::vector<Region>& Regions() const { return regions_; }
    std::size_t Size() const { return regions_.size(); }

private:
    std::vector<Region> regions_;
};

// One owner VM and its tracked files.
class CCtpVmInfo {
public:
    static boost::shared_ptr<CCtpVmInfo> Create(const owner_ptr& owner);
    // Appends "Owner" and one "vhd" (attribute Path) per file to the VM's element.
    void WriteXml(const xml::xml_holder_t& vm) const;

    owner_ptr Owner;
    std::vector<std::u16string> Paths;
};

// The tracked files grouped by owner VM (same VmId and VmHostId), in the order first seen.
class CCollectorCtpVm {
public:
    virtual ~CCollectorCtpVm() = default;
    virtual void Add(const std::u16string& path, const owner_ptr& owner);
    // Appends one "vm" element per VM.
    void WriteXml(const xml::xml_holder_t& element) const;
    const std::vector<boost::shared_ptr<CCtpVmInfo>>& Vms() const { return vms_; }

private:
    std::vector<boost::shared_ptr<CCtpVmInfo>> vms_;
};

}  // namespace impl::ctp
