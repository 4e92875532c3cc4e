#pragma once
// The VSS side of restoring one Hyper-V virtual machine through the Hyper-V
// writer: the backup and writer documents imported, the machine's component
// selected with the new places of its items, pre-restore, the restore status,
// post-restore, and full rights for the machine's accounts on the restored
// files. Copies no file itself.
//
//   CRestoreHandler handler;                 // on the session's thread, inside COM
//   handler.Import(backupDoc, writerDoc);
//   handler.PreRestore(u"<RestoreSpec vmid='{...}'><item sourceFolder=.../></RestoreSpec>");
//   handler.SetFileRestoreStatus(true);
//   handler.PostRestore();
//
// A handler belongs to one thread; nothing in it is locked. Every failure is
// an exception of the exc:: family; a failed VSS call an impl::vss::vss_exc_t.
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "KorvoViDuzavivededSvc/VssRestore/Vss/vss_utils.h"

// One item of a restore specification.
struct CRestoreTgtInfo {
    std::u16string sourceFolder;  // the item's path as the writer knows it
    std::u16string fileSpec;      // a file name, or a pattern when it holds '*'
    std::u16string targetFolder;  // where the item is restored
    bool isRecursive = false;
};

// The parsed restore specification:
//   <RestoreSpec vmid="{guid}"><any sourceFolder=".." fileSpec=".." targetFolder=".."
//   isRecursive=".."/>...</RestoreSpec>
// Comments and text between the items are skipped.
struct CRestoreSpec {
    static boost::shared_ptr<CRestoreSpec> Parse(const std::u16string& xml);

    GUID vmid{};
    std::vector<boost::shared_ptr<CRestoreTgtInfo>> targets;
};

class CRestoreHandler : public VSSUtils::ITestCancelCallback {
public:
    CRestoreHandler();
    ~CRestoreHandler() override;
    CRestoreHandler(const CRestoreHandler&) = delete;
    CRestoreHandler& operator=(const CRestoreHandler&) = delete;

    // Never: a VSS operation the handler waits for runs until VSS ends it.
    bool IsCancelled() override { return false; }

    void Import(const std::u16string& backupDocument, const std::u16string& writerDocument);
    void PreRestore(const std::u16string& specification);
    void SetFileRestoreStatus(bool succeeded);
    void PostRestore();

private:
    struct SComponent {
        VSS_COMPONENT_TYPE type = VSS_CT_UNDEFINED;
        std::u16string logicalPath;
        std::u16string name;
    };

    void FindVmComponent();
    SComponent ComponentInfo(const char* failureText);
    void GrantRightsOnItems(const std::u16string& account);

    boost::shared_ptr<CRestoreSpec> spec_;
    ATL::CComPtr<IVssBackupComponents> components_;
    ATL::CComPtr<IVssExamineWriterMetadata> metadata_;
    ATL::CComPtr<IVssWMComponent> vmComponent_;
    GUID writerId_{};
    GUID instanceId_{};
};

namespace impl::restore {

// Full rights for the account on the path: every entry of the account leaves
// the DACL, one allow entry of GENERIC_ALL with object and container
// inheritance joins it, in canonical order. Share and "\\?\" paths are skipped.
void AddAccountRights(const std::u16string& account, const std::u16string& path);
// The full form of a target path, as the file functions resolve it: '/' read
// as '\', "." and ".." resolved, trailing dots and blanks of the last name and
// trailing separators dropped. Refuses ("Refusing to grant rights on '%1': the
// target folder is not a full path.") an empty path and one without a drive
// and root or a leading "\\", whose meaning would hang on the current folder.
std::u16string FullPath(const std::u16string& path);
// Refuses ("Refusing to grant rights on '%1': the file spec is not a file name
// or pattern.") an empty file spec, "." and "..", and one that holds a
// separator, a ':' (a drive or a stream) or a control character: a file spec
// names files inside its folder.
void CheckFileSpec(const std::u16string& fileSpec);
// Refuses ("Refusing to grant rights on system folder '%1'.") a path whose full
// form, or the object it leads to through links, is a drive root, or is or
// lies in the Windows folder or a program folder. A file with more than one
// name (hard links) is refused unless every name of it is found and none lies
// there. Share and "\\?\" paths pass: they are never granted.
void CheckNotSystemFolder(const std::u16string& path);

}  // namespace impl::restore
