/*
 * Carries one accepted connection from its first bytes to a running session, a hand-over or a
 * close. The thread of CClientProcessor runs Body() and Process(), which has Admit() read the
 * session type and give CConnectionPreamble callbacks for taking the socket, then runs the session
 * that came back. The preamble's steps read, act and acknowledge in an order the peer follows, and
 * may replace the device on the way. CConnectionContext, shared by both classes, keeps the time
 * limit and the guarded device, so Guard(), Lift() and Authenticated() have to follow each change
 * of who holds the connection.
 */
#include "KorvoViDuzavivededSvc/CommandServer/Connections/client_processor.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>

#include <boost/make_shared.hpp>

#include <winsock2.h>

#include "Basekit/config/options.h"
#include "Basekit/ctx/basekit_ctx.h"
#include "Basekit/io/devices/close_device.h"
#include "Basekit/io/devices/io_dev_pool.h"
#include "Basekit/io/streams/binary_stream.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/net/acks.h"
#include "Basekit/net/reconnect/reconnectable_dev.h"
#include "Basekit/net/shmem/shared_mem_accept.h"
#include "Basekit/net/socket_dev.h"
#include "Basekit/net/socket_exc.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/threads/thread.h"
#include "Basekit/win/pipes/named_pipe_dev.h"

namespace korvorpc {

// The bytes stand in the order in which they arrive, so Dispatch() compares them with what was
// read without converting either side.
const session_type_t ForwardConnectionGuid = {0xB6, 0x01, 0xB7, 0x1E, 0x55, 0x4A, 0x35, 0x45,
                                              0x96, 0x1C, 0x65, 0xFE, 0xCC, 0xFA, 0x35, 0x84};
const session_type_t TransportConnectionGuid = {0xD7, 0xFC, 0xE2, 0x74, 0xC0, 0x7A, 0xF5, 0x4B,
                                                0xA9, 0xC7, 0xBD, 0x93, 0xE1, 0xAA, 0x4E, 0x71};
// Differs from the transport GUID in two bytes, the fourth (0x64 against 0x74) and the last (0x72
// against 0x71), so a comparison has to cover all 16.
const session_type_t TrafficControlConnectionGuid = {0xD7, 0xFC, 0xE2, 0x64, 0xC0, 0x7A, 0xF5, 0x4B,
                                                     0xA9, 0xC7, 0xBD, 0x93, 0xE1, 0xAA, 0x4E, 0x72};

namespace {

// Copies the bytes as they lie. Windows keeps the first field of a GUID little-endian, so an id
// that starts with B6 01 B7 1E gets Data1 = 0x1EB701B6.
GUID AsGuid(const connection_id_t& id) {
    GUID guid;
    static_assert(sizeof guid == sizeof id);
    std::memcpy(&guid, id.data(), sizeof guid);
    return guid;
}

// Takes the connection id out of the context's set on every way out.
class CConnectionIdEntry {
public:
    explicit CConnectionIdEntry(const connection_id_t& id) : id_(AsGuid(id)) {
        // If this throws, the destructor does not run, so an id that was not added is not removed
        // either.
        CBasekitCtx::Instance()->AddConnectionId(id_);
    }
    ~CConnectionIdEntry() { CBasekitCtx::Instance()->RemoveConnectionId(id_); }
    // A copy would remove the id when it ends, while the first entry still stands for it.
    CConnectionIdEntry(const CConnectionIdEntry&) = delete;
    CConnectionIdEntry& operator=(const CConnectionIdEntry&) = delete;

private:
    GUID id_;
};

// The least reconnect interval and time-out granted.
constexpr std::int64_t kReconnectFloorMs = 100;

connection_id_t ReadId(io::binary_stream_tt& stream) {
    connection_id_t id{};
    stream.read_exact(id.data(), id.size());
    return id;
}

}  // namespace

// The peer's address without its port; empty when it cannot be had.
std::string PeerAddressOf(SOCKET handle) {
    sockaddr_storage address{};
    int length = sizeof address;
    if (getpeername(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::string();
    // A failed conversion ends like a failed getpeername(), with an empty text.
    // IsLoopbackAddress() rejects an empty text, so under the default settings such a peer gets no
    // shared memory.
    try {
        std::string text = io::net::GetIpAddressText(reinterpret_cast<const sockaddr*>(&address));
        // An IPv4 peer of a dual-stack socket is named by its IPv4 address.
        if (text.rfind("::ffff:", 0) == 0 && text.find('.') != std::string::npos) text.erase(0, 7);
        return text;
    } catch (const std::exception&) {
        return std::string();
    }
}

bool IsLoopbackAddress(const std::string& address) {
    std::string text = address;
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    if (text == "::1") return true;
    if (text.rfind("::ffff:", 0) == 0) text.erase(0, 7);
    unsigned a = 0, b = 0, c = 0, d = 0;
    char rest = 0;
    return std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &rest) == 4 && a == 127 && b < 256 &&
           c < 256 && d < 256;
}

// Leaves attacherWait empty, which stands for real waits.
SPreambleSettings DefaultPreambleSettings() {
    const auto& options = config::GetOptions();
    SPreambleSettings settings;
    settings.timeLimit = std::chrono::milliseconds(options.PreambleTimeLimitMs);
    settings.sessionTypeLimit = std::chrono::milliseconds(options.SessionTypeTimeLimitMs);
    settings.reconnectLimitMs = options.ReconnectLimitMs;
    settings.sharedMemoryBufferKiB = options.SharedMemoryBufferKiB;
    settings.isLocalPeer = IsLoopbackAddress;
    return settings;
}

CDataStream::CDataStream(api::CSocketIPPtr socket, CClientProcessor* processor)
    : socket_(std::move(socket)), processor_(processor) {
    if (!socket_) throw exc::runtime_exc_t("Socket is not initialized.");
    // Without a configured network policy the default-constructed one stays in place.
    if (auto policy = io::net::GetNetworkPolicy()) policy_ = *policy;
    sendLock_ = std::make_shared<std::mutex>();
    std::uint32_t nonBlocking = 1;
    socket_->Ioctl(nonBlocking);
}

// ---- the preamble -------------------------------------------------------------------------------------------------

CConnectionPreamble::CConnectionPreamble(SPreambleServices services, std::shared_ptr<CConnectionContext> connection,
                                         SConnectionTakeOver takeOver)
    : services_(std::move(services)), connection_(std::move(connection)), takeOver_(std::move(takeOver)) {}

// The three fixed GUIDs are tested before the factory is asked, so a factory cannot claim them. An
// empty result tells Process() that there is nothing to run on this thread, whether the connection
// was handed on or nobody claimed its type.
ISessionFactory::session_ptr CConnectionPreamble::Dispatch(const session_type_t& type) {
    CConnectionContext::CCurrent current(connection_);
    if (type == ForwardConnectionGuid) {
        Forward();
        return {};
    }
    if (type == TransportConnectionGuid) {
        Transport(io::kConnectionTransport);
        return {};
    }
    if (type == TrafficControlConnectionGuid) {
        Transport(io::kConnectionTrafficControl);
        return {};
    }
    if (services_.factory->IsLocalSessionType(type)) return Local(type);
    if (services_.factory->IsRawSocketSessionType(type)) return RawSocket(type);
    return Generic(type);
}

// Taking the device detaches the handle from the processor's socket, so a path may call this once
// and must not use the other callbacks afterwards. Guarding it at once lets the time limit and
// Abort() reach the reads that follow.
io::io_dev_ptr CConnectionPreamble::SocketDevice() {
    io::io_dev_ptr device = takeOver_.socketDevice();
    connection_->Guard(device);
    return device;
}

void CConnectionPreamble::Forward() {
    auto& log = logging::net_section();
    logging::trace_t scope(
        log,
        util::FormatKeepError("[dbg] Received request to forward connection (remote peer '%1'.).", takeOver_.peer));
    // Declared outside the try block because the handler at the end names it; it is still all
    // zeros there when the read itself failed.
    connection_id_t target{};
    try {
        io::binary_stream_tt stream(takeOver_.plainDevice());
        target = ReadId(stream);
        log.trace(util::FormatKeepError("[dbg] Target ID: %1", ConnectionIdText(target)));
        boost::shared_ptr<server::IConnectionForwarder> forwarder;
        try {
            // A failed lookup is answered with its reason before it is thrown on. A failed read of
            // the id above goes without an answer.
            forwarder = services_.forwarders->Find(target);
        } catch (const std::exception& e) {
            io::SendNegativeAck(stream, e.what());
            throw;
        }
        io::SendPositiveAck(stream);
        // Lifted before the hand-over: from here on the time limit and the Abort() at the thread's
        // end must not close a connection that a forwarder is using.
        connection_->Lift();
        takeOver_.forward(*forwarder);
        scope.ok();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to forward connection. Target ID: %1", ConnectionIdText(target), e);
    }
}

// Serves both pool connection types, which differ here just in the type number given to the pool.
// The steps are id, reattach, pool, shared memory or reconnect, push; a peer that expects another
// order would have its integers read as the wrong fields.
void CConnectionPreamble::Transport(std::int32_t type) {
    logging::trace_t scope(
        logging::net_section(),
        util::FormatKeepError("Received request for incoming transport connection (type: %1, remote peer '%2'.).",
                              io::GetConnectionTypeName(type), takeOver_.peer));
    try {
        io::io_dev_ptr device = SocketDevice();
        connection_id_t id;
        {
            io::binary_stream_tt stream(device);
            id = ReadId(stream);
        }
        // Lives to the end of the try block, so the id stays registered through the push into the
        // pool and is taken out on failure too.
        CConnectionIdEntry entry(id);
        if (!Reattach(device, id)) {
            boost::shared_ptr<io::io_dev_pool_t> pool;
            {
                io::binary_stream_tt stream(device);
                try {
                    std::int32_t poolId = 0;
                    stream.read_int32(poolId);
                    // The pool is looked up before shared memory or a reconnectable channel is set
                    // up, so an unusable pool id costs neither.
                    pool = CBasekitCtx::Instance()->GetConnectionsPool(poolId);
                    io::SendPositiveAck(stream);
                } catch (const std::exception& e) {
                    io::SendNegativeAck(stream, e.what());
                    exc::rethrow_with_trace("Failed to get transport connections pool.", e);
                }
            }
            // Shared memory takes the place of the network path, so reconnecting and throttling
            // apply just to the socket.
            if (!SharedMemory(device)) {
                device = Reconnect(device, id);
                // Throttling wraps the outside of what Reconnect() returned, so it stays in force
                // when the channel changes its socket. The guard then moves to the wrapper, the
                // device that is used from here on.
                device = boost::make_shared<io::CThrottledIoDev>(device, services_.throttling);
                connection_->Guard(device);
            }
            // A new stream, because device may have been replaced since the last one: the final
            // acknowledgement has to travel over the same device that the pool gets.
            io::binary_stream_tt stream(device);
            try {
                pool->Push(id, device, type);
                io::SendPositiveAck(stream);
            } catch (const std::exception& e) {
                io::SendNegativeAck(stream, e.what());
                exc::rethrow_with_trace(
                    "Failed to push connection into pool. Connection id: [%1]. Connection type: [%2].",
                    ConnectionIdText(id), io::GetConnectionTypeName(type), e);
            }
            connection_->Lift();  // the pool holds it now; nothing more is read here
        }
        scope.close();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to queue connection to the transport connections pool.", e);
    }
}

ISessionFactory::session_ptr CConnectionPreamble::RawSocket(const session_type_t& type) {
    try {
        io::io_dev_ptr device = SocketDevice();
        connection_id_t id;
        {
            io::binary_stream_tt stream(device);
            id = ReadId(stream);
        }
        CConnectionIdEntry entry(id);
        // A resumed channel already has its session elsewhere, so this thread has none to run.
        if (Reattach(device, id)) return {};
        const bool sharedMemory = SharedMemory(device);
        if (!sharedMemory) {
            device = Reconnect(device, id);
            // Unlike the pool path, throttling depends on the session type here. A device left
            // unwrapped was guarded already in SocketDevice() or Reconnect().
            if (services_.factory->NeedsThrottling(type)) {
                device = boost::make_shared<io::CThrottledIoDev>(device, services_.throttling);
                connection_->Guard(device);
            }
        }
        auto session = services_.factory->CreateRawSocketSession(device, type, takeOver_.peer, sharedMemory, false);
        // The factory returns a session only once the peer has authenticated.
        if (session) connection_->Authenticated();
        return session;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to handle raw socket session.", e);
    }
}

ISessionFactory::session_ptr CConnectionPreamble::Local(const session_type_t& type) {
    auto& log = logging::net_section();
    log.info(util::FormatKeepError("Processing local connection: [%1]", SessionTypeText(type)));
    try {
        io::io_dev_ptr device = SocketDevice();
        connection_id_t id;
        {
            io::binary_stream_tt stream(device);
            id = ReadId(stream);
        }
        // The flag is read and answered before the socket is closed below, as the peer waits for
        // that acknowledgement before it turns to the pipe.
        if (Reattach(device, id)) return {};
        io::CloseDeviceNoThrow(std::move(device));  // the session goes on over the pipes
        const std::string idText = ConnectionIdText(id);
        log.info(util::FormatKeepError("Creating pipe connection: [%1]", idText));
        win::pipes::SPipeConnectionTimes times;
        // The pipe wait is what remains of the connection's one time limit, not a fresh one: with
        // 30000 ms granted and 4000 ms used, 26000 ms are left. The cap keeps the 64-bit count
        // within the 32-bit field.
        times.clientWaitMs = static_cast<std::int32_t>(
            std::min<std::int64_t>(connection_->Remaining().count(), std::numeric_limits<std::int32_t>::max()));
        auto pipe = boost::make_shared<win::pipes::CNamedPipeDev>(util::FormatKeepError("\\\\.\\pipe\\%1", idText),
                                                                  times);
        // The guarded socket is closed by now, so the guard has to move to the pipe for a stop or
        // the time limit to reach the session's authentication.
        connection_->Guard(pipe);
        auto session = services_.factory->CreateLocalSession(pipe, type, idText);
        if (session) connection_->Authenticated();
        return session;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to handle local session.", e);
    }
}

ISessionFactory::session_ptr CConnectionPreamble::Generic(const session_type_t& type) {
    // An empty callback gives the factory an empty stream. The socket is not detached on this
    // path; the stream shares it with the processor.
    std::unique_ptr<CDataStream> stream = takeOver_.dataStream ? takeOver_.dataStream() : nullptr;
    auto session = services_.factory->CreateSession(std::move(stream), type);
    if (!session)
        logging::net_section().trace(util::FormatKeepError(
            "Cannot find appropriate session type guid: [%1]. Closing processing thread.", SessionTypeText(type)));
    return session;
}

// Returns false when the peer wants a new connection, after acknowledging it, and true when the
// device went to an existing channel. After true the caller must not read from or write to the
// device; a refusal is thrown.
bool CConnectionPreamble::Reattach(const io::io_dev_ptr& device, const connection_id_t& id) {
    io::binary_stream_tt stream(device);
    std::int32_t flag = 0;
    stream.read_int32(flag);
    if (flag == 0) {
        io::SendPositiveAck(stream);
        return false;
    }
    try {
        auto attacher = services_.attachers->Find(id);
        // Only the peer that authenticated the channel's session may resume it.
        if (!attacher || !attacher->MayReattachFrom(connection_->PeerAddress()))
            throw exc::runtime_exc_t("Unable to reattach connection.");
        // Acknowledged before Attach(), because afterwards the channel may use the device and its
        // bytes could mix with the acknowledgement.
        io::SendPositiveAck(stream);
        attacher->Attach(device);
        logging::net_section().info(
            util::FormatKeepError("Socket connection [%1] was reattached.", ConnectionIdText(id)));
        // The device is the channel's now; its handshake has its own limit.
        connection_->Lift();
        return true;
    } catch (const std::exception& e) {
        io::SendNegativeAck(stream, e.what());
        exc::rethrow_with_trace("Failed to reattach incoming connection.", e);
    }
}

// On success device is replaced by the shared-memory one; on a refusal it stays as it was and the
// caller goes on with it.
bool CConnectionPreamble::SharedMemory(io::io_dev_ptr& device) {
    io::binary_stream_tt stream(device);
    std::int32_t request = 0;
    stream.read_int32(request);
    const bool granted = request != 0 && services_.settings.isLocalPeer(connection_->PeerAddress());
    if (request != 0 && !granted)
        logging::net_section().info(util::FormatKeepError(
            "Shared memory is not offered to the remote peer [%1]; the connection goes on over the network.",
            connection_->PeerAddress()));
    // Written for a refusal and for no request too, since the peer reads this answer in each case
    // before its next step.
    stream.write_int32(granted ? 1 : 0);
    if (!granted) return false;
    // Widened to 64 bits before multiplying: 4194304 KiB times 1024 is 2^32, which would wrap to 0
    // in 32 bits.
    io::io_dev_ptr shared = win::io::AcceptSharedMemConnection(
        device, static_cast<std::uint64_t>(services_.settings.sharedMemoryBufferKiB) * 1024);
    connection_->Guard(shared);
    device = shared;
    return true;
}

// Sends one acknowledgement when reconnecting is off and returns the same device; when it is on, a
// second one follows once the attacher exists. The caller must go on with the returned device.
io::io_dev_ptr CConnectionPreamble::Reconnect(const io::io_dev_ptr& device, const connection_id_t& id) {
    auto& log = logging::net_section();
    std::shared_ptr<io::CNetworkReconnectOptions> options;
    {
        logging::trace_fail_t scope(log, "Receiving reconnect options...");
        io::binary_stream_tt stream(device);
        try {
            options = io::CNetworkReconnectOptions::read(stream);
            // A negative duration means nothing; a very short one would make the channel retry without a pause.
            if (options->enabled() && (options->interval() < 0 || options->timeout() < 0))
                throw exc::runtime_exc_t("Invalid reconnect options.");
            // Limited after the check for negative values, which would otherwise be raised to the
            // floor instead of refused. An interval of 20 ms becomes 100 ms.
            options->limit(kReconnectFloorMs, services_.settings.reconnectLimitMs);
            // A socket that resumes the channel later is no longer under this connection's limit,
            // so the channel carries the same span for its own handshakes.
            options->set_handshake_limit(services_.settings.timeLimit.count());
            log.trace(util::FormatKeepError("Received reconnect options: %1.", options->to_string()));
            io::SendPositiveAck(stream);
        } catch (const std::exception& e) {
            io::SendNegativeAck(stream, e.what());
            exc::rethrow_with_trace("Failed to receive reconnect options.", e);
        }
        scope.ok();
    }
    if (!options->enabled()) return device;
    auto context = std::make_shared<io::CNetworkReconnectCtx>(options, services_.reconnectState);
    std::shared_ptr<CSocketAttacher> attacher;
    {
        io::binary_stream_tt stream(device);
        try {
            // Clears the map before the new entry for this id is added.
            services_.attachers->Cleanup();
            attacher = services_.attachers->Create(id, context, services_.settings.attacherWait);
            io::SendPositiveAck(stream);
        } catch (const std::exception& e) {
            io::SendNegativeAck(stream, e.what());
            throw;
        }
    }
    // Set before the session factory runs, and so before Authenticated() is called: whether and
    // from where the channel may be resumed depends on that authentication.
    connection_->SetChannel(attacher);
    io::io_dev_ptr channel = boost::make_shared<alglib::reconnect::reconnectable_io_dev_t>(device, attacher, context,
                                                                                           ConnectionIdText(id));
    connection_->Guard(channel);
    return channel;
}

}  // namespace korvorpc

// ---- the connection's thread --------------------------------------------------------------------------------------

CClientProcessor::CClientProcessor(api::CSocketIPPtr socket, korvorpc::SPreambleServices services)
    : CTcpThread("Client processor thread (" + socket->GetPeer() + ")"),
      socket_(std::move(socket)),
      services_(std::move(services)),
      connection_(std::make_shared<korvorpc::CConnectionContext>(korvorpc::PeerAddressOf(socket_->GetSocket()),
                                                                 services_.settings.timeLimit)) {
    // The lambda holds a bare this, so the destructor has to join before the members go. The
    // initialisers above rely on the header's order: connection_ is declared after socket_ and
    // services_, which it reads.
    InitProc([this](void*) { return Body(); }, nullptr);
}

CClientProcessor::~CClientProcessor() {
    // Set before session_ is read below, while Process() stores session_ before it reads this
    // flag. Whichever comes first, either the session is seen and stopped here or Process() sees
    // the flag and does not run it; reversing one side could leave Join() waiting for a running
    // session.
    finished_.exchange(true);
    auto& log = logging::net_section();
    try {
        SetStop();
        logging::trace_fail_t scope(log,
                                    "Entering CTcpThread::JoinInfinite() from CClientProcessor::~CClientProcessor()");
        connection_->Abort();  // a preamble waiting for its peer ends now
        korvorpc::ISessionFactory::session_ptr session;
        {
            std::lock_guard<std::mutex> g(sessionLock_);
            // Copied so that Stop() and Join() run without the lock, which Process() needs to get
            // on.
            session = session_;
        }
        if (session) session->Stop();
        Join();
        scope.ok();
    } catch (const std::exception& e) {
        log.error(e.what());
    }
}

// Lets no std::exception out of the thread and returns 0 however the connection ended.
std::uint32_t CClientProcessor::Body() {
    try {
        Process();
    } catch (const std::exception& e) {
        // A connection closed at its time limit was logged when it was closed; what its reader met then
        // is that close.
        if (!connection_->Expired()) logging::net_section().error("Korvo RPC client processor thread is broken", e);
    }
    // What nothing took over is closed with the thread's end.
    connection_->Abort();
    socket_.reset();
    // Comes last, as the server thread may destroy the processor as soon as it sees this.
    finished_.exchange(true);
    return 0;
}

void CClientProcessor::Process() {
    auto& log = logging::net_section();
    try {
        korvorpc::ISessionFactory::session_ptr session;
        // The connection's way up to its session (the TLS handshake and the
        // authentication) frees far more than a waiting session holds, and a
        // thread keeps much of what it freed for its own next allocations,
        // besides OpenSSL's state of the thread: all of that goes with a
        // thread of its own, which ends before the session runs.
        synch::RunOnThreadOfItsOwn([&] { session = Admit(); }, Name() + ": admission");
        if (!session) return;
        {
            std::lock_guard<std::mutex> g(sessionLock_);
            session_ = session;
        }
        if (finished_.load()) return;  // torn down meanwhile: the destructor did not see the session
        // Stacks of ended threads are used again, with the pages their calls
        // touched: those below this frame go.
        synch::GiveBackStackBelowCaller();
        session->Run();
    } catch (const exc::CCloseTCPConnection&) {
        // The peer's close is a normal end, so it is kept from the error log in Body().
        log.trace("TCP connection is closed.");
    }
}

// Runs on the short admission thread. The preamble and its callbacks, which hold a bare this, are
// locals and end with this call; the returned session is what lives on.
korvorpc::ISessionFactory::session_ptr CClientProcessor::Admit() {
    korvorpc::InitWinsock();
    // Has to precede ReadSessionType(), whose WaitForWork() depends on the socket's events to wake
    // before its slice is over.
    EnableReadWriteEvents(*socket_);
    logging::net_section().trace("Client connected...");
    const korvorpc::session_type_t type = ReadSessionType();

    korvorpc::SConnectionTakeOver takeOver;
    takeOver.peer = socket_->GetPeer();
    takeOver.plainDevice = [this] {
        // The plain device waits in whole seconds; the limit's rest, rounded up.
        const auto left = connection_->Remaining().count();
        // 1200 ms left gives (1200 + 999) / 1000 = 2 s, and 1000 ms gives exactly 1 s. Rounding
        // down would turn the last 999 ms into 0.
        socket_->SetTimeout(static_cast<std::int32_t>(std::min<std::int64_t>((left + 999) / 1000, INT_MAX)));
        return boost::make_shared<api::CSocketIPDev>(socket_);
    };
    takeOver.forward = [this](korvorpc::server::IConnectionForwarder& forwarder) { forwarder.TakeOver(socket_); };
    takeOver.socketDevice = [this] { return MakeSocketDevice(); };
    // The stream gets a bare pointer to this processor, so it must not be used after the processor
    // is gone.
    takeOver.dataStream = [this] { return std::make_unique<korvorpc::CDataStream>(socket_, this); };
    korvorpc::CConnectionPreamble preamble(services_, connection_, std::move(takeOver));
    return preamble.Dispatch(type);
}

bool CClientProcessor::CloseWaiting() {
    // Abort() decides in one step whether the connection still waits, so one that has just
    // authenticated or been handed on is left alone.
    if (!connection_->Abort()) return false;
    SetStop();  // a session-type read ends now
    return true;
}

// Collects the 16 bytes over as many reads as they take and consumes nothing beyond them, since
// the preamble's fields follow directly.
korvorpc::session_type_t CClientProcessor::ReadSessionType() {
    korvorpc::session_type_t type{};
    const korvorpc::SPreambleSettings& settings = services_.settings;
    const auto typeLimit = std::min(settings.sessionTypeLimit, settings.timeLimit);
    const auto typeDeadline = std::chrono::steady_clock::now() + typeLimit;
    // With a crypter the type is read through it, otherwise from the bare socket. The cast gives
    // both branches one common type.
    io::INonBlockingIoDev& source = socket_->GetCrypter() ? static_cast<io::INonBlockingIoDev&>(*socket_->GetCrypter())
                                                          : *socket_;
    // Stored as a count because the member is an atomic integer; SilentSince() turns it back into
    // a time point and takes 0 as not reading yet.
    silentSinceNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    std::size_t got = 0;
    while (got < type.size()) {
        std::int64_t done = 0;
        if (source.NonBlockingRead(type.data() + got, type.size() - got, done)) {
            got += static_cast<std::size_t>(done);
            // A successful read of no bytes does not count as the peer having spoken.
            if (done > 0) spoken_ = true;
            continue;
        }
        // A stop ends the wait first (also one that aborted the connection), then the time limit.
        const auto typeLeft = std::chrono::duration_cast<std::chrono::milliseconds>(typeDeadline -
                                                                                    std::chrono::steady_clock::now());
        // The nearer limit wins: with 2500 ms of the connection's and 400 ms of the type's time
        // left, left is 400. A limit already passed gives 0 instead of a negative number.
        const auto left = std::max<std::int64_t>(std::min(connection_->Remaining(), typeLeft).count(), 0);
        // Waits at most a second at a time, so the connection's remaining time is looked at again
        // even when nothing wakes the thread.
        SetWaitSlice(static_cast<DWORD>(std::min<std::int64_t>(left, 1000)));
        WaitForWork();
        // Uses the value from before the wait. At 0 the wait still runs once with an empty slice,
        // which gives a stop its chance to end the read before the time-out is thrown.
        if (left == 0)
            throw exc::socket_timeout_exc_t("No session type was received within %1 ms.",
                                            std::to_string(typeLimit.count()));
    }
    return type;
}

io::io_dev_ptr CClientProcessor::MakeSocketDevice() {
    // The session type was read without blocking, while the preamble's streams need reads that
    // wait for their bytes. It is done before Detach(), while the socket object still has the
    // handle.
    korvorpc::SetSocketBlocking(*socket_);
    // From here the handle belongs to the new device alone; left in socket_, it would be closed a
    // second time by the reset in Body().
    const SOCKET handle = socket_->Detach();
    auto device = boost::make_shared<io::socket_dev_t>(handle);
    io::net::SetTcpKeepAlive(handle);
    io::net::SetTcpNoDelay(handle);
    return device;
}
