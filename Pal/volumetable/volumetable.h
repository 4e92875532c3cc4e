#pragma once
// The volume table of the simulated host (hostroot::VolumeTable()): every
// volume the host has, read by every process of the host root (the platform
// layer's volume and file functions, the simulated host itself) and changed by
// whoever builds the host (fixtures, tests). A leaf below the platform layer
// and the simulated host.
//
// The file is UTF-8 text, one item per line ('\n' ends a line; a '\r' before
// it is no part of a volume line). Blank lines and lines starting with '#' are comments. A
// volume line is a list of fields separated by '|', each "key=value", the
// first one "volume":
//
//   key      value                                                   absent
//   volume   the GUID in braces, {8-4-4-4-12 hex digits}, any case   (required, first)
//   device   N of the device \Device\HarddiskVolumeN, decimal, 1..   no device name
//   mount    one mount path: "X:\" (a drive) or "X:\folder\...\"      no mount path
//            (a mount folder); the field repeats, in the order given
//   fs       the file system name ("NTFS", "CDFS" ...)               no file system (raw)
//   type     the drive type, 0..6 as GetDriveTypeW answers           3 (fixed)
//   media    1 (media present) or 0                                  1
//   disks    the disk numbers of its extents in order, decimal,      no extents
//            separated by ','
//   fail     calls that fail on this volume: "call:error" items      none
//            separated by ',' (call a lower-case name, error the
//            Win32 code in decimal)
//   other    kept as written, in order, for the programs that know them
//
//   volume={c0a1b2c3-0000-4000-8000-000000000001}|device=2|mount=C:\|fs=NTFS|disks=0
//
// A volume line that breaks these rules (a bad value, a key twice where only
// mount may repeat, a GUID, device or mount path another volume line already
// has) is no volume: readers skip it, Problems() tells why, and the line stays
// in the file as written, as every line that is no volume line does.
//
// A writer replaces the file whole (a new file, then a rename) under the
// writers' lock (the table's path + ".lock"), so a reader sees the table
// before or after a change, never a part of one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Pal/hostroot/hostroot.h"

namespace pal::volumetable {

struct Volume {
    std::u16string guid;       // "{...}", lower case
    std::uint32_t device = 0;  // 0: none
    std::vector<std::u16string> mountPaths;
    std::u16string fileSystem;
    std::uint32_t driveType = 3;
    bool media = true;
    std::vector<std::uint32_t> disks;
    std::vector<std::pair<std::string, std::uint32_t>> failures;
    std::vector<std::string> otherFields;  // "key=value"

    // "\\?\Volume{guid}\".
    std::u16string Name() const;
    // The error a call fails with on this volume, or none.
    std::optional<std::uint32_t> FailureOf(std::string_view call) const;
};

// A line of the file that is no volume, with the reason (empty for a comment).
struct Problem {
    std::size_t line = 0;  // 1-based
    std::string reason;
};

class Table {
public:
    static Table Parse(std::string_view text);
    std::string Format() const;

    // The volumes, in the order of their lines.
    std::vector<Volume> Volumes() const;
    // The volume lines that are no volumes, why, and where.
    std::vector<Problem> Problems() const;
    // The volume of a GUID (in any case, with its braces), or none.
    std::optional<Volume> Find(std::u16string_view guid) const;
    // The first volume that `match(const Volume&)` takes, or none, without
    // copying the others.
    template <class Match>
    std::optional<Volume> FindIf(const Match& match) const {
        for (const Line& line : lines_)
            if (line.volume && match(*line.volume)) return *line.volume;
        return std::nullopt;
    }

    // Replaces the volume of the same GUID in its place, or appends it. The
    // empty text, or why the volume cannot be in the table (its reason as
    // Problems() would give it).
    std::string Put(Volume volume);
    // Removes the volume of a GUID; false when there is none.
    bool Remove(std::u16string_view guid);

private:
    struct Line {
        std::optional<Volume> volume;
        std::string text;    // a line that is no volume, as written
        std::string reason;  // why a volume line is no volume
    };
    // Why the volume cannot stand beside the volumes of the other lines.
    std::string Conflict(const Volume& volume, const Line* self) const;

    std::vector<Line> lines_;
};

// Why a volume breaks the rules of a volume line (its own values only), or
// the empty text.
std::string Check(const Volume& volume);

// The folder of a valid mount path under a host root: the drive's folder and
// the names of the mount folder as written ("C:\Mounts\Data\" is
// <root>/C/Mounts/Data), where the file functions would make it.
std::string HostFolderOf(std::u16string_view mountPath, const std::string& root = HostRoot());

// The table of a host root; an absent file is an empty table.
Table Read(const std::string& root = HostRoot());
// The same, shared: the file is read at every call, and parsed again only
// when its text has changed since it was last parsed.
std::shared_ptr<const Table> ReadShared(const std::string& root = HostRoot());
// Reads the table under the writers' lock, lets `change` change it and
// writes it back whole. The empty text, or what failed (the file system's
// reason, or a lock that another writer held for longer than the wait); the
// table is then as before.
std::string Update(const std::function<void(Table&)>& change, const std::string& root = HostRoot());

// How long Update waits for the writers' lock: 10 s unless a test sets another.
void SetLockWait(std::chrono::milliseconds wait);

}  // namespace pal::volumetable
