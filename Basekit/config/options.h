#pragma once
// The process-wide table of configuration defaults of the common library.
// Built on first use and never changed afterwards: nothing writes a field, so
// each default is the behaviour it selects.
//
//   if (config::GetOptions().LogPortBinding) ...
#include <cstdint>
#include <string>

namespace config {

struct SOptions {
    // Path under HKEY_LOCAL_MACHINE of the product key (log folder and rotation limits).
    std::u16string ProductRootKey = u"SOFTWARE\\Korvo\\Korvo Lumeris";
    // Share security contexts as persistent NetUse connections (true) or logon tokens (false).
    bool ShareContextNetUse = false;
    // SIO_LOOPBACK_FAST_PATH on sockets.
    bool LoopbackFastPath = false;
    // With file read or write tracing on, a file object flushes the performance log past this many operations.
    std::int32_t PerfFlushInterval = 1000;
    // Dump kind by name when DumpTypeFlags is 0: "Normal", or "Full"; any other text counts as "Normal".
    std::string DumpType = "Normal";
    // MINIDUMP_TYPE flags given directly; non-zero takes precedence over DumpType.
    std::uint32_t DumpTypeFlags = 0;
    // Log each attempt to bind a listening socket to a port.
    bool LogPortBinding = false;
    // Open files on network paths with FILE_FLAG_WRITE_THROUGH.
    bool NetworkWriteThrough = false;
    // Write crash dumps through the out-of-process dump recorder when it can be set up.
    bool OutOfProcessDumps = true;
    // Attempts of one write that fails with ERROR_LOCK_VIOLATION or ERROR_INVALID_USER_BUFFER.
    std::uint32_t WriteRetryCount = 50;
    // Longest pause between two write attempts, in milliseconds.
    std::uint32_t WriteRetryMaxDelayMs = 1000;
    // Buffer of a shared-memory connection, in KiB.
    std::uint32_t SharedMemoryBufferKiB = 512;
    // The most connections a connections pool holds; a further one replaces the oldest.
    std::uint32_t ConnectionPoolCapacity = 64;
    // Milliseconds an incoming connection has for its preamble and its authentication before it is closed.
    std::uint32_t PreambleTimeLimitMs = 30000;
    // Milliseconds an incoming connection has for its first bytes, the session type, within that time.
    std::uint32_t SessionTypeTimeLimitMs = 5000;
    // The longest reconnect interval and time-out a client may ask for, in milliseconds.
    std::int64_t ReconnectLimitMs = 1800000;
    // The share impersonation registry logs a share's lookup at most once per this many seconds.
    std::int32_t ShareLookupLogPeriodSec = 60;
    // Packet pool of the reconnectable transport: "size:count" pairs joined by ","; empty: built-in layout.
    std::string PacketPoolLayout;
    // Non-zero: key-set traffic encryption is refused.
    std::int32_t ForceAgentTLS = 0;
    // Largest value a peer may make a stream read or inflate (a length prefix, a
    // stored count, an inflated size), in bytes; a larger one is refused before
    // any memory is taken for it.
    std::uint64_t PeerValueMaxBytes = 256ull * 1024 * 1024;
    // Connections of a command server that stall before their authentication,
    // from all peers and from one peer address; a further one makes room by
    // closing the stalled one that has waited longest (of the address with the
    // most, for all peers). A connection stalls when it has sent nothing for
    // the silence grace, or has not authenticated within the progress grace
    // (milliseconds); until then it is on its way, neither counted nor closed.
    std::uint32_t MaxPendingConnections = 64;
    std::uint32_t MaxPendingConnectionsPerAddress = 16;
    std::uint32_t PendingSilenceGraceMs = 1000;
    std::uint32_t PendingProgressGraceMs = 10000;
    // The service host's deadlines, in milliseconds, each replaced by the DWORD
    // value of the same name in the role's registry key: one exchange with a
    // WMI proxy; the stop of the proxy instances at the service's stop; one
    // exchange with a snapshot-creator helper.
    std::uint32_t ProxyExchangeDeadlineMs = 120000;
    std::uint32_t ServiceStopLimitMs = 30000;
    std::uint32_t HelperReplyTimeoutMs = 300000;
};

// The process's table, built by the first call from any thread.
const SOptions& GetOptions();

}  // namespace config
