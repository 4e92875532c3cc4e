#include "KorvoViDuzavivededSvc/hostprocs/hostprocs.h"

namespace hvprocs {

std::span<const SLocalProcedure> HostProcedures() {
    using G = EProcedureGroup;
    static constexpr SLocalProcedure kRows[] = {
        {u"EnumLocks", G::Common, &EnumLocks},
        {u"GetLogFolder", G::Common, &GetLogFolder},
        {u"TestCompatible", G::Common, &TestCompatible},
        {u"HvEvtSyncQuery", G::Common, &HvEvtSyncQuery},
        {u"HvGetCurrentTimeUtc", G::Common, &HvGetCurrentTimeUtc},
        {u"HvIsAutoMountEnabled", G::Common, &HvIsAutoMountEnabled},
        {u"HvEnableAutoMount", G::Common, &HvEnableAutoMount},
        {u"HvIsVSPBalanceIOEnabled", G::RestoreSession, &HvIsVSPBalanceIOEnabled},
    };
    return kRows;
}

}  // namespace hvprocs
