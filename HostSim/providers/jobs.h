#pragma once
// Hyper-V jobs: instances of a job class (Msvm_ConcreteJob) whose JobState,
// PercentComplete, ErrorCode and ErrorDescription follow a script, and whose
// effects on the host apply when the job completes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "HostSim/cim/repository.h"
#include "HostSim/protocol/script.h"
#include "HostSim/providers/clock.h"

namespace hostsim {

// Hyper-V job states.
namespace job_state {
constexpr std::uint16_t kNew = 2;
constexpr std::uint16_t kStarting = 3;
constexpr std::uint16_t kRunning = 4;
constexpr std::uint16_t kCompleted = 7;
constexpr std::uint16_t kTerminated = 8;
constexpr std::uint16_t kKilled = 9;
constexpr std::uint16_t kException = 10;
constexpr std::uint16_t kCompletedWithWarnings = 32768;
}  // namespace job_state

// How a job ended; an effect may turn success into failure.
struct JobResult {
    std::uint16_t state = job_state::kCompleted;
    std::uint16_t errorCode = 0;
    std::u16string errorDescription;
};

class JobManager {
public:
    // Applies the job's changes to its namespace when the job succeeds.
    using Effect = std::function<void(cim::Namespace& ns, JobResult& result)>;

    struct Request {
        cim::Namespace* ns = nullptr;
        std::u16string jobClass = u"Msvm_ConcreteJob";
        std::u16string caption;  // e.g. "Changing the state of the virtual machine"
        std::uint16_t jobType = 0;
        std::vector<std::u16string> affected;  // paths of the elements the job changes
        Effect effect;
        JobScript script;
    };

    explicit JobManager(const Clock& clock) : clock_(clock) {}

    // Creates the job instance in its first scripted state (a script without steps
    // ends the job at once). Gives the job's full path.
    HRESULT Start(Request request, std::u16string& jobPath);
    // Counts one read of a job and returns its current instance; other objects pass unchanged.
    cim::ObjectPtr Poll(cim::Namespace& ns, const cim::ObjectPtr& object);
    // Moves every job whose current stage has run its time (stages without polls).
    void Tick();
    // Gives a running job a new script from its first stage on.
    HRESULT Rescript(cim::Namespace& ns, std::u16string_view jobPath, const JobScript& script);
    void Clear() { jobs_.clear(); }

private:
    struct Record {
        cim::Namespace* ns = nullptr;
        cim::ObjectPath path;
        JobScript script;
        std::size_t step = 0;
        std::uint32_t pollsInStep = 0;
        std::chrono::steady_clock::time_point stepStart;
        std::chrono::steady_clock::time_point created;
        Effect effect;
        std::vector<std::u16string> affected;
        bool done = false;
    };

    std::u16string KeyOf(const cim::Namespace& ns, const cim::Object& job) const;
    // Moves past finished stages and ends the job after the last one. Stages that
    // wait for reads move on only when the job is being read (`polled`).
    void Advance(Record& r, bool polled);
    void Publish(Record& r, const JobResult* final);

    const Clock& clock_;
    std::map<std::u16string, Record> jobs_;
    std::uint64_t counter_ = 0;
};

}  // namespace hostsim
