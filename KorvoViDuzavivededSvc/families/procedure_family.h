#pragma once
// A family of the dispatcher's procedures: the module that implements them
// exports its rows as one span, and the dispatcher concatenates the spans of
// the families built into the program (dispatch/procedures.cpp).
//
//   std::span<const SLocalProcedure> hvprocs::RestoreProcedures() {
//       static constexpr SLocalProcedure kRows[] = {
//           {u"HvRestoreCreateSession", EProcedureGroup::RestoreSession, &HvRestoreCreateSession},
//           ...
//       };
//       return kRows;
//   }
//
// A name no family exports is unknown to the dispatcher.
#include <span>

#include "Basekit/invoke/invoke_dispatcher.h"

// The role groups in the order the dispatcher adds them; each but the common
// one is offered only while its role flag is set.
enum class EProcedureGroup {
    Common,
    LatencyCollector,
    LocalVolumeManager,
    ClusterVolumeManager,
    SnapshotCreator,
    ChangeTracking,
    RestoreSession,
    WmiProxy,
};

struct SLocalProcedure {
    const char16_t* name;
    EProcedureGroup group;
    wrap::InvokeHandler handler;
};
