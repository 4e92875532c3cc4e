// The host's volume table: any bytes read as a table write back to a text that
// reads as the same table, and a volume put into it reads back as put, or is
// refused with a reason, while the other volumes stay.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Pal/volumetable/volumetable.h"

namespace {

bool Same(const pal::volumetable::Volume& a, const pal::volumetable::Volume& b) {
    return a.guid == b.guid && a.device == b.device && a.mountPaths == b.mountPaths && a.fileSystem == b.fileSystem &&
           a.driveType == b.driveType && a.media == b.media && a.disks == b.disks && a.failures == b.failures &&
           a.otherFields == b.otherFields;
}

bool SameVolumes(const pal::volumetable::Table& a, const pal::volumetable::Table& b) {
    const auto x = a.Volumes();
    const auto y = b.Volumes();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!Same(x[i], y[i])) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using pal::volumetable::Table;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Table table = Table::Parse(text);
    const std::string written = table.Format();
    const Table again = Table::Parse(written);
    if (!SameVolumes(table, again) || again.Format() != written) std::abort();

    pal::volumetable::Volume volume;
    volume.guid = u"{0F0E0D0C-0B0A-4908-8706-05040302010A}";
    volume.mountPaths = {u"Q:\\", u"C:\\Mounts\\Fuzz\\"};
    volume.disks = {static_cast<std::uint32_t>(size % 7)};
    Table changed = table;
    const std::string why = changed.Put(volume);
    const auto found = changed.Find(u"{0f0e0d0c-0b0a-4908-8706-05040302010a}");
    if (why.empty() != (found && found->mountPaths == volume.mountPaths)) std::abort();
    if (why.empty() && changed.Volumes().size() < table.Volumes().size()) std::abort();
    if (!why.empty() && changed.Format() != written) std::abort();
    return 0;
}
