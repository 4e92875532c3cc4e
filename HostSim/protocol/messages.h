#pragma once
// The messages between HostSim clients and the HostSim process. Each message is
// one frame: a little-endian uint32 length, then the payload. A payload starts
// with the format version; class definitions that its objects use come once, in
// a table ahead of the fields, and objects name them by index.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HostSim/cim/object.h"
#include "HostSim/cim/status.h"
#include "HostSim/cim/value.h"
#include "HostSim/protocol/cluster_messages.h"
#include "HostSim/protocol/script.h"

namespace hostsim::wire {

constexpr std::uint8_t kFormatVersion = 1;
// No frame may be longer; a peer that announces more is cut off.
constexpr std::uint32_t kMaxFrame = 64u << 20;

enum class Op : std::uint8_t {
    OpenNamespace = 1,
    ExecQuery = 2,
    Next = 3,
    CloseCursor = 4,
    GetObject = 5,
    ExecMethod = 6,
    PutInstance = 7,
    DeleteInstance = 8,
    // Subscribes the connection to an event query (ns, text). Once the answer
    // says kOk, the connection carries only EventPush frames from the HostSim
    // process; the client ends the subscription by closing it.
    Subscribe = 9,
    // Scripting.
    AddFault = 32,
    StallEnumerations = 33,
    ReleaseStalls = 34,
    SetJobScript = 35,
    RescriptJob = 36,
    LoadCimXml = 37,
    SetProperty = 38,
    RemoveInstance = 39,
    ClearScripts = 40,
    Stop = 41,
    DelayEvents = 42,          // count: milliseconds each batch of events waits
    RestartEventService = 43,  // every subscription ends with kShuttingDown
    BurstModifications = 44,   // ns, text (path), name (property), count
    SubscriptionCount = 45,    // the answer's cursor is the count of live subscriptions
    // text: an image path; value: a uint64 array of offset and length pairs,
    // the ranges a guest writes on the image now (HostSim/providers/change_tracking.h).
    WriteDiskRanges = 46,
    // The failover cluster (HostSim/protocol/cluster_messages.h).
    Cluster = 64,
};

struct Request {
    Op op = Op::OpenNamespace;
    std::u16string ns;
    std::u16string text;  // query, object path or CIM-XML document
    std::u16string name;  // method (ExecMethod) or property (SetProperty)
    std::uint64_t cursor = 0;
    std::uint32_t count = 0;
    std::uint32_t timeoutMs = 0;
    std::int32_t flags = 0;  // PutInstance mode
    cim::ObjectPtr object;   // in-parameters or the instance to put; may be null
    cim::Value value;        // SetProperty, WriteDiskRanges
    FaultRule fault;
    StallRule stall;
    JobScriptRule jobRule;
    JobScript script;  // RescriptJob
    ClusterRequest cluster;
};

// How a query's results stand on the host, in the answers of ExecQuery and Next.
// No script watches how they are read (no stall, no fault of Next or of the
// release could match them when the query ran): the answer of ExecQuery
// carries the first objects, and the client may ask for more than its caller
// reads.
constexpr std::uint8_t kResultsReadAhead = 1;
// The host handed every object out and freed the results: the cursor is gone,
// no read asks for more and no release is sent.
constexpr std::uint8_t kResultsEnded = 2;
// The objects handed out ahead of the reads of results that no script watches:
// the answer of ExecQuery carries up to so many, and a read that goes to the
// host asks for at least so many.
constexpr std::uint32_t kReadAhead = 32;

struct Response {
    HRESULT hr = 0;
    std::uint64_t cursor = 0;
    std::uint8_t results = 0;             // ExecQuery, Next: kResultsReadAhead, kResultsEnded
    std::vector<cim::ObjectPtr> objects;  // Next; ExecQuery: the first ones read ahead
    cim::ObjectPtr object;                // GetObject, ExecMethod; may be null
    std::u16string text;                  // the path PutInstance stored, or an error text
    std::optional<ClusterReply> cluster;  // Cluster
};

// What the HostSim process pushes onto a subscribed connection: a batch of
// event objects (hr kOk), or the end of the subscription with its failure
// (no objects); nothing follows an end.
struct EventPush {
    HRESULT hr = 0;
    std::vector<cim::ObjectPtr> events;
};

std::string EncodeRequest(const Request& request);
// False for anything that is not a well-formed request of this format.
bool DecodeRequest(std::string_view payload, Request& out);
std::string EncodeResponse(const Response& response);
bool DecodeResponse(std::string_view payload, Response& out);
std::string EncodeEventPush(const EventPush& push);
bool DecodeEventPush(std::string_view payload, EventPush& out);

// The Unix socket of the HostSim process that serves a host root.
std::string SocketPath(const std::string& hostRoot);

// Reads one frame from a stream socket; false on end of stream, error or an oversized frame.
bool ReadFrame(int fd, std::string& payload);
// Reads exactly `n` bytes from a stream socket; false on end of stream or error.
bool ReadAll(int fd, char* p, std::size_t n);
// Writes one frame; false when the peer is gone.
bool WriteFrame(int fd, std::string_view payload);

}  // namespace hostsim::wire
