#pragma once
// The procedure that tells the backup server, for each file path it names,
// the volume the path lies on, whether that is a cluster-shared volume
// reached in redirected mode, and the real path behind links.
//
//   <Paths><e Val="C:\VMs\disk.vhdx"/></Paths>  gives
//   <Paths><path Path="C:\VMs\disk.vhdx" VolumeMountPoint="C:\" IsCsv="false"
//                IsRedirectedAccess="false" HasSymLinks="false" ResolvedFilePath="C:\VMs\disk.vhdx"/></Paths>
#include <span>

#include "Basekit/invoke/invoke_args.h"
#include "KorvoViDuzavivededSvc/families/procedure_family.h"

namespace hvprocs {

// "Paths" (a list of texts) in; "Paths" out, one "path" child per input path, in order.
void HvGetVolumesByPaths(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);

// The family's row, of the common group (every role).
std::span<const SLocalProcedure> PathProcedures();

}  // namespace hvprocs
