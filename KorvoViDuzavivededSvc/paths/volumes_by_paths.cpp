#include "KorvoViDuzavivededSvc/paths/volumes_by_paths.h"

#include <resapi.h>
#include <windows.h>

#include <string>
#include <vector>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/paths/paths.h"
#include "Basekit/win/security/privileges.h"
#include "Basekit/xml/xml_holder.h"
#include "KorvoViDuzavivededSvc/paths/path_resolution.h"

namespace {

logging::log_section_t& Log() { return logging::hvl_section(); }

using IsPathOnSharedVolumeFn = BOOL (*)(LPCWSTR);
using GetVolumePathNameFn = BOOL (*)(LPCWSTR, LPWSTR, DWORD);

// The cluster's resource utilities, loaded by name for one path and freed afterwards.
class ResourceUtilities {
public:
    ResourceUtilities() : module_(LoadLibraryW(u"resutils.dll")) {}
    ~ResourceUtilities() {
        if (module_) FreeLibrary(module_);
    }
    ResourceUtilities(const ResourceUtilities&) = delete;
    ResourceUtilities& operator=(const ResourceUtilities&) = delete;

    // Whether the path lies on a cluster-shared volume; a missing library or function only warns.
    bool IsPathOnSharedVolume(const std::u16string& path) const {
        if (!module_) {
            Log().warning("Cannot load resutils.dll");
            return false;
        }
        auto fn = reinterpret_cast<IsPathOnSharedVolumeFn>(
            reinterpret_cast<void*>(GetProcAddress(module_, "ClusterIsPathOnSharedVolume")));
        if (!fn) {
            Log().warning("Cannot find ClusterIsPathOnSharedVolume()");
            return false;
        }
        return fn(path.c_str()) != FALSE;
    }

    // The mount point of the cluster-shared volume that holds the path.
    std::u16string VolumePathName(const std::u16string& path) const {
        auto fn = reinterpret_cast<GetVolumePathNameFn>(
            reinterpret_cast<void*>(GetProcAddress(module_, "ClusterGetVolumePathName")));
        char16_t buffer[MAX_PATH] = {};
        if (!fn) ThrowVolumePathFailure(path, ERROR_PROC_NOT_FOUND);
        if (!fn(path.c_str(), buffer, MAX_PATH)) ThrowVolumePathFailure(path, GetLastError());
        return std::u16string(buffer);
    }

private:
    [[noreturn]] static void ThrowVolumePathFailure(const std::u16string& path, DWORD code) {
        throw exc::win_sys_exc_t("Failed to obtain volume mount point on the cluster by path '%1'.",
                                 util::WideToUtf8(path), code);
    }

    HMODULE module_;
};

bool IsUncForm(const std::u16string& path) { return path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\'; }

}  // namespace

namespace hvprocs {

void HvGetVolumesByPaths(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    logging::trace_t trace(Log(), "Getting mountpoints from file paths");
    // Held until the procedure ends; the privilege itself stays enabled afterwards.
    const auto privilege = win::privileges::CPrivilegeManager::Instance().AcquireBackupPrivilege(
        &win::privileges::OpenProcessTokenForAdjust, GetCurrentProcessId());
    const std::vector<std::u16string> paths = input.GetWStringList("Paths");
    const xml::xml_holder_t list = output.AddElement("Paths");
    for (const std::u16string& path : paths) {
        std::u16string mountPoint = path;
        std::u16string resolved = path;
        bool isCsv = false;
        bool redirected = false;
        bool links = false;
        if (!IsUncForm(path)) {
            try {
                links = impl::paths::HasSymLinks(path);
                if (links) resolved = impl::paths::ResolveFilePath(path);
            } catch (const std::exception& e) {
                // The whole call fails: the caller learns which of its paths did.
                exc::rethrow_with_message("Failed to resolve the path '%1'.", util::WideToUtf8(path), e);
            }
            // The cluster checks take the path as received, not the resolved one.
            const ResourceUtilities utilities;
            isCsv = utilities.IsPathOnSharedVolume(path);
            if (isCsv) {
                mountPoint = utilities.VolumePathName(path);
                redirected = impl::paths::IsRedirectedAccess(path);
            } else {
                mountPoint = win::fs::GetVolumeMountPoint(path);
            }
        }
        const xml::xml_holder_t item = xml::AddChildElement(list, "path");
        xml::SetAttribute(item, "Path", util::WideToUtf8(path));
        xml::SetAttribute(item, "VolumeMountPoint", util::WideToUtf8(mountPoint));
        xml::SetBoolAttribute(item, "IsCsv", isCsv);
        xml::SetBoolAttribute(item, "IsRedirectedAccess", redirected);
        xml::SetBoolAttribute(item, "HasSymLinks", links);
        xml::SetAttribute(item, "ResolvedFilePath", util::WideToUtf8(resolved));
    }
    trace.close();
}

std::span<const SLocalProcedure> PathProcedures() {
    static constexpr SLocalProcedure kRows[] = {
        {u"HvGetVolumesByPaths", EProcedureGroup::Common, &HvGetVolumesByPaths},
    };
    return kRows;
}

}  // namespace hvprocs
