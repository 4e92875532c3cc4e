#pragma once
// Starting services and moving them through their run states (internal to the
// service control manager): a start runs the services a service depends on
// first and needs the file the service runs; pending states settle after a
// number of status queries.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Pal/base/wintypes.h"
#include "Pal/services/config.h"
#include "Pal/services/state.h"

namespace pal::services::detail {

// The row of a service, made on first sight: running when the host started it.
RunRow Row(StateTx& tx, const std::u16string& fold, const Config& c);

// How many status queries a start or a stop stays pending.
int StartPending(const RunRow& r);
int StopPending(const RunRow& r);

// Removes a stopped service marked for deletion: its key goes, its row stays as gone.
void RemoveService(const std::u16string& name, RunRow& r);

// A pending state whose queries are spent has settled.
bool Settle(const std::u16string& name, RunRow& r);

// Enters a state; a pending one for `queries` status queries (0: the settled state at once).
void Enter(const std::u16string& name, RunRow& r, DWORD pendingState, int queries);

// Whether a handle opened at generation `gen` still leads to the service of this row.
inline bool Current(std::int64_t gen, const RunRow& r) { return r.gen == gen && !r.gone; }

// Starts a service and, first, the services it depends on. `handleGen` is the
// generation of the handle a caller started it through; nothing for a
// service started as a dependency.
[[nodiscard]] DWORD StartByName(const std::u16string& name, std::set<std::u16string>& starting,
                                std::optional<std::int64_t> handleGen);

// Whether a running service depends on this one.
bool HasActiveDependents(const std::u16string& name);

}  // namespace pal::services::detail
