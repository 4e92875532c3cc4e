#pragma once
// The failover cluster's requests of the HostSim protocol (Op::Cluster): what
// the cluster API module ("clusapi.dll", HostSim/clusapi) asks of the cluster
// that the HostSim process holds (HostSim/cluster), and the scripting calls of
// tests. Errors are Win32 codes in ClusterReply::error, as the cluster API
// returns them; the request itself succeeds.
//
//   op                 request fields                   reply
//   Open               -                                 name: the cluster's; error 1722 on no node
//   Enumerate          number: CLUSTER_ENUM_* bits       names, types, errors (per item, scripted)
//   OpenResource       name                              name, id; error 5007 for none (or scripted)
//   ResourceState      id                                state, node, group; error 5007 for none
//   OpenKey            path ("Resources\{id}\...")       error 2 when the key is not there
//   QueryValue         path, value                       type, data; error 2 for no key or value
//   ControlResource    name: the id, number: the code    data: the output; error 5007 for none, 1 for
//                                                        a code the resource does not take (or scripted)
//   SetResourceState   name, number: the state           error 5007 for no resource
//   MoveResource       name, value: the node             error 5007, or 5042 for no such node
//   SetValue           path, value, type, data           the keys of the path are made
//   RemoveValue        path, value                       error 2 when it was not there
//   FailOpenResource   name, count, number: the error    the next `count` opens fail with it
//   FailEnumeration    count: the index, number: error   the item at the index fails in the next
//                                                        enumeration of resources
//   FailControl        name, count, number: the code     the next `count` controls of the resource
//                                                        answer that code (refreshes still counted
//                                                        for 5024)
// Keys of the cluster database are given by their path below its root, names
// compared without regard to case.
#include <cstdint>
#include <string>
#include <vector>

namespace hostsim::wire {

enum class ClusterOp : std::uint8_t {
    Open = 1,
    Enumerate = 2,
    OpenResource = 3,
    ResourceState = 4,
    OpenKey = 5,
    QueryValue = 6,
    ControlResource = 7,
    // Scripting.
    SetResourceState = 32,
    MoveResource = 33,
    SetValue = 34,
    RemoveValue = 35,
    FailOpenResource = 36,
    FailEnumeration = 37,
    FailControl = 38,
};

struct ClusterRequest {
    ClusterOp op = ClusterOp::Open;
    std::u16string name;   // a resource's name, or its id
    std::u16string path;   // a key of the cluster database
    std::u16string value;  // a value's name, or a node's
    std::uint32_t number = 0;
    std::uint32_t count = 0;
    std::uint32_t type = 0;  // REG_SZ ...
    std::string data;
};

struct ClusterReply {
    std::uint32_t error = 0;  // a Win32 code
    std::int32_t state = 0;   // CLUSTER_RESOURCE_STATE
    std::u16string name;
    std::u16string id;
    std::u16string node;
    std::u16string group;
    std::vector<std::u16string> names;
    std::vector<std::uint32_t> types;
    std::vector<std::uint32_t> errors;
    std::uint32_t type = 0;
    std::string data;
};

// The fields of both, for the three passes of the message code (collecting,
// writing, reading): IO offers U8, U32, I32, Str, Bytes and Left.
template <class IO>
bool ClusterNumbers(IO& io, std::vector<std::uint32_t>& numbers) {
    std::uint32_t n = static_cast<std::uint32_t>(numbers.size());
    if (!io.U32(n)) return false;
    if constexpr (IO::kReads) {
        if (n > io.Left() / 4) return false;
        numbers.resize(n);
    }
    for (auto& v : numbers)
        if (!io.U32(v)) return false;
    return true;
}

inline bool IsClusterOp(std::uint8_t op) { return (op >= 1 && op <= 7) || (op >= 32 && op <= 38); }

template <class IO>
bool ClusterRequestFields(IO& io, ClusterRequest& r) {
    auto op = static_cast<std::uint8_t>(r.op);
    if (!io.U8(op) || !IsClusterOp(op)) return false;
    r.op = static_cast<ClusterOp>(op);
    return io.Str(r.name) && io.Str(r.path) && io.Str(r.value) && io.U32(r.number) && io.U32(r.count) &&
           io.U32(r.type) && io.Bytes(r.data);
}

template <class IO>
bool ClusterReplyFields(IO& io, ClusterReply& r) {
    std::uint32_t n = static_cast<std::uint32_t>(r.names.size());
    if (!io.U32(r.error) || !io.I32(r.state) || !io.Str(r.name) || !io.Str(r.id) || !io.Str(r.node) ||
        !io.Str(r.group) || !io.U32(n))
        return false;
    if constexpr (IO::kReads) {
        if (n > io.Left() / 4) return false;
        r.names.resize(n);
    }
    for (auto& name : r.names)
        if (!io.Str(name)) return false;
    return ClusterNumbers(io, r.types) && ClusterNumbers(io, r.errors) && io.U32(r.type) && io.Bytes(r.data);
}

}  // namespace hostsim::wire
