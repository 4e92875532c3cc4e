#pragma once
// Client of the HostSim process: what the platform layer's WMI interfaces and the
// tests use to reach the simulated host of a host root.
//
// Connection
//   Connection::Open(root) connects to the HostSim process serving that host root
//   (its socket is wire::SocketPath(root)); OpenDefault uses pal::HostRoot(). When
//   no process serves the root, or the process goes away, calls fail with
//   kServerUnavailable (the RPC-server-unavailable HRESULT). One connection carries
//   one call at a time: calls from several threads are serialised, so a thread
//   blocked in Enumerator::Next (a stalled result with no time-out) holds the
//   connection; give each thread its own connection where that matters. Every
//   connection sees the one host state: a change made through one is seen by all.
//   Abort (from any thread) gives up the call that waits, and every call until
//   AfterAbort: they fail with kCallAbandoned. AfterAbort, once the caller knows
//   no abort can come any more, lets the next call connect again (a new session:
//   the enumerators of the old one fail with kCallAbandoned and close nothing).
//
// WMI calls (HRESULTs are WMI's, see HostSim/cim/status.h)
//   OpenNamespace(ns)                 wbem::kInvalidNamespace when the host has none.
//   ExecQuery(ns, wql, enumerator)    errors of the query come here, not from Next:
//                                     wbem::kInvalidQuery, kInvalidClass,
//                                     kInvalidObjectPath, kNotFound, kInvalidQueryType.
//   Enumerator::Close()               releases the results on the host (the destructor
//                                     does when it was not called): a call like the others,
//                                     which a scripted fault of Operation::CloseCursor can
//                                     hold or fail and Abort ends; the results are gone
//                                     either way (the host frees those of a session that
//                                     was abandoned or closed with it).
//   Enumerator::Next(count, timeoutMs, objects)
//                                     forward-only; wbem::kOk when `count` objects came,
//                                     wbem::kFalse at the end of the result,
//                                     wbem::kTimedOut when a (scripted) stall outlasted
//                                     timeoutMs; kInfinite waits without limit, 0 not at all.
//   Results that no script watched when the query ran (no stall, no fault of
//   Operation::Next or Operation::CloseCursor could match them) are read ahead:
//   the answer of ExecQuery carries the first wire::kReadAhead objects, a read
//   is served from what came before it asks the host, and results read to their
//   end are freed by the host, so that a small result costs the query's one
//   exchange. Watched results see each read and their release on the host.
//   Reads of an abandoned session fail alike, whether their objects had come.
//   GetObject(ns, path, object)       a path names an instance, or a class for its
//                                     class object (method signatures, SpawnInstance).
//   ExecMethod(ns, path, method, in, out)
//                                     `in` may be null; `out` holds ReturnValue and the
//                                     out-parameters (null when the method has none).
//                                     A method that starts a job answers 4096 and "Job".
//   PutInstance(ns, instance, mode, path)  DeleteInstance(ns, path)
//   Namespaces may be given as "root\x" or "\\.\root\x"; a path with its own
//   namespace ("\\SERVER\root\x:Class...") is looked up there.
//
// Objects (HostSim/cim/object.h)
//   cim::Object is a class object (genus 1) or an instance (genus 2) with its
//   flattened class (cim::ClassDef: properties with CIM types, qualifiers, class
//   origin, methods with in/out signature class objects). Object::Get gives
//   properties and the system properties (__CLASS, __RELPATH, __PATH, __GENUS,
//   __DERIVATION ...); a property the object lacks (for example one a partial
//   SELECT left out) is wbem::kNotFound. Object::Put converts the value to the
//   property's type as WMI does and fails with wbem::kTypeMismatch.
//   Objects are local: Put changes only the caller's copy until it is passed to
//   PutInstance or ExecMethod. cim::ToCimXml(object, options) gives the CIM DTD 2.0
//   text (with qualifiers and class origin when asked).
//
// How values map to VARIANTs (what the WMI interfaces hand out)
//   Value::Type() is the CIMTYPE; the VARIANT follows WMI's rules:
//     sint16, sint32, uint16, uint32 -> VT_I4; sint8, char16 -> VT_I2; uint8 -> VT_UI1
//     sint64, uint64          -> VT_BSTR, decimal text
//     boolean                 -> VT_BOOL
//     real32 / real64         -> VT_R4 / VT_R8
//     string, datetime, reference -> VT_BSTR
//     object                  -> VT_UNKNOWN (an IWbemClassObject of the embedded object)
//     arrays                  -> VT_ARRAY | the element's VARIANT type (uint16 arrays
//                                have 32-bit VT_I4 elements; uint64 arrays BSTR ones)
//     a null value            -> VT_NULL
//   Going the other way, a VARIANT given to Put becomes a Value of its own kind
//   (VT_BSTR -> Text, VT_I4 -> Signed(SInt32), VT_BOOL -> Boolean ...) and Put converts.
//
// Scripting (tests; see HostSim/protocol/script.h)
//   AddFault: make matching calls fail with an HRESULT, wait first, or make a method
//   answer a chosen ReturnValue. StallEnumerations / ReleaseStalls: stop a query's
//   results after N objects. SetJobScript / RescriptJob: the states, polls, delays and
//   outcome of jobs. LoadCimXml: add or replace classes and instances.
//   SetProperty / RemoveInstance: change the host without faults or jobs.
//   ClearScripts: forget every rule. Stop: end the HostSim process.
//
// The failover cluster (HostSim/protocol/cluster_messages.h)
//   Cluster(request, reply): one question of the cluster API module, or a
//   scripting call of a test; kServerUnavailable when the call did not reach
//   the host, else the reply's Win32 code says how the question went.
//
// Event subscriptions (HostSim/host/events.h)
//   Connection::Subscribe(ns, query, subscription) opens a connection of its
//   own to the same host and subscribes it to a notification query
//   ("SELECT * FROM __InstanceOperationEvent WITHIN n WHERE TargetInstance ISA
//   'X'"); a rejected query fails here (wbem::kInvalidQuery, kInvalidClass or
//   a scripted fault of Operation::ExecNotificationQuery). Subscription::Next
//   blocks for the next batch of event objects; it gives the failure that
//   ended the subscription (wbem::kShuttingDown when the event service
//   restarted), kServerUnavailable when the HostSim process went away, and
//   wbem::kCallCancelled after Cancel. Cancel may come from any thread and
//   ends a Next that waits.
//   Scripting: DelayEvents (each batch waits), RestartEventService,
//   BurstModifications (an integer property counted up, one modification
//   event per step), SubscriptionCount.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/object.h"
#include "HostSim/cim/repository.h"
#include "HostSim/cim/status.h"
#include "HostSim/protocol/cluster_messages.h"
#include "HostSim/protocol/script.h"

namespace hostsim::wire {
struct Request;
struct Response;
}  // namespace hostsim::wire

namespace hostsim::client {

constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

class Enumerator;
class Subscription;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    static HRESULT Open(const std::string& hostRoot, std::shared_ptr<Connection>& out);
    static HRESULT OpenDefault(std::shared_ptr<Connection>& out);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    HRESULT OpenNamespace(std::u16string_view ns);
    HRESULT ExecQuery(std::u16string_view ns, std::u16string_view wql, std::shared_ptr<Enumerator>& out);
    HRESULT GetObject(std::u16string_view ns, std::u16string_view path, cim::ObjectPtr& out);
    HRESULT ExecMethod(std::u16string_view ns, std::u16string_view path, std::u16string_view method,
                       const cim::ObjectPtr& in, cim::ObjectPtr& out);
    HRESULT PutInstance(std::u16string_view ns, const cim::ObjectPtr& instance, cim::PutMode mode,
                        std::u16string* path = nullptr);
    HRESULT DeleteInstance(std::u16string_view ns, std::u16string_view path);
    // `opened`, when given, is told the subscription's socket as soon as it is
    // connected, before the request goes out: a caller that must be able to
    // give the subscription up shuts it down, and the call then fails at once.
    HRESULT Subscribe(std::u16string_view ns, std::u16string_view query, std::shared_ptr<Subscription>& out,
                      const std::function<void(int socket)>& opened = nullptr);

    HRESULT DelayEvents(std::uint32_t ms);
    HRESULT RestartEventService();
    HRESULT BurstModifications(std::u16string_view ns, std::u16string_view path, std::u16string_view property,
                               std::uint32_t count);
    HRESULT SubscriptionCount(std::uint32_t& count);

    HRESULT AddFault(const FaultRule& rule);
    HRESULT StallEnumerations(const StallRule& rule);
    HRESULT ReleaseStalls();
    HRESULT SetJobScript(const JobScriptRule& rule);
    HRESULT RescriptJob(std::u16string_view ns, std::u16string_view jobPath, const JobScript& script);
    // A CIM-XML document, or a bare CLASS or INSTANCE element for namespace ns.
    HRESULT LoadCimXml(std::u16string_view ns, std::string_view utf8, std::string* error = nullptr);
    HRESULT SetProperty(std::u16string_view ns, std::u16string_view path, std::u16string_view name,
                        const cim::Value& value);
    HRESULT RemoveInstance(std::u16string_view ns, std::u16string_view path);
    // Byte ranges (offset, length) a guest writes on the image at the path
    // now; the host's change tracking counts them after the image's latest id.
    HRESULT WriteDiskRanges(std::u16string_view path,
                            const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);
    HRESULT ClearScripts();
    HRESULT Stop();

    HRESULT Cluster(const wire::ClusterRequest& request, wire::ClusterReply& reply);

    // Ends the wait of the call in progress (its socket is shut) and fails
    // every call until AfterAbort with kCallAbandoned. Never blocks.
    void Abort();
    // The next call opens a new session with the host, when Abort was called.
    void AfterAbort();

private:
    friend class Enumerator;
    Connection(int fd, std::string hostRoot) : fd_(fd), hostRoot_(std::move(hostRoot)) {}
    HRESULT Call(const wire::Request& request, wire::Response& response, std::uint64_t session = 0);
    // What a call for a cursor of that session would fail with before it is sent; kOk when it would go out.
    HRESULT SessionState(std::uint64_t session);

    std::mutex mu_;      // one call at a time
    std::mutex fdLock_;  // fd_ and aborted_ against Abort, which does not wait for the call
    int fd_ = -1;
    std::string hostRoot_;
    bool broken_ = false;
    bool aborted_ = false;
    bool reopen_ = false;
    std::uint64_t session_ = 1;  // counts the sessions opened again after an abort
};

class Enumerator {
public:
    ~Enumerator();
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;

    // One read or release at a time.
    HRESULT Next(std::uint32_t count, std::uint32_t timeoutMs, std::vector<cim::ObjectPtr>& out);
    // Once; a later call, and the destructor, send nothing; nor does the
    // release of results the host freed at their end.
    HRESULT Close();

private:
    friend class Connection;
    Enumerator(std::shared_ptr<Connection> connection, std::uint64_t cursor, std::uint64_t session,
               std::vector<cim::ObjectPtr> first, std::uint8_t results);

public:
    // Abort and AfterAbort of the connection that carries the results.
    void Abort() { connection_->Abort(); }
    void AfterAbort() { connection_->AfterAbort(); }

private:
    std::shared_ptr<Connection> connection_;
    std::uint64_t cursor_;
    std::uint64_t session_;             // the connection's session the cursor belongs to
    std::mutex mu_;                     // the objects read ahead and the flags below
    std::deque<cim::ObjectPtr> ahead_;  // read from the host, not yet handed out
    bool readAhead_;                    // reads may ask the host for more than their count
    bool ended_;                        // the host handed everything out and freed the results
    bool closed_ = false;
};

class Subscription {
public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // One reader at a time.
    HRESULT Next(std::vector<cim::ObjectPtr>& events);
    void Cancel();

private:
    friend class Connection;
    explicit Subscription(int fd) : fd_(fd) {}

    int fd_;
    std::atomic<bool> cancelled_{false};
    bool ended_ = false;
    HRESULT end_ = 0;
};

}  // namespace hostsim::client
