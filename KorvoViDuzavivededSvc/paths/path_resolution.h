#pragma once
// The checks the backup server asks for on the path of an existing file:
// whether it reaches its file through a link (a symbolic link, a junction or
// a mounted folder), the path with that link resolved, and whether this node
// reaches a file on a cluster-shared volume in redirected mode.
//
//   if (impl::paths::HasSymLinks(u"C:\\Link\\disk.vhdx"))
//       resolved = impl::paths::ResolveFilePath(u"C:\\Link\\disk.vhdx");  // "D:\\Real\\disk.vhdx"
//
// Every call opens the file for itself and keeps no state; the information
// and error lines go to the section "hvl".
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace impl::paths {

// Whether the path reaches its file through a link: its components, less the
// file's volume-relative name, are more than a drive or share root. One
// trailing separator of the path changes nothing. Throws when the file cannot
// be opened or its name not read.
bool HasSymLinks(const std::u16string& path);
// The path with its links resolved: the volume the file lies on (a drive
// "D:", "\\?\Volume{guid}" for a volume mounted on a folder, a share) and the
// file's own volume-relative name, whatever links, chains of links or
// folders of the target's name the path runs through; the path unchanged
// when it runs through no link. Throws as HasSymLinks, and "Unknown type of
// reparse point '%1'. Tag: '%2'." for a link of another kind.
std::u16string ResolveFilePath(const std::u16string& path);
// Whether this node reaches the file on its cluster-shared volume in
// redirected mode: without a local device for the volume, or when that
// device is not there. Every failure (a file on no cluster-shared volume
// among them) is logged and answers false.
bool IsRedirectedAccess(const std::u16string& path) noexcept;

// ---- the steps ----

// The name of an open file relative to its volume's root ("\VMs\disk.vhdx"),
// from ntdll's ZwQueryInformationFile, loaded for this call.
std::u16string QueryFileName(HANDLE file);
// The components of a path as Windows reads it: "." dropped, ".." taking
// back the one before it (never the root), one trailing period of a folder's
// name and every trailing period and space of the last name dropped ("a.\b. "
// is "a", "b"); a last name followed by a separator is read as a folder's.
std::vector<std::u16string> CanonicalComponents(const std::u16string& path);
// Drops the trailing components the path, read as Windows reads it, shares
// with the file's final name (without regard to case); false when one
// component (the root) remains, else true with the remaining components
// joined in `prefix`: the deepest link of the path.
bool SplitLinkedPrefix(const std::u16string& path, const std::u16string& finalName, std::u16string& prefix);
// The reparse data of an open link, cut to the returned bytes. The buffer
// grows by 4,096 bytes while the data does not fit, up to 16 KiB.
void GetReparsePointData(HANDLE handle, std::vector<std::uint8_t>& buffer);
// The target text of the link at `path` (see DecodeReparseTarget).
std::u16string ReadReparseTarget(const std::u16string& path);
// The target text of reparse data read from the link at `linkPath`: the
// substitute name as its offset and length give it ("\??\D:\Real",
// "\??\Volume{...}\"); a relative link's text resolved against the link's
// folder. Refuses data shorter than 24 bytes, names past the data and tags
// other than a symbolic link's and a mount point's.
std::u16string DecodeReparseTarget(const std::vector<std::uint8_t>& data, const std::u16string& linkPath);
// The root of the target's volume followed by the file's volume-relative
// final name: "D:" for a drive path, "\\?\Volume{guid}" for a target that
// names a volume, "\" for a share (whose final name begins with its server).
std::u16string JoinResolvedPath(const std::u16string& target, const std::u16string& finalName);
// IsRedirectedAccess, throwing its failures.
bool CheckRedirectedAccess(const std::u16string& path);

}  // namespace impl::paths
