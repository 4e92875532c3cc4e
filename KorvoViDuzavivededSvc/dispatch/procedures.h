#pragma once
// The local procedures of the service host: every name the dispatcher runs in
// this process, with the role group that offers it, in registration order.
#include <span>

#include "Basekit/invoke/invoke_dispatcher.h"

// The groups in the order the dispatcher adds them; each but the common one is
// offered only while its role flag is set.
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
    // Null while the procedure is not built into the program: such a name is
    // not entered in a table and fails like any unknown name.
    wrap::InvokeHandler handler;
};

// A procedure of the binary form: the input bytes, and the block its output goes into.
using HvBinaryHandler = void (*)(const wrap::byte_array_ptr& input, const wrap::byte_array_ptr& output);

// The name of the one procedure of the binary form, compared exactly.
extern const char16_t kWriterDocumentProcedure[];

// All local procedures (76), in registration order.
std::span<const SLocalProcedure> LocalProcedures();
// The handler of kWriterDocumentProcedure.
HvBinaryHandler WriterDocumentHandler();
