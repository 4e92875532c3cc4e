#pragma once
// One simulated Hyper-V host: its WMI repository, the method providers and jobs,
// and the scripted faults that tests ask for. Every operation is thread-safe;
// waits (scripted delays, stalled enumerations) happen without holding the state.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "HostSim/cim/object.h"
#include "HostSim/cim/repository.h"
#include "HostSim/cim/status.h"
#include "HostSim/cluster/cluster.h"
#include "HostSim/host/cluster_view.h"
#include "HostSim/fctdriver/driver.h"
#include "HostSim/host/events.h"
#include "HostSim/host/volume_view.h"
#include "HostSim/protocol/script.h"
#include "HostSim/providers/clock.h"
#include "HostSim/providers/jobs.h"
#include "HostSim/providers/provider.h"

namespace hostsim {

constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

struct HostOptions {
    std::u16string serverName = u"HV-HOST01";
    // The time source of jobs and time stamps; a real clock when null.
    const Clock* clock = nullptr;
    // The course of a job that no script rule chose: it ends at once, successfully.
    JobScript defaultJobScript;
    // The polling interval of every event subscription in milliseconds; 0:
    // each query's own WITHIN.
    std::uint32_t eventPollMs = 0;
    // The host root: the volume table that root\cimv2's Win32_Volume follows,
    // and the drive folders that hold the files methods make (the images);
    // pal::HostRoot() when empty.
    std::string root;
};

// One method call as a client made it: the namespace it was made in, the
// object's path, the method and the in-parameters given (in their order).
struct MethodCall {
    std::u16string nameSpace;
    std::u16string path;
    std::u16string method;
    std::vector<std::pair<std::u16string, cim::Value>> in;

    // The in-parameter of that name (in any case), or null when none was given.
    const cim::Value* In(std::u16string_view name) const;
    // Its text as CIM-XML writes it (a number in decimal); empty when it was
    // not given or null, "<array>" for an array.
    std::u16string InText(std::u16string_view name) const;
};

// The forward-only result of a query.
class Cursor {
public:
    const std::u16string& NameSpace() const { return ns_; }
    std::size_t Remaining() const { return results_.size() - pos_; }
    // Whether a script watches how these results are read: the query was
    // stalled, or a fault rule of Next or of the release could match them when
    // it ran. Results nobody watches may be handed out ahead of the reads and
    // freed once every object went out; watched ones see each read and release.
    bool Watched() const { return watched_; }

private:
    friend class Host;
    std::u16string ns_;
    std::u16string className_;
    std::vector<cim::ObjectPtr> results_;
    std::size_t pos_ = 0;
    bool stalled_ = false;
    bool watched_ = false;
    std::size_t stallAt_ = 0;
    std::uint64_t stallGeneration_ = 0;
};

class Host {
public:
    explicit Host(HostOptions options = {});
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Fixtures: CIM-XML documents. A group without a namespace goes to defaultNamespace.
    bool LoadCimXml(std::string_view utf8, std::u16string_view defaultNamespace, std::string& error);
    bool LoadFixtureFile(const std::string& path, std::string& error);
    // Every *.xml file of a folder, in name order.
    bool LoadFixtureDir(const std::string& dir, std::string& error);

    // WMI calls. Namespaces may be given as "root\x" or "\\.\root\x".
    HRESULT OpenNamespace(std::u16string_view ns);
    HRESULT ExecQuery(std::u16string_view ns, std::u16string_view query, std::shared_ptr<Cursor>& out);
    // Up to `count` objects; wbem::kOk when all came, wbem::kFalse at the end of the
    // result, wbem::kTimedOut when a stalled result did not deliver within timeoutMs
    // (kInfinite: no limit, 0: no wait).
    HRESULT Next(Cursor& cursor, std::uint32_t count, std::uint32_t timeoutMs, std::vector<cim::ObjectPtr>& out);
    // Up to `count` objects of results that no script watches (Cursor::Watched), handed out with the
    // query's answer: no fault rule sees it and it waits for nothing. wbem::kOk, or wbem::kShuttingDown.
    HRESULT ReadAhead(Cursor& cursor, std::uint32_t count, std::vector<cim::ObjectPtr>& out);
    // The client releases the results: wbem::kOk, or what a scripted fault of
    // Operation::CloseCursor gives, after its delay. The caller drops the cursor either way.
    HRESULT CloseCursor(const Cursor& cursor);
    HRESULT GetObject(std::u16string_view ns, std::u16string_view path, cim::ObjectPtr& out);
    // `in` may be null; `out` is null for a method without out-parameters.
    HRESULT ExecMethod(std::u16string_view ns, std::u16string_view path, std::u16string_view method,
                       const cim::Object* in, cim::ObjectPtr& out);
    HRESULT PutInstance(std::u16string_view ns, const cim::Object& instance, cim::PutMode mode, std::u16string* path);
    HRESULT DeleteInstance(std::u16string_view ns, std::u16string_view path);

    // Event subscriptions (HostSim/host/events.h). Subscribe fails as WMI does:
    // wbem::kInvalidQuery (syntax, no WITHIN), kInvalidClass (not an instance
    // event class), kInvalidNamespace, or a scripted fault of
    // Operation::ExecNotificationQuery.
    HRESULT Subscribe(std::u16string_view ns, std::u16string_view query, std::shared_ptr<Subscription>& out);
    // Waits up to sliceMs for the next batch of at most maxEvents events: wbem::kOk
    // with the events, wbem::kFalse when none came in the slice, or the failure
    // that ended the subscription (wbem::kShuttingDown when the event service
    // restarted or the host shut down).
    HRESULT NextEvents(Subscription& subscription, std::uint32_t sliceMs, std::size_t maxEvents,
                       std::vector<cim::ObjectPtr>& out);
    // Polls every subscription now, whatever its interval (tests).
    void PollEvents();
    // Ends a subscription for good (its client cancelled or went away).
    void Unsubscribe(Subscription& subscription);
    // The subscriptions that have not ended.
    std::uint32_t SubscriptionCount() const;
    // Every batch waits this long before it goes out (0: none).
    void DelayEvents(std::uint32_t ms);
    // The event service restarts: every subscription ends with
    // wbem::kShuttingDown; later subscriptions work again.
    void RestartEventService();
    // Sets an integer property of an instance to its value + 1, `count` times;
    // each change is one modification event of every subscription that selects it.
    HRESULT BurstModifications(std::u16string_view ns, std::u16string_view path, std::u16string_view property,
                               std::uint32_t count);

    // Scripting.
    void AddFault(const FaultRule& rule);
    void StallEnumerations(const StallRule& rule);
    // Lets every stalled result go on.
    void ReleaseStalls();
    void SetJobScript(const JobScriptRule& rule);
    // Gives a running job a new course.
    HRESULT RescriptJob(std::u16string_view ns, std::u16string_view jobPath, const JobScript& script);
    // Changes one property of an instance, bypassing faults.
    HRESULT SetProperty(std::u16string_view ns, std::u16string_view path, std::u16string_view name,
                        const cim::Value& value);
    // Removes an instance, bypassing faults.
    HRESULT RemoveInstance(std::u16string_view ns, std::u16string_view path);
    // Forgets every fault, stall and job script rule (and releases stalls).
    void ClearScripts();
    // How many times the namespace was opened (connections made to it),
    // counting the attempts that failed; "root\x" and "\\.\root\x" in any
    // case are one namespace.
    std::uint32_t ConnectCount(std::u16string_view ns) const;
    // How many queries ran in the namespace on the class (in any case): the
    // class after FROM, or the class of the object of an ASSOCIATORS OF or
    // REFERENCES OF; the attempts that failed count too, a query that does not
    // parse under the empty class.
    std::uint32_t QueryCount(std::u16string_view ns, std::u16string_view className) const;
    // Every ExecMethod call since the host began (or the last clear), in
    // order, the failed ones too (a long-lived host keeps its latest 50,000
    // to 100,000).
    std::vector<MethodCall> MethodCalls() const;
    void ClearMethodCalls();

    // Ends every wait; later calls fail with wbem::kShuttingDown.
    void Shutdown();

    // The change-tracking mini-filter driver of the host.
    fct::Driver& FctDriver() { return fct_; }

    // The failover cluster of the host; none (no cluster node) until one is
    // loaded. Its WMI namespace, root\mscluster, follows it (HostSim/host/cluster_view.h).
    cluster::Cluster& Cluster() { return cluster_; }
    // Leaves a cluster resource out of root\mscluster until `queries` queries
    // on MSCluster_Resource ran there: a resource that appears meanwhile.
    void HideClusterResource(std::u16string name, std::uint32_t queries);
    // Shows a cluster group in root\mscluster in that state for `reads`
    // queries on MSCluster_ResourceGroup (0: for ever), then in its own.
    void HoldClusterGroupState(std::u16string group, std::int32_t state, std::uint32_t reads);

    // The change tracking of the host's virtual hard disks: tests write the
    // ranges a guest writes and script the image service's answers here.
    ChangeTracking& DiskChanges() { return *diskChanges_; }

    // Method handlers of classes; later families register theirs here.
    ProviderRegistry& Providers() { return providers_; }

    // Runs f with the repository under the host's lock (loaders, tests).
    template <class F>
    auto WithRepository(F&& f) {
        std::lock_guard<std::mutex> lock(mu_);
        return f(repo_);
    }

private:
    struct Fault {
        FaultRule rule;
        std::uint32_t seen = 0;
        std::uint32_t used = 0;
    };
    struct Decision {
        HRESULT result = 0;
        std::uint32_t delayMs = 0;
        std::optional<std::uint32_t> returnValue;
    };

    // Whether a rule names such a call, whatever its counts.
    bool RuleMatches(const FaultRule& rule, Operation op, std::u16string_view ns, std::u16string_view cls,
                     std::u16string_view method, std::u16string_view text) const;
    // Whether a rule not used up could fault a read or the release of results of the class (under the lock).
    bool ReadsScripted(std::u16string_view ns, std::u16string_view cls) const;
    // Finds the fault of a call (under the lock) and counts it.
    Decision MatchFault(Operation op, std::u16string_view ns, std::u16string_view cls, std::u16string_view method,
                        std::u16string_view text);
    bool ClassMatches(std::u16string_view ns, std::u16string_view cls, std::u16string_view ruleClass) const;
    // Waits a scripted delay without the lock; false when the host shut down meanwhile.
    bool Delay(std::unique_lock<std::mutex>& lock, std::uint32_t ms);
    cim::Namespace* FindNamespace(std::u16string_view ns);
    // The time stamp of an event made now.
    std::uint64_t EventTime() const;
    // Brings the namespace's views up to date (under the lock).
    void RefreshViews(cim::Namespace& ns);
    // Polls the subscriptions that are due, then moves the jobs on (under mu_).
    void TickJobs();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    RealClock realClock_;
    const Clock* clock_;
    HostOptions options_;
    cim::Repository repo_;
    std::shared_ptr<ChangeTracking> diskChanges_ = std::make_shared<ChangeTracking>();
    std::shared_ptr<ImageStore> images_ = std::make_shared<ImageStore>(options_.root);
    ProviderRegistry providers_;
    fct::Driver fct_;
    cluster::Cluster cluster_;
    ClusterView clusterView_;
    VolumeView volumeView_;
    JobManager jobs_;
    std::vector<Fault> faults_;
    std::vector<std::pair<std::u16string, std::uint32_t>> connects_;
    struct QueryTally {
        std::u16string nameSpace;
        std::u16string className;
        std::uint32_t count = 0;
    };
    std::vector<QueryTally> queries_;
    std::vector<MethodCall> methodCalls_;
    struct Stall {
        StallRule rule;
        std::uint32_t used = 0;
    };
    struct JobRule {
        JobScriptRule rule;
        std::uint32_t used = 0;
    };
    std::vector<Stall> stalls_;
    std::vector<JobRule> jobRules_;
    std::uint64_t releaseGeneration_ = 0;
    std::vector<std::shared_ptr<Subscription>> subscriptions_;
    std::uint32_t eventDelayMs_ = 0;
    bool shutdown_ = false;
};

// The folder of the bundled sample host fixture.
std::string SampleHostFixtureDir();

}  // namespace hostsim
