/*
 * Carries the Win32 named pipe calls over Unix domain sockets. Each server instance is a listening
 * socket in a folder derived from the pipe name, so the file system is what processes share:
 * creators count the sockets there, clients list them and ask one after another. A client's
 * request reaches the acceptor thread of the server's process, which passes it to the owning
 * ServerPipe; on acceptance each side wraps its connected descriptor in a Channel, and reads and
 * writes go through PipeEnd to that channel. An instance serves one client at a time and takes the
 * next only after DisconnectNamedPipe and ConnectNamedPipe.
 */
#include "Pal/pipes/namedpipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Pal/hostroot/hostroot.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/pipes/pipechannel.h"

namespace pal::pipes {
namespace {

// Same value as kGenericWrite, but the two belong to different parameters: this one is tested in
// open modes and file flags, the other in a desired access mask.
constexpr DWORD kFileFlagOverlapped = 0x40000000;
constexpr DWORD kGenericRead = 0x80000000;
constexpr DWORD kGenericWrite = 0x40000000;
constexpr DWORD kGenericAll = 0x10000000;
constexpr DWORD kFileReadData = 0x0001;
constexpr DWORD kFileWriteData = 0x0002;
constexpr DWORD kDefaultWaitWhenZero = 50;  // ms, WaitNamedPipeW on a pipe created with time-out 0

// Handshake on a fresh connection to an instance's socket.
// Client sends 5 bytes: request ('C' connect or 'P' probe), u32 desired access.
// Server answers 9 bytes: answer, u32 flags, u32 default time-out.
constexpr char kConnect = 'C';
constexpr char kProbe = 'P';
constexpr char kAccepted = 'A';
constexpr char kAvailable = 'L';
constexpr char kBusy = 'B';
constexpr char kDenied = 'D';
constexpr char kGone = 'G';
// 1 + 4 bytes here and 1 + 4 + 4 in the answer. The handshake carries no length or version field,
// so both processes must agree on these sizes.
constexpr std::size_t kRequestSize = 5;
constexpr std::size_t kAnswerSize = 9;
// The flags describe the server's side and are combined: a duplex message pipe sends 1 | 2 | 4 =
// 7, an inbound byte pipe sends 2.
constexpr std::uint32_t kFlagMessageType = 1;
constexpr std::uint32_t kFlagServerReads = 2;
constexpr std::uint32_t kFlagServerWrites = 4;

// Lowest byte first whatever the host's order: 0x40000000 becomes 00 00 00 40. GetU32 is the
// inverse, and both ends of the handshake rely on the pair matching.
void PutU32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint32_t GetU32(const char* p) {
    std::uint32_t v = 0;
    // The step through unsigned char prevents sign extension where char is signed: a time-out of
    // 200 is the byte 0xC8, which would otherwise widen to 0xFFFFFFC8 and overwrite the higher
    // bytes.
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

constexpr char16_t kPrefix[] = u"\\\\.\\pipe\\";
constexpr std::size_t kPrefixLen = 9;

// The name after "\\.\pipe\", or null when `path` names no pipe.
const char16_t* PipeNamePart(LPCWSTR path) {
    if (!path) return nullptr;
    // A path shorter than the prefix is not read past its end, because its terminating zero
    // already differs from the prefix character at that position.
    for (std::size_t i = 0; i < kPrefixLen; ++i)
        if (Lower(path[i]) != kPrefix[i]) return nullptr;
    const char16_t* rest = path + kPrefixLen;
    return *rest ? rest : nullptr;
}

// Pipe names are case-insensitive: the folder of a name is a hash of its lower-cased text.
std::string PipeDir(const char16_t* name) {
    // Server and client compute this hash independently, in different processes, so the constants
    // and the byte order (low byte, then high byte of each character) must be the same in both or
    // they look in different folders. "Foo" and "foo" feed the same bytes.
    std::uint64_t h = 1469598103934665603ull;
    for (const char16_t* p = name; *p; ++p) {
        char16_t c = Lower(*p);
        h = (h ^ (c & 0xFF)) * 1099511628211ull;
        h = (h ^ (c >> 8)) * 1099511628211ull;
    }
    // Sixteen zero-padded hex digits and the terminator.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hostroot::Pipes() + "/" + hex;
}

bool MakeDirs(const std::string& path) {
    // Creates each prefix in turn: "/a/b" gives "/a", then "/a/b". Starting at 1 skips the leading
    // slash, which would otherwise yield an empty first part.
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            std::string part = path.substr(0, pos);
            // EEXIST counts as success, since the folders outlive a single instance and another
            // process may create the same one at this moment.
            if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

// Instance sockets are named "<pid>.<sequence>".
bool ParseInstance(const char* entry, long& pid) {
    char* end = nullptr;
    pid = std::strtol(entry, &end, 10);
    // "4711.2" gives pid 4711. ".lock" and temporary names such as "t4711.2" do not start with a
    // number and are refused. The test for '.' comes before end[1] is read, so the string is not
    // overrun, and pid > 0 matters because kill() treats zero and negative values as process
    // groups.
    return end != entry && *end == '.' && pid > 0 && end[1] >= '0' && end[1] <= '9';
}

// Signal 0 delivers nothing and only checks that the process exists. EPERM means it exists but
// belongs to someone this process may not signal, so it still counts as alive.
bool ProcessAlive(long pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// A snapshot: an instance can vanish before the caller uses its name, which Ask then reports as
// kGone. A missing folder gives an empty list, the same as a pipe without instances.
std::vector<std::string> ListInstances(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        long pid;
        if (ParseInstance(e->d_name, pid)) out.emplace_back(e->d_name);
    }
    closedir(d);
    return out;
}

// Socket addresses are limited to 108 bytes: reach the folder through an open descriptor of it.
sockaddr_un AddressIn(int dirFd, const std::string& entry) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // With descriptor 7 and entry "4711.2" this is "/proc/self/fd/7/4711.2", short however deep
    // the pipe folder lies. The descriptor must stay open until bind or connect has used the
    // address.
    std::snprintf(a.sun_path, sizeof a.sun_path, "/proc/self/fd/%d/%s", dirFd, entry.c_str());
    return a;
}

bool SendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would by default end the process.
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        // Accepted sockets are non-blocking, so a full send buffer is waited out here. If the peer
        // goes away, poll returns as well and the next send reports the failure.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{fd, POLLOUT, 0};
            poll(&pfd, 1, -1);
            continue;
        }
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Needs a blocking socket, since EAGAIN is treated as failure; Ask clears O_NONBLOCK before it
// calls this. A peer that closes before all n bytes have arrived also gives false.
bool RecvAll(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The generic and the specific right both count, so an access of 0x0001 asks for reading just as
// GENERIC_READ does.
bool WantsRead(DWORD access) { return access & (kGenericRead | kGenericAll | kFileReadData); }
bool WantsWrite(DWORD access) { return access & (kGenericWrite | kGenericAll | kFileWriteData); }

// ---- pipe ends ----

class PipeEnd : public IoObject {
public:
    PipeEnd(bool overlapped, bool messageType, bool messageRead)
        : overlapped_(overlapped), messageType_(messageType), messageRead_(messageRead) {}

    DWORD Read(void* buffer, DWORD toRead, DWORD* bytesRead, OVERLAPPED* ov) override {
        DWORD err = 0;
        auto ch = ChannelFor(err);
        if (!ch) {
            if (bytesRead) *bytesRead = 0;
            return err;
        }
        // The call may stay pending only when the handle is overlapped and the caller gave a
        // record; in the other three combinations it blocks. The local shared_ptr keeps the
        // channel alive if another thread disconnects the instance during the read.
        return ch->Read(buffer, toRead, bytesRead, ov, !overlapped_ || !ov, messageRead_.load());
    }

    DWORD Write(const void* buffer, DWORD toWrite, DWORD* bytesWritten, OVERLAPPED* ov) override {
        DWORD err = 0;
        auto ch = ChannelFor(err);
        if (!ch) {
            if (bytesWritten) *bytesWritten = 0;
            return err;
        }
        return ch->Write(buffer, toWrite, bytesWritten, ov, !overlapped_ || !ov);
    }

    DWORD Flush() override {
        DWORD err = 0;
        auto ch = ChannelFor(err);
        if (!ch) return err;
        return ch->Flush();
    }

    DWORD GetOverlappedResult(OVERLAPPED* ov, DWORD* bytes, BOOL wait) override {
        // Drives or waits for the operation first, so that the base class then finds it finished
        // and only has to report the result.
        if (wait && OverlappedStatus(ov) == STATUS_PENDING) Await(ov, std::nullopt);
        return IoObject::GetOverlappedResult(ov, bytes, wait);
    }

    DWORD GetOverlappedResultEx(OVERLAPPED* ov, DWORD* bytes, DWORD milliseconds) override {
        // Zero milliseconds skips the wait and just reports the current status. INFINITE becomes
        // an empty deadline, meaning no limit.
        if (milliseconds != 0 && OverlappedStatus(ov) == STATUS_PENDING)
            Await(ov, milliseconds == INFINITE
                          ? Deadline()
                          : std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds));
        return IoObject::GetOverlappedResultEx(ov, bytes, milliseconds);
    }

    // PeekNamedPipe on this end.
    [[nodiscard]] DWORD Peek(void* buffer, DWORD size, DWORD& bytesRead, DWORD& totalBytesAvail,
                             DWORD& bytesLeftThisMessage) {
        DWORD err = 0;
        auto ch = ChannelFor(err);
        // An instance that waits for its client has no pipe to look into yet.
        if (!ch) return err == ERROR_PIPE_LISTENING ? ERROR_BAD_PIPE : err;
        return ch->Peek(buffer, size, messageRead_.load(), bytesRead, totalBytesAvail, bytesLeftThisMessage);
    }

    bool SetReadMode(bool message) {
        // A byte-type pipe keeps no message boundaries to read by, so it refuses message mode.
        // Going back to byte mode is allowed on either type.
        if (message && !messageType_) return false;
        messageRead_ = message;
        return true;
    }

protected:
    // The channel to work on, or null with the reason in `error`. It is asked for anew on each
    // call because a server instance changes channels from client to client.
    virtual std::shared_ptr<Channel> ChannelFor(DWORD& error) = 0;

    // A pending read is received for on the waiting thread; anything else is waited for.
    void Await(OVERLAPPED* ov, const Deadline& deadline) {
        DWORD unused = 0;
        const auto ch = ChannelFor(unused);
        if (!ch || !ch->AwaitRead(ov, deadline)) WaitOverlapped(ov, deadline);
    }

    const bool overlapped_;
    const bool messageType_;
    std::atomic<bool> messageRead_;
};

// The client end has one channel for its whole life, set in the constructor and not replaced, so
// it needs no lock and ChannelFor leaves its error argument alone.
class ClientPipe : public PipeEnd {
public:
    ClientPipe(std::shared_ptr<Channel> ch, bool overlapped, bool messageType)
        : PipeEnd(overlapped, messageType, false), ch_(std::move(ch)) {}

    DWORD CancelIo(OVERLAPPED* ov) override { return ch_->Cancel(ov) ? ERROR_SUCCESS : ERROR_NOT_FOUND; }
    void OnHandleClosed() override { ch_->Close(); }

protected:
    std::shared_ptr<Channel> ChannelFor(DWORD&) override { return ch_; }

private:
    std::shared_ptr<Channel> ch_;
};

class ServerPipe;

// Accepts the connections to the instance sockets of this process and answers their handshakes.
class Acceptor {
public:
    static Acceptor& Get() {
        static Acceptor* a = [] {
            auto* p = new Acceptor;  // lives for the process: instances may close during exit
            std::thread([p] { p->Run(); }).detach();
            return p;
        }();
        return *a;
    }

    // Takes a weak reference, so being registered does not keep an instance alive. The wake-up is
    // needed because the thread may be sleeping in poll on a list that lacks this descriptor.
    void Register(int listenFd, std::weak_ptr<ServerPipe> instance) {
        std::lock_guard<std::mutex> g(mu_);
        listeners_[listenFd] = std::move(instance);
        Wake();
    }

    // The acceptor closes the descriptor at its next turn.
    void Unregister(int listenFd) {
        // The descriptor is not closed here because the thread may be polling it. Closed early,
        // its number could be reused by an unrelated file while the old poll list still names it.
        std::lock_guard<std::mutex> g(mu_);
        listeners_.erase(listenFd);
        toClose_.push_back(listenFd);
        Wake();
    }

private:
    struct Pending {
        int fd;
        std::weak_ptr<ServerPipe> instance;
        // A request can arrive in pieces; `fill` is how many of its five bytes are here so far.
        char request[kRequestSize];
        std::size_t fill;
    };

    Acceptor() { wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

    // Adds to the eventfd counter, which makes poll return. Several wake-ups before the thread
    // runs merge into one, which is enough because each turn rebuilds its list from listeners_.
    void Wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t r = write(wakeFd_, &one, sizeof one);
    }

    void Run();
    void Handle(Pending& p);

    std::mutex mu_;
    int wakeFd_ = -1;
    std::map<int, std::weak_ptr<ServerPipe>> listeners_;
    std::vector<int> toClose_;
    std::vector<Pending> pending_;  // acceptor thread only
};

class ServerPipe : public PipeEnd, public std::enable_shared_from_this<ServerPipe> {
public:
    ServerPipe(bool overlapped, bool messageType, bool messageRead, DWORD access, DWORD defaultTimeout,
               std::string socketPath, int listenFd)
        : PipeEnd(overlapped, messageType, messageRead),
          canRead_(access & PIPE_ACCESS_INBOUND),
          canWrite_(access & PIPE_ACCESS_OUTBOUND),
          defaultTimeout_(defaultTimeout),
          socketPath_(std::move(socketPath)),
          listenFd_(listenFd) {}

    // Separate from the constructor because weak_from_this() is empty until a shared_ptr owns the
    // object.
    void Listen() { Acceptor::Get().Register(listenFd_, weak_from_this()); }

    void AnswerFlags(char* answer) {
        std::uint32_t flags = (messageType_ ? kFlagMessageType : 0) | (canRead_ ? kFlagServerReads : 0) |
                              (canWrite_ ? kFlagServerWrites : 0);
        PutU32(answer + 1, flags);
        PutU32(answer + 5, defaultTimeout_);
    }

    // A handshake request arrived on `fd`. Returns true when the instance took the descriptor.
    bool Handshake(int fd, char request, DWORD access) {
        char answer[kAnswerSize] = {};
        AnswerFlags(answer);
        // Held from the state check to the switch to Connected, so a concurrent Connect,
        // Disconnect or close cannot change the state between the answer and its effect. The
        // access test is crossed: a client that wants to read needs a server that writes. An
        // inbound pipe therefore denies GENERIC_READ and accepts GENERIC_WRITE.
        std::lock_guard<std::mutex> g(mu_);
        if (closed_)
            answer[0] = kGone;
        else if (request == kProbe)
            answer[0] = state_ == State::Listening ? kAvailable : kBusy;
        else if (state_ != State::Listening)
            answer[0] = kBusy;
        else if ((WantsRead(access) && !canWrite_) || (WantsWrite(access) && !canRead_))
            answer[0] = kDenied;
        else
            answer[0] = kAccepted;
        // If the answer cannot be sent, the state stays Listening and the next client can have the
        // instance. The channel starts only after the answer is out, so no channel data can
        // precede it on the stream.
        if (!SendAll(fd, answer, kAnswerSize) || answer[0] != kAccepted) return false;
        ch_ = Channel::Start(fd, {messageType_, canRead_, canWrite_});
        state_ = State::Connected;
        // One client completes every ConnectNamedPipe call that is waiting, not just the oldest.
        for (auto& op : connects_) FinishOp(*op, ERROR_SUCCESS, 0, cv_);
        connects_.clear();
        return true;
    }

    // ConnectNamedPipe: 0 once a client is connected, or the code it fails with (ERROR_IO_PENDING too).
    [[nodiscard]] DWORD Connect(OVERLAPPED* ov) {
        std::unique_lock<std::mutex> lk(mu_);
        // A client that has left still occupies the instance: the state stays Connected until
        // Disconnect is called.
        if (state_ == State::Connected) return ch_->PeerGone() ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED;
        // After a Disconnect this is the step that lets clients in again; until then Handshake
        // answers kBusy.
        state_ = State::Listening;
        auto op = std::make_shared<IoOp>();
        op->kind = IoOp::Kind::Connect;
        if (ov) BeginOverlapped(ov);
        op->ov = ov;
        connects_.push_back(op);
        // The operation is queued under the lock before this return, so a client arriving right
        // afterwards finds it and completes it.
        if (overlapped_ && ov) return ERROR_IO_PENDING;
        // Waiting releases mu_, which Handshake needs in order to finish the operation. The local
        // shared_ptr keeps `op` valid after connects_ has been cleared.
        cv_.wait(lk, [&] { return op->done; });
        return OpResult(*op, nullptr);
    }

    void Disconnect() {
        std::shared_ptr<Channel> ch;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (auto& op : connects_) FinishOp(*op, ERROR_PIPE_NOT_CONNECTED, 0, cv_);
            connects_.clear();
            // Taken out under the lock and disconnected after it is released, so mu_ is not held
            // while the channel does its work. Calls that come later find the state Disconnected.
            ch = std::move(ch_);
            state_ = State::Disconnected;
        }
        if (ch) ch->Disconnect();
    }

    DWORD CancelIo(OVERLAPPED* ov) override {
        bool any = false;
        std::shared_ptr<Channel> ch;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (auto it = connects_.begin(); it != connects_.end();) {
                // A null `ov` cancels all waiting connects; otherwise only those started with that
                // record.
                if (!ov || (*it)->ov == ov) {
                    FinishOp(**it, ERROR_OPERATION_ABORTED, 0, cv_);
                    it = connects_.erase(it);
                    any = true;
                } else {
                    ++it;
                }
            }
            ch = ch_;
        }
        if (ch && ch->Cancel(ov)) any = true;
        return any ? ERROR_SUCCESS : ERROR_NOT_FOUND;
    }

    void OnHandleClosed() override {
        std::shared_ptr<Channel> ch;
        {
            std::lock_guard<std::mutex> g(mu_);
            // Set before the name is removed: a client that already reached the socket is answered
            // kGone, and later ones no longer find the entry.
            closed_ = true;
            unlink(socketPath_.c_str());
            // Takes the acceptor's lock while mu_ is held. This order is sound because Run
            // releases its own lock before it calls into an instance; calling Handshake under the
            // acceptor's lock could deadlock.
            Acceptor::Get().Unregister(listenFd_);
            for (auto& op : connects_) FinishOp(*op, ERROR_OPERATION_ABORTED, 0, cv_);
            connects_.clear();
            ch = std::move(ch_);
        }
        if (ch) ch->Close();
    }

protected:
    std::shared_ptr<Channel> ChannelFor(DWORD& error) override {
        std::lock_guard<std::mutex> g(mu_);
        if (state_ == State::Connected) return ch_;
        error = state_ == State::Listening ? ERROR_PIPE_LISTENING : ERROR_PIPE_NOT_CONNECTED;
        return nullptr;
    }

private:
    // Handshake leads from Listening to Connected, Disconnect from any state to Disconnected, and
    // Connect from there back to Listening. Only Listening accepts a client.
    enum class State { Listening, Connected, Disconnected };

    const bool canRead_;
    const bool canWrite_;
    const DWORD defaultTimeout_;
    const std::string socketPath_;
    const int listenFd_;

    // Guards state_, closed_, ch_ and connects_. The const fields above are set once and are read
    // without it.
    std::mutex mu_;
    std::condition_variable cv_;
    // A new instance listens at once, so a client can connect before the first ConnectNamedPipe,
    // which then reports ERROR_PIPE_CONNECTED.
    State state_ = State::Listening;
    bool closed_ = false;
    std::shared_ptr<Channel> ch_;
    std::list<std::shared_ptr<IoOp>> connects_;
};

void Acceptor::Run() {
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::weak_ptr<ServerPipe>> owners;
        {
            std::lock_guard<std::mutex> g(mu_);
            // Descriptors are closed only here, on the thread that polls them and before the new
            // list is built. Unregister has already erased them from listeners_, so none of them
            // is polled again.
            for (int fd : toClose_) close(fd);
            toClose_.clear();
            fds.push_back({wakeFd_, POLLIN, 0});
            for (auto& [fd, inst] : listeners_) {
                fds.push_back({fd, POLLIN, 0});
                // Runs parallel to the listeners in `fds`, shifted by one for the wake descriptor:
                // the owner of fds[i] is owners[i - 1]. As copies, both lists can be used after
                // the lock is released.
                owners.push_back(inst);
            }
        }
        std::size_t firstPending = fds.size();
        for (auto& p : pending_) fds.push_back({p.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) {
            std::uint64_t v;
            [[maybe_unused]] ssize_t r = read(wakeFd_, &v, sizeof v);
        }
        // Handshakes first: their indexes refer to pending_ as it was when polled.
        std::vector<Pending> still;
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            Pending& p = pending_[i];
            if (!fds[firstPending + i].revents) {
                still.push_back(p);
                continue;
            }
            // Asks for no more than the rest of the request, so bytes that follow it stay in the
            // socket for the channel. MSG_DONTWAIT keeps one slow client from holding up the
            // others.
            ssize_t n = recv(p.fd, p.request + p.fill, kRequestSize - p.fill, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                still.push_back(p);
                continue;
            }
            if (n <= 0) {
                close(p.fd);
                continue;
            }
            p.fill += static_cast<std::size_t>(n);
            if (p.fill < kRequestSize) {
                still.push_back(p);
                continue;
            }
            Handle(p);
        }
        // Must come before the accept loop, which appends new connections; assigned afterwards, it
        // would drop them.
        pending_ = std::move(still);
        for (std::size_t i = 1; i < firstPending; ++i) {
            if (!fds[i].revents) continue;
            for (;;) {
                // The listening socket is non-blocking, so the loop takes all queued clients and
                // ends when accept4 has none left. Their requests are first polled on the next
                // turn.
                int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (c < 0) break;
                pending_.push_back({c, owners[i - 1], {}, 0});
            }
        }
    }
}

void Acceptor::Handle(Pending& p) {
    // The shared_ptr holds the instance for the length of the handshake. An expired instance or an
    // unknown request code is answered with kGone.
    auto inst = p.instance.lock();
    char request = p.request[0];
    DWORD access = GetU32(p.request + 1);
    if (inst && (request == kConnect || request == kProbe)) {
        if (inst->Handshake(p.fd, request, access)) return;  // the instance owns the descriptor now
    } else {
        char answer[kAnswerSize] = {kGone};
        SendAll(p.fd, answer, kAnswerSize);
    }
    close(p.fd);
}

// ---- client side ----

struct Reply {
    // Starts as kGone, so the early returns in Ask and AskInstances report a missing instance
    // without setting anything.
    char answer = kGone;
    std::uint32_t flags = 0;
    std::uint32_t defaultTimeout = 0;
    int fd = -1;  // the connection, when answer is kAccepted
};

// One handshake with one instance. kGone when the instance does not exist (any more).
Reply Ask(int dirFd, const std::string& dir, const std::string& entry, char request, DWORD access) {
    Reply r;
    // Non-blocking for the connect, so that a full backlog returns EAGAIN at once instead of
    // making the caller wait. The socket turns blocking afterwards for the exchange of request and
    // answer.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return r;
    sockaddr_un a = AddressIn(dirFd, entry);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int err = errno;
        close(fd);
        if (err == EAGAIN) r.answer = kBusy;                           // its backlog is full: it exists and is taken
        if (err == ECONNREFUSED) unlink((dir + "/" + entry).c_str());  // left by a process that died
        return r;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    char req[kRequestSize];
    req[0] = request;
    PutU32(req + 1, access);
    char ans[kAnswerSize];
    // No complete answer means that the instance closed during the handshake, so the reply stays
    // kGone.
    if (!SendAll(fd, req, kRequestSize) || !RecvAll(fd, ans, kAnswerSize)) {
        close(fd);
        return r;
    }
    r.answer = ans[0];
    r.flags = GetU32(ans + 1);
    r.defaultTimeout = GetU32(ans + 5);
    if (r.answer == kAccepted)
        r.fd = fd;
    else
        close(fd);
    return r;
}

// Asks every instance of the pipe until one gives `want`. The best answer otherwise:
// kDenied, kBusy (instances exist), or kGone (none exists).
Reply AskInstances(const char16_t* name, char request, DWORD access) {
    std::string dir = PipeDir(name);
    Reply best;
    int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return best;
    char want = request == kConnect ? kAccepted : kAvailable;
    for (const std::string& entry : ListInstances(dir)) {
        Reply r = Ask(dirFd, dir, entry, request, access);
        // kDenied ends the search too: that instance is free, but its direction does not fit the
        // requested access. On kAccepted the open descriptor in `r.fd` passes to the caller.
        if (r.answer == want || r.answer == kDenied) {
            best = r;
            break;
        }
        // A later kGone does not replace this, so the answers gone, busy, gone add up to kBusy.
        // The copy also keeps the default time-out that WaitForInstance reads.
        if (r.answer == kBusy) best = r;
    }
    close(dirFd);
    return best;
}

// CreateNamedPipeW: 0 with the new instance in `pipe`, or the code it fails with.
[[nodiscard]] DWORD CreateInstance(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                                   DWORD defaultTimeOut, HANDLE& pipe) {
    const char16_t* part = PipeNamePart(name);
    if (!part) return ERROR_INVALID_NAME;
    DWORD access = openMode & PIPE_ACCESS_DUPLEX;
    bool messageType = pipeMode & PIPE_TYPE_MESSAGE;
    bool messageRead = pipeMode & PIPE_READMODE_MESSAGE;
    // Valid counts run from 1 to 255, at least one direction is required, and message reading
    // needs a message-type pipe. Non-blocking mode is refused.
    if (access == 0 || maxInstances == 0 || maxInstances > PIPE_UNLIMITED_INSTANCES || (pipeMode & PIPE_NOWAIT) ||
        (messageRead && !messageType))
        return ERROR_INVALID_PARAMETER;
    std::string dir = PipeDir(part);
    if (!MakeDirs(dir)) return ERROR_PATH_NOT_FOUND;
    // Creators of one name take turns, so that the instance count holds.
    int lockFd = open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lockFd < 0 || flock(lockFd, LOCK_EX) != 0) {
        if (lockFd >= 0) close(lockFd);
        return ERROR_ACCESS_DENIED;
    }
    // Closing the descriptor releases the lock on every return path. It has to last until the
    // rename below: with a maximum of 1, two creators could otherwise both count 0 and both go on.
    struct Unlock {
        int fd;
        ~Unlock() { close(fd); }
    } unlock{lockFd};

    DWORD live = 0;
    for (const std::string& entry : ListInstances(dir)) {
        long pid;
        ParseInstance(entry.c_str(), pid);
        // Sockets left by processes that have ended are removed rather than counted, so they
        // neither use up the maximum nor make the first-instance check fail.
        if (ProcessAlive(pid))
            ++live;
        else
            unlink((dir + "/" + entry).c_str());
    }
    if ((openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) && live > 0) return ERROR_ACCESS_DENIED;
    if (live >= maxInstances) return ERROR_PIPE_BUSY;

    // Bound under a temporary name and renamed when listening: a client never meets a half-made instance.
    static std::atomic<unsigned> sequence{0};
    // The pid separates processes and the counter separates instances within one: process 4711
    // creates "4711.1", then "4711.2".
    std::string entry = std::to_string(getpid()) + "." + std::to_string(++sequence);
    // ParseInstance refuses the leading 't', so clients and instance counts skip the socket until
    // it listens. Under its final name it would be refusing connections for a moment, and Ask
    // deletes entries that do so.
    std::string temp = "t" + entry;
    int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a = AddressIn(dirFd, temp);
    // The order matters: the name becomes visible only after listen() has succeeded. Clients that
    // connect between the rename and Listen() wait in the backlog until the acceptor takes them.
    bool ok = dirFd >= 0 && fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              listen(fd, 64) == 0 && rename((dir + "/" + temp).c_str(), (dir + "/" + entry).c_str()) == 0;
    if (dirFd >= 0) close(dirFd);
    if (!ok) {
        if (fd >= 0) close(fd);
        unlink((dir + "/" + temp).c_str());
        return ERROR_ACCESS_DENIED;
    }
    auto inst = std::make_shared<ServerPipe>(openMode & kFileFlagOverlapped, messageType, messageRead, access,
                                             defaultTimeOut, dir + "/" + entry, fd);
    inst->Listen();
    pipe = InsertHandle(inst);
    return ERROR_SUCCESS;
}

// WaitNamedPipeW: 0 once an instance is free, or the code it fails with.
[[nodiscard]] DWORD WaitForInstance(LPCWSTR name, DWORD timeOut) {
    const char16_t* part = PipeNamePart(name);
    if (!part) return ERROR_INVALID_NAME;
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    bool first = true;
    // 64 bits wide, so it compares directly with the elapsed time.
    std::uint64_t limitMs = timeOut;
    for (;;) {
        Reply r = AskInstances(part, kProbe, 0);
        // Availability is not a reservation: another client can take the instance before the
        // caller opens it, and the open then fails with ERROR_PIPE_BUSY.
        if (r.answer == kAvailable) return ERROR_SUCCESS;
        if (r.answer != kBusy) return ERROR_FILE_NOT_FOUND;
        if (first) {
            first = false;
            // The default is known only from a server's answer, so it is fixed at the first busy
            // reply: a server default of 300 gives 300 ms, a default of 0 gives 50 ms.
            if (timeOut == NMPWAIT_USE_DEFAULT_WAIT)
                limitMs = r.defaultTimeout ? r.defaultTimeout : kDefaultWaitWhenZero;
        }
        auto elapsed = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        // Tested after a probe, so even the shortest time-out asks once. It also keeps limitMs -
        // elapsed below from wrapping around.
        if (limitMs != NMPWAIT_WAIT_FOREVER && elapsed >= limitMs) return ERROR_SEM_TIMEOUT;
        std::uint64_t pause = 5;
        // The last pause is cut to what remains: with a limit of 12 ms and instant probes the
        // pauses are 5, 5 and 2.
        if (limitMs != NMPWAIT_WAIT_FOREVER) pause = std::min<std::uint64_t>(pause, limitMs - elapsed);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
}

// The server instance behind `pipe`: 0, ERROR_INVALID_FUNCTION for a client end, ERROR_INVALID_HANDLE for
// anything else.
[[nodiscard]] DWORD ReferenceInstance(HANDLE pipe, std::shared_ptr<ServerPipe>& inst) {
    auto obj = ReferenceHandle(pipe);
    inst = std::dynamic_pointer_cast<ServerPipe>(obj);
    if (inst) return ERROR_SUCCESS;
    return std::dynamic_pointer_cast<PipeEnd>(obj) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE;
}

// SetNamedPipeHandleState: 0, or the code it fails with.
[[nodiscard]] DWORD SetHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount, LPDWORD collectDataTimeout) {
    auto end = ReferenceHandleAs<PipeEnd>(pipe);
    if (!end) return ERROR_INVALID_HANDLE;
    // Leaves 0 (byte mode) and PIPE_READMODE_MESSAGE as accepted values. A null `mode` changes
    // nothing and succeeds.
    if (maxCollectionCount || collectDataTimeout ||
        (mode && ((*mode & ~(PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) || (*mode & PIPE_NOWAIT))))
        return ERROR_INVALID_PARAMETER;
    if (mode && !end->SetReadMode(*mode & PIPE_READMODE_MESSAGE)) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// PeekNamedPipe: 0 with what it saw, or the code it fails with.
[[nodiscard]] DWORD PeekPipe(HANDLE pipe, void* buffer, DWORD size, DWORD& bytesRead, DWORD& totalBytesAvail,
                             DWORD& bytesLeftThisMessage) {
    auto end = ReferenceHandleAs<PipeEnd>(pipe);
    if (!end) return ERROR_INVALID_HANDLE;
    return end->Peek(buffer, size, bytesRead, totalBytesAvail, bytesLeftThisMessage);
}

}  // namespace
}  // namespace pal::pipes

// ---- Win32 ----

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD, DWORD,
                        DWORD defaultTimeOut, LPSECURITY_ATTRIBUTES) {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    if (DWORD e = pal::pipes::CreateInstance(name, openMode, pipeMode, maxInstances, defaultTimeOut, pipe))
        return pal::Fail(e, INVALID_HANDLE_VALUE);
    // Clears the last error on success too, so a caller that checks it afterwards sees no stale
    // code.
    SetLastError(ERROR_SUCCESS);
    return pipe;
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
    std::shared_ptr<pal::pipes::ServerPipe> inst;
    if (DWORD e = pal::pipes::ReferenceInstance(pipe, inst)) return pal::Fail(e);
    // ERROR_IO_PENDING and ERROR_PIPE_CONNECTED also take the failure path, so callers must look
    // at the last error before treating the result as a failure.
    if (DWORD e = inst->Connect(overlapped)) return pal::Fail(e);
    return TRUE;
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
    std::shared_ptr<pal::pipes::ServerPipe> inst;
    if (DWORD e = pal::pipes::ReferenceInstance(pipe, inst)) return pal::Fail(e);
    inst->Disconnect();
    return TRUE;
}

BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeOut) {
    if (DWORD e = pal::pipes::WaitForInstance(name, timeOut)) return pal::Fail(e);
    return TRUE;
}

BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount, LPDWORD collectDataTimeout) {
    if (DWORD e = pal::pipes::SetHandleState(pipe, mode, maxCollectionCount, collectDataTimeout)) return pal::Fail(e);
    return TRUE;
}

BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, LPDWORD totalBytesAvail,
                   LPDWORD bytesLeftThisMessage) {
    // Peek fills locals, which lets each out-parameter be null and leaves the caller's variables
    // unchanged on failure.
    DWORD read = 0, total = 0, left = 0;
    if (DWORD e = pal::pipes::PeekPipe(pipe, buffer, bufferSize, read, total, left)) return pal::Fail(e);
    if (bytesRead) *bytesRead = read;
    if (totalBytesAvail) *totalBytesAvail = total;
    if (bytesLeftThisMessage) *bytesLeftThisMessage = left;
    return TRUE;
}

namespace pal {

bool IsPipePath(LPCWSTR path) { return pipes::PipeNamePart(path) != nullptr; }

DWORD OpenPipeClient(LPCWSTR path, DWORD desiredAccess, DWORD flagsAndAttributes, HANDLE& end) {
    const char16_t* part = pipes::PipeNamePart(path);
    if (!part) return ERROR_INVALID_NAME;
    pipes::Reply r = pipes::AskInstances(part, pipes::kConnect, desiredAccess);
    switch (r.answer) {
        case pipes::kAccepted: {
            // The server's flags are crossed over for this end: it reads if the server writes and
            // writes if the server reads. For a server opened with PIPE_ACCESS_OUTBOUND, a
            // GENERIC_READ client gets canRead true and canWrite false.
            pipes::Channel::Options o;
            o.messageType = r.flags & pipes::kFlagMessageType;
            o.canRead = pipes::WantsRead(desiredAccess) && (r.flags & pipes::kFlagServerWrites);
            o.canWrite = pipes::WantsWrite(desiredAccess) && (r.flags & pipes::kFlagServerReads);
            end = InsertHandle(std::make_shared<pipes::ClientPipe>(
                pipes::Channel::Start(r.fd, o), flagsAndAttributes & pipes::kFileFlagOverlapped, o.messageType));
            return ERROR_SUCCESS;
        }
        case pipes::kDenied: return ERROR_ACCESS_DENIED;
        case pipes::kBusy: return ERROR_PIPE_BUSY;
        default: return ERROR_FILE_NOT_FOUND;
    }
}

}  // namespace pal
