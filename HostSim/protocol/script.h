#pragma once
// Test scripting of the simulated host: injected failures and delays, stalled
// enumerations and the progress and outcome of Hyper-V jobs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HostSim/cim/status.h"

namespace hostsim {

// The calls a client makes.
enum class Operation : std::uint8_t {
    Any = 0,
    Connect = 1,  // opening a namespace
    ExecQuery = 2,
    Next = 3,  // reading results of a query
    GetObject = 4,
    ExecMethod = 5,
    PutInstance = 6,
    DeleteInstance = 7,
    ExecNotificationQuery = 8,  // subscribing to an event query
    CloseCursor = 9,            // the release of a query's results; matched only by a rule that names it
};

// Makes matching calls fail, wait first, or (methods) return a chosen ReturnValue.
// Empty texts match anything; a class matches itself and its subclasses.
struct FaultRule {
    Operation operation = Operation::Any;
    std::u16string nameSpace;
    std::u16string className;                  // the class of the query, path or method target
    std::u16string method;                     // ExecMethod only
    std::u16string textContains;               // part of the query or path text (of a method: of its target's
                                               // path or of a text in-parameter), case-insensitive
    HRESULT result = 0;                        // 0: the call then runs normally
    std::uint32_t delayMs = 0;                 // waited before the call runs or fails
    std::optional<std::uint32_t> returnValue;  // ExecMethod: answer this ReturnValue without running the method
    std::uint32_t skip = 0;                    // matching calls let through first
    std::uint32_t times = 1;                   // matching calls affected after those; 0 = all
};

// The results of matching queries stop after `afterObjects` objects: a read that
// needs more waits its time-out and ends with wbem::kTimedOut (an unlimited read
// waits until the stall is released).
struct StallRule {
    std::u16string nameSpace;
    std::u16string className;
    std::u16string textContains;
    std::uint32_t afterObjects = 0;
    std::uint32_t times = 1;  // queries affected; 0 = all
};

// One stage of a job: the job shows `state` and `percent` until it has been read
// `polls` times in this stage and `delayMs` has passed since the stage began.
struct JobStep {
    std::uint16_t state = 4;  // running
    std::uint16_t percent = 0;
    std::uint32_t polls = 1;
    std::uint32_t delayMs = 0;
};

// The course of a job: its stages, then its final state. The job's effects apply
// when it ends in 7 (completed) or 32768 (completed with warnings).
struct JobScript {
    std::vector<JobStep> steps;
    std::uint16_t finalState = 7;
    std::uint16_t errorCode = 0;
    std::u16string errorDescription;
};

// The script of the next jobs that a matching method starts.
struct JobScriptRule {
    std::u16string nameSpace;
    std::u16string className;
    std::u16string method;
    JobScript script;
    std::uint32_t times = 1;  // jobs affected; 0 = all
};

}  // namespace hostsim
