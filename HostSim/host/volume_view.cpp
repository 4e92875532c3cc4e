#include "HostSim/host/volume_view.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>

#include "HostSim/cim/object.h"
#include "HostSim/cim/text.h"
#include "Pal/volumetable/volumetable.h"

namespace hostsim {
namespace {

constexpr char16_t kClass[] = u"Win32_Volume";
// The field of a volume line that marks the system partition.
constexpr char kSystemField[] = "system=1";

struct Space {
    bool known = false;
    std::uint64_t capacity = 0;
    std::uint64_t free = 0;
};

// The size of the file system under the folder, as the platform layer's
// GetDiskFreeSpaceExW reports it for the volume.
Space SpaceOf(const std::string& folder) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return {};
    return {true, static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize,
            static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize};
}

void Put(cim::Object& object, const char16_t* name, const cim::Value& value) { object.Put(name, value); }

cim::ObjectPtr Instance(const cim::Namespace& ns, const pal::volumetable::Volume& volume, const std::string& root) {
    auto object = ns.ClassObject(kClass)->SpawnInstance();
    // The mount paths that are there, as the platform layer lists them.
    std::vector<std::u16string> mounts;
    for (const auto& m : volume.mountPaths)
        if (std::filesystem::is_directory(pal::volumetable::HostFolderOf(m, root))) mounts.push_back(m);
    const std::u16string device = volume.Name();
    Put(*object, u"DeviceID", cim::Value::Text(device));
    Put(*object, u"Name", cim::Value::Text(mounts.empty() ? device : mounts.front()));
    Put(*object, u"Caption", cim::Value::Text(mounts.empty() ? device : mounts.front()));
    if (!mounts.empty() && mounts.front().size() == 3)
        Put(*object, u"DriveLetter", cim::Value::Text(mounts.front().substr(0, 2)));
    // A drive without media has no file system and no size (0, as the volume
    // functions give it, whose calls fail on it); so has a volume whose
    // free-space call the table fails.
    const bool readable = volume.media && !volume.FailureOf("freespace");
    if (volume.media && !volume.fileSystem.empty()) Put(*object, u"FileSystem", cim::Value::Text(volume.fileSystem));
    Put(*object, u"DriveType", cim::Value::Unsigned(cim::CimType::UInt32, volume.driveType));
    Space space;
    if (readable)
        space = SpaceOf(mounts.empty() ? root : pal::volumetable::HostFolderOf(mounts.front(), root));
    else
        space.known = true;
    if (space.known) {
        Put(*object, u"Capacity", cim::Value::Unsigned(cim::CimType::UInt64, space.capacity));
        Put(*object, u"FreeSpace", cim::Value::Unsigned(cim::CimType::UInt64, space.free));
    }
    const bool system = std::find(volume.otherFields.begin(), volume.otherFields.end(), kSystemField) !=
                        volume.otherFields.end();
    Put(*object, u"SystemVolume", cim::Value::Boolean(system));
    Put(*object, u"BootVolume", cim::Value::Boolean(system));
    return object;
}

}  // namespace

bool VolumeView::Serves(const cim::Namespace& ns) {
    return cim::EqualsNoCase(ns.Name(), u"root\\cimv2") && ns.FindClass(kClass) != nullptr;
}

void VolumeView::Sync(cim::Namespace& ns, const std::string& root) {
    for (const auto& path : made_) (void)ns.DeleteInstance(path);
    made_.clear();
    for (const auto& volume : pal::volumetable::Read(root).Volumes()) {
        cim::ObjectPtr stored;
        if (ns.PutInstance(*Instance(ns, volume, root), cim::PutMode::CreateOrUpdate, &stored) == 0 && stored)
            made_.push_back(stored->KeyPath());
    }
}

}  // namespace hostsim
