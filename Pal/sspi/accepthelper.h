#pragma once
// The accept helper: the accepting steps of NTLM exchanges run in a process of
// their own, so that whatever the mechanism library keeps of each handshake
// stays there and goes when the process does. The SSPI starts the helper on
// the first accepting step (the running program again, told by its first
// argument to serve steps), gives each new handshake to the current helper and
// starts a new one after `handshakesPerHelper` handshakes; a helper is ended
// once the last handshake it holds is over, so no live exchange is cut. Each
// step waits at most `stepDeadline` for the helper's answer; a helper that does
// not answer in time, ends or answers garbage is ended and replaced, and the
// steps it was taking fail. A finished context is exported by the helper and
// imported by the caller, whose messages it then signs and seals.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Pal/sspi/acceptwire.h"

namespace pal::sspi {

// The helper's settings. The SSPI reads none of its own: a program that
// accepts NTLM hands its values over at its start, before the first exchange
// (the service host reads them from its role's key), and the defaults hold
// until then. Each step waits with the deadline set when it starts; a new
// handshake is counted against the number set when it begins (0 counts as 1).
//
//   pal::sspi::SetAcceptHelperSettings({std::chrono::milliseconds(5000), 200});
struct AcceptHelperSettings {
    // The longest wait for the helper's answer to one step.
    std::chrono::milliseconds stepDeadline{30000};
    // The handshakes one helper takes; the next goes to a new helper.
    unsigned handshakesPerHelper = 1000;
};
void SetAcceptHelperSettings(const AcceptHelperSettings& settings);
AcceptHelperSettings GetAcceptHelperSettings();

// The process id of the helper that takes new handshakes (0 before the first).
int CurrentAcceptHelperPid();
// The helper processes running (the current one and those ending their last handshakes).
std::size_t RunningAcceptHelpers();

class AcceptHelper;

// A handshake's place in a helper.
struct HelperHandshake {
    std::shared_ptr<AcceptHelper> helper;
    std::uint64_t id = 0;
};

// Gives a new handshake to the current helper, started or replaced as needed;
// false when no helper could be started.
bool BeginHelperHandshake(HelperHandshake& handshake);

// One accepting step of the handshake; false when the helper failed it (no
// answer in time, ended, garbled): the exchange is lost. A step that finished
// or failed the exchange leaves nothing of it in the helper.
bool HelperStep(HelperHandshake& handshake, const wire::Request& request, wire::Reply& reply);

// Lets the handshake go; `open` when the helper still holds its context (the
// caller gave the exchange up between steps), which it is told to drop.
void EndHelperHandshake(HelperHandshake& handshake, bool open);

}  // namespace pal::sspi
