#pragma once
// The simulated volume shadow copy service of a host: its writers with their
// metadata and states, the scripts of its asynchronous operations, the
// answers of its providers, injected failures, and the log of every call.
//
// The state is a document of its own (HostRoot()/vss/state.xml) that every
// process of the host shares; each call reads it under a file lock, and calls
// that consume a script or a failure write it back. Tests describe the host
// with SetState (or Update) and read what the system asked with CallLog.
//
//   hostsim::vss::State s;
//   s.writers.push_back({.classId = "{66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}", .name = "Hyper-V writer"});
//   s.providers.push_back({.provider = "{...}", .answers = {1}});
//   hostsim::vss::SetState(s);
//   ... the system runs ...
//   std::vector<std::string> calls = hostsim::vss::CallLog();  // "GatherWriterMetadata", ...
//
// Identifiers are GUID texts in braces, lower case; texts are UTF-8; codes
// are HRESULTs.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Pal/hostroot/hostroot.h"

namespace hostsim::vss {

using HRESULT = std::int32_t;

// The status values of an asynchronous operation.
constexpr HRESULT kAsyncPending = 0x00042309;
constexpr HRESULT kAsyncFinished = 0x0004230A;
constexpr HRESULT kAsyncCancelled = 0x0004230B;

// One component of a writer's metadata (a virtual machine for the Hyper-V writer).
struct Component {
    std::uint32_t type = 1;   // VSS_CT_DATABASE 1, VSS_CT_FILEGROUP 2
    std::string logicalPath;  // empty for none
    std::string name;         // the VM's GUID text for the Hyper-V writer
    std::string caption;      // the VM's name
};

struct Writer {
    std::string classId;              // the writer id
    std::string instanceId;           // made up from the class id when empty
    std::optional<std::string> name;  // none: the writer reports no name
    std::uint32_t usage = 2;          // VSS_USAGE_TYPE
    std::uint32_t source = 1;         // VSS_SOURCE_TYPE
    std::uint32_t state = 1;          // VSS_WRITER_STATE (1: stable)
    HRESULT failure = 0;              // the failure code of a failed state
    bool reportsMetadata = true;      // false: absent from the gathered metadata
    bool reportsStatus = true;        // false: absent from the gathered status
    HRESULT identityResult = 0;       // what GetIdentity of its metadata answers
    HRESULT saveResult = 0;           // what SaveAsXML of its metadata answers
    std::string document;             // the metadata document as stored; empty: made from the fields
    std::vector<Component> components;
};

// The course of the next asynchronous operations of one kind
// ("GatherWriterMetadata", "GatherWriterStatus", "PreRestore", "PostRestore").
struct AsyncScript {
    std::string operation;
    std::uint32_t pendingPolls = 0;    // status queries answered "pending" first (0xFFFFFFFF: for ever)
    HRESULT outcome = kAsyncFinished;  // the status after them: finished, cancelled or an error code
    HRESULT queryResult = 0;           // non-zero: what every status query returns
    std::uint32_t delayMs = 0;         // each status query waits this long first
    HRESULT cancelResult = 0;          // what Cancel returns
    std::uint32_t times = 1;           // operations that take this script; 0: all
};

// An installed provider, what it tells of itself, and how it answers whether
// it supports a volume: the answers in turn, the last one repeated, or a
// failure. Providers are listed (Query) in the order of the state.
struct ProviderAnswer {
    std::string provider;               // the provider id
    std::string volume;                 // the unique volume name; empty: any
    std::vector<std::int32_t> answers;  // the BOOL values given
    HRESULT result = 0;                 // non-zero: the call fails with it
    std::uint32_t asked = 0;            // calls answered so far
    std::string name;                   // its name
    std::uint32_t type = 2;             // VSS_PROVIDER_TYPE: 1 system, 2 software, 3 hardware
    std::string version;                // its version text ("1.0.0.7")
    std::string versionId;              // the id of that version
};

// Makes calls of one name ("InitializeForBackup", "IsVolumeSupported" ...) fail.
struct Fault {
    std::string call;
    HRESULT result = 0;
    std::uint32_t skip = 0;   // matching calls let through first
    std::uint32_t times = 1;  // matching calls failed after those; 0: all
};

struct State {
    std::vector<Writer> writers;
    std::vector<AsyncScript> scripts;
    std::vector<ProviderAnswer> providers;
    std::vector<Fault> faults;
    // Whether the backup components offer the extended interface with the
    // root and logical prefix paths of a share.
    bool extendedInterface = true;
    // The server names that root paths use in place of the one written
    // (short name -> full name, compared without case).
    std::map<std::string, std::string> serverNames;
};

// The state of the host (an empty one when none was set).
State Load(const std::string& root = pal::HostRoot());
// Both write the state whole, or leave the stored one as it was (a full or
// read-only disk) and give what failed; empty when written.
std::string SetState(const State& state, const std::string& root = pal::HostRoot());
// Changes the state under the lock; the change is written back.
std::string Update(const std::function<void(State&)>& change, const std::string& root = pal::HostRoot());
// Forgets the state and the call log.
void Reset(const std::string& root = pal::HostRoot());

// The document form of the state and back; false for a text that is no state,
// is no UTF-8, holds a NUL or nests elements deeper than
// pal::xmlscan::kMaxNesting.
std::string FormatState(const State& state);
bool ParseState(const std::string& text, State& out);

// The metadata document of a writer: its stored document, or one made from
// its fields:
//   <WriterMetadata writerId=".." instanceId=".." name=".." usage=".." source="..">
//     <Component type="1" logicalPath=".." name=".." caption=".."/>
//   </WriterMetadata>
std::string WriterDocument(const Writer& writer);
// A writer read back from such a document; false when the text is no such
// document or is refused as a state document is.
bool ParseWriterDocument(const std::string& text, Writer& out);
// The instance id of a writer (its own, or one made from its class id).
std::string InstanceIdOf(const Writer& writer);

// ---- the calls ----

// Enters one call: appends "name|arg|arg..." to the call log, takes the
// failure that applies to it (its code, 0 when none) and gives the state the
// call then sees. Failures that were used up are written back; when that
// fails, the call fails with E_ACCESSDENIED (a read-only disk) or
// HRESULT_FROM_WIN32(ERROR_DISK_FULL), and the failure stays.
HRESULT Enter(const std::string& call, const std::vector<std::string>& args, State& state,
              const std::string& root = pal::HostRoot());
// The script of the next asynchronous operation of the kind, used up as its
// `times` say; a plain finish when none is set. A script that could not be
// written back as used up fails every status query, with the code Enter gives.
AsyncScript TakeScript(const std::string& operation, const std::string& root = pal::HostRoot());
// The provider's answer for the volume, counted. False when no provider of
// that id is known. A count that could not be written back fails the answer,
// with the code Enter gives.
bool AskProvider(const std::string& provider, const std::string& volume, HRESULT& result, std::int32_t& answer,
                 const std::string& root = pal::HostRoot());
// Appends one line to the call log.
void LogCall(const std::string& call, const std::vector<std::string>& args, const std::string& root = pal::HostRoot());

// The calls made so far, one "name|arg|arg..." line each, in order.
std::vector<std::string> CallLog(const std::string& root = pal::HostRoot());
// The lines of the calls of one name, in order.
std::vector<std::string> CallsOf(const std::string& call, const std::string& root = pal::HostRoot());
void ClearCallLog(const std::string& root = pal::HostRoot());

}  // namespace hostsim::vss
