#pragma once
// The host's side of the service control manager: how long services stay
// pending and their run state, for tests and for the simulations of the
// services themselves. Names compare without regard to case.
#include <optional>
#include <string>

#include "Pal/base/wintypes.h"

namespace pal::services {

// How many status queries a service reports start-pending after a start and
// stop-pending after a stop control before it settles; -1 keeps it pending.
// Without a setting, drivers settle at once (0) and Win32 services after one
// query (1).
bool SetPendingQueries(const std::u16string& name, int startQueries, int stopQueries);

// Puts an existing service into a state; a pending state settles after
// `pendingQueries` status queries (-1: never).
bool SetRunState(const std::u16string& name, DWORD state, int pendingQueries = -1);

// Makes the next `times` starts of an existing service fail with `code`
// (after the checks of a start: its image must exist), as a driver that does
// not load; -1 for every start, 0 ends the script. Seen by every process of the host.
bool SetStartFailure(const std::u16string& name, DWORD code, int times);

// The state a status query would report, without counting as one; nothing
// for a name that is no service.
std::optional<DWORD> PeekRunState(const std::u16string& name);

// How long StartServiceCtrlDispatcherW waits, after the stopped report, for
// the service's main to end (20000 ms); one that has not ended is let go.
DWORD& ServiceMainExitWaitMs();

}  // namespace pal::services
