#include "Pal/pipes/pipechannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/sync/objects.h"
#include "Pal/sync/synchapi.h"

namespace pal::pipes {

namespace {

// A message frame and the header of its first data frame.
constexpr std::size_t kHeadsAhead = 2 * kFrameHeaderSize + 4;

// What a waiting reader receives in one call at most.
constexpr std::size_t kDirectBuffer = 256 * 1024;

// Bytes of data put into one batch of frames at most.
constexpr std::size_t kBatchBytes = 256 * 1024;

std::mutex& CompletionMutex() {
    static auto* m = new std::mutex;  // completions may run while statics are torn down
    return *m;
}

std::condition_variable& CompletionCv() {
    static auto* cv = new std::condition_variable;
    return *cv;
}

void SignalEvent(HANDLE event, bool set) {
    if (event) pal::SignalEventHandle(event, set);
}

}  // namespace

void BeginOverlapped(OVERLAPPED* ov) {
    SignalEvent(ov->hEvent, false);
    std::lock_guard<std::mutex> g(CompletionMutex());
    std::atomic_ref<ULONG_PTR>(ov->InternalHigh).store(0, std::memory_order_relaxed);
    std::atomic_ref<ULONG_PTR>(ov->Internal).store(STATUS_PENDING, std::memory_order_release);
}

void CompleteOverlapped(OVERLAPPED* ov, DWORD error, DWORD bytes) {
    HANDLE event = ov->hEvent;  // read first: once the status is stored the record may be gone
    {
        std::lock_guard<std::mutex> g(CompletionMutex());
        StoreOverlappedResult(ov, error, bytes);
    }
    CompletionCv().notify_all();
    SignalEvent(event, true);
}

void WaitOverlapped(OVERLAPPED* ov, const Deadline& deadline) {
    std::unique_lock<std::mutex> g(CompletionMutex());
    const auto done = [&] { return OverlappedStatus(ov) != STATUS_PENDING; };
    if (deadline)
        CompletionCv().wait_until(g, *deadline, done);
    else
        CompletionCv().wait(g, done);
}

void FinishOp(IoOp& op, DWORD error, DWORD bytes, std::condition_variable& cv) {
    op.done = true;
    op.error = error;
    op.bytes = bytes;
    if (op.ov) CompleteOverlapped(op.ov, error, bytes);
    cv.notify_all();
}

DWORD OpResult(const IoOp& op, DWORD* bytes) {
    if (bytes) *bytes = op.bytes;
    return op.error;
}

namespace {

// The record of an operation: one that the caller waits for lives in the caller's frame
// (it leaves every list before it is finished), others are shared with the channel.
std::shared_ptr<IoOp> NewOp(IoOp& local, bool waitHere) {
    if (waitHere) return std::shared_ptr<IoOp>(std::shared_ptr<IoOp>(), &local);
    return std::make_shared<IoOp>();
}

// What a poll may wait before the deadline, in whole milliseconds rounded up; -1 without one.
int PollTimeout(const Deadline& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

bool Passed(const Deadline& deadline) { return deadline && std::chrono::steady_clock::now() >= *deadline; }

// Waits on `cv` until the operation is done or the deadline has passed.
void WaitDone(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, const IoOp& op, const Deadline& deadline) {
    if (deadline)
        cv.wait_until(lk, *deadline, [&] { return op.done; });
    else
        cv.wait(lk, [&] { return op.done; });
}

}  // namespace

// ---- frames to the peer ----

void TxBatch::Add(bool referred, std::size_t offset, const char* data, std::size_t size) {
    if (size == 0) return;
    total_ += size;
    if (!referred && !segs_.empty() && !segs_.back().referred && segs_.back().offset + segs_.back().size == offset) {
        segs_.back().size += size;
        return;
    }
    segs_.push_back({referred, offset, data, size});
}

void TxBatch::Detach() {
    for (std::size_t i = seg_; i < segs_.size(); ++i) {
        Seg& seg = segs_[i];
        if (!seg.referred) continue;
        const std::size_t skip = i == seg_ ? pos_ : 0;
        const std::size_t offset = own_.size();
        own_.insert(own_.end(), seg.data + skip, seg.data + seg.size);
        seg = {false, offset, nullptr, seg.size - skip};
        if (i == seg_) pos_ = 0;
    }
}

void TxBatch::Clear() {
    own_.clear();
    segs_.clear();
    seg_ = 0;
    pos_ = 0;
    total_ = 0;
}

ssize_t TxBatch::SendTo(int fd) {
    constexpr std::size_t kMaxIov = 64;
    iovec iov[kMaxIov];
    std::size_t count = 0;
    for (std::size_t i = seg_; i < segs_.size() && count < kMaxIov; ++i, ++count) {
        const Seg& seg = segs_[i];
        const char* base = seg.referred ? seg.data : own_.data() + seg.offset;
        const std::size_t skip = i == seg_ ? pos_ : 0;
        iov[count].iov_base = const_cast<char*>(base + skip);
        iov[count].iov_len = seg.size - skip;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t n = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    for (std::size_t left = n > 0 ? static_cast<std::size_t>(n) : 0; left > 0;) {
        const std::size_t rest = segs_[seg_].size - pos_;
        if (left < rest) {
            pos_ += left;
            break;
        }
        left -= rest;
        ++seg_;
        pos_ = 0;
    }
    return n;
}

// ---- frames from the peer ----

class Channel::Sink : public FrameSink {
public:
    explicit Sink(Channel& c) : c_(c) {}
    bool OnMessage(std::uint32_t length) override { return c_.inbound_.OnMessage(length); }
    bool OnData(const char* data, std::size_t size) override { return c_.inbound_.OnData(data, size); }
    bool OnAck(std::uint32_t units) override {
        if (units > c_.sentUnits_ - c_.ackedUnits_) return false;
        c_.ackedUnits_ += units;
        return true;
    }
    bool OnAbort() override {
        if (!c_.inbound_.OnAbort()) return false;
        ++c_.abortsToAnswer_;  // the writer's cancelled write completes once it hears so
        return true;
    }
    bool OnDisconnect() override {
        c_.PeerLost(Peer::Disconnected);
        return true;
    }
    bool OnFlushRequest() override {
        c_.eagerAcks_ = true;
        c_.ackNow_ = true;
        return true;
    }
    bool OnAbortDone() override { return c_.AbortDone(); }

private:
    Channel& c_;
};

// ---- life ----

Channel::Channel(int fd, Options options) : fd_(fd), options_(options) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Channel::~Channel() {
    if (fd_ >= 0) close(fd_);
    if (wakeFd_ >= 0) close(wakeFd_);
    if (directWakeFd_ >= 0) close(directWakeFd_);
}

std::shared_ptr<Channel> Channel::Start(int fd, Options options) {
    // Blocking, so that a waiting reader receives in one call; every other call on the
    // socket passes MSG_DONTWAIT. A blocked receive gives up after a short while, for the
    // reader to look at what happened meanwhile.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval limit{};
    limit.tv_usec = kDirectReceiveMs * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::shared_ptr<Channel> ch(new Channel(fd, options));
    std::thread([ch] { ch->Run(); }).detach();
    return ch;
}

void Channel::Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(wakeFd_, &one, sizeof one);
}

void Channel::WakeDirect() {
    if (!directReader_ || directWakeFd_ < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(directWakeFd_, &one, sizeof one);
}

void Channel::Receive(std::vector<char>& buf) {
    ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    Received(buf.data(), n, errno);
}

void Channel::ReceiveAllWaiting() {
    if (writerBuf_.empty()) writerBuf_.resize(kReceiveChunk + kFrameHeaderSize);
    // Bounded: the peer sends no more than the window until what came is read.
    while (fd_ >= 0 && peer_ == Peer::Alive && !closing_) {
        const ssize_t n = recv(fd_, writerBuf_.data(), writerBuf_.size(), MSG_DONTWAIT);
        const int err = errno;
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return;
        if (n < 0 && err == EINTR) continue;
        Received(writerBuf_.data(), n, err);
        if (n <= 0) return;
    }
}

bool Channel::TookDirect(char* spot, std::uint32_t landed) {
    if (!closing_ && inbound_.LandingSpot() == spot && reader_.DataLeft() >= landed) {
        reader_.SkipData(landed);
        if (!inbound_.Landed(landed)) {
            PeerLost(Peer::Closed);  // more than the peer may send
            return false;
        }
        return true;
    }
    // The buffer was withdrawn meanwhile (or the end disconnects): plain bytes of the stream.
    Received(spot, landed, 0);
    return true;
}

void Channel::TookAhead(const char* heads, std::size_t headsSize, char* ahead, std::uint32_t aheadSize,
                        std::size_t total) {
    const std::size_t inHeads = std::min(total, headsSize);
    const std::size_t inAhead = std::min<std::size_t>(total - inHeads, aheadSize);
    const std::size_t inBuf = total - inHeads - inAhead;
    Received(heads, static_cast<ssize_t>(inHeads), 0);
    // The headers were those of the message in the buffer: its data is in place.
    std::size_t placed = 0;
    if (!closing_ && inAhead > 0 && inbound_.LandingSpot() == ahead && reader_.DataLeft() > 0) {
        placed = std::min<std::size_t>(inAhead, reader_.DataLeft());
        reader_.SkipData(static_cast<std::uint32_t>(placed));
        if (!inbound_.Landed(static_cast<std::uint32_t>(placed))) {
            PeerLost(Peer::Closed);  // more than the peer may send
            return;
        }
    }
    // Other frames: plain bytes of the stream (a message's data moves down within the buffer).
    if (inAhead > placed) Received(ahead + placed, static_cast<ssize_t>(inAhead - placed), 0);
    if (inBuf > 0) Received(directBuf_.data(), static_cast<ssize_t>(inBuf), 0);
}

void Channel::Received(const char* data, ssize_t n, int err) {
    if (closing_ && !disconnectPending_) {
        // Closed here: the end of input is our own, and what still came is dropped.
    } else if (n > 0 && closing_) {
        // Disconnected: what the client still sends is dropped.
    } else if (n > 0) {
        Sink sink(*this);
        if (!reader_.Feed(data, static_cast<std::size_t>(n), sink))
            PeerLost(Peer::Closed);  // a malformed stream ends the connection
        else if (!settleLater_)
            AfterInput();
    } else if (n == 0 || (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)) {
        PeerLost(Peer::Closed);
    }
}

namespace {
std::atomic<std::int64_t> abortAnswerWaitMs{30000};
}  // namespace

void SetAbortAnswerWait(std::chrono::milliseconds wait) { abortAnswerWaitMs = wait.count(); }

void Channel::Run() {
    constexpr int kParkedLookMs = 1;
    std::vector<char> buf(kReceiveChunk + kFrameHeaderSize);
    std::uint64_t parkedAt = 0;   // the direct read seen when parking
    std::uint64_t parkedOps = 0;  // the direct reads and writes seen then
    for (;;) {
        pollfd pfd[2] = {};
        int timeout = -1;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (closing_) Pump();
            // A disconnecting end waits for the client to let go, so that the client has
            // dropped what it did not read before DisconnectNamedPipe returns.
            bool flushedOut = closing_ && tx_.Done();
            // The socket stays open while a reader polls it on its own thread; it leaves soon.
            if ((peer_ != Peer::Alive || (flushedOut && !disconnectSent_)) && !directReader_ && !directWriter_) {
                shutdown(fd_, SHUT_RDWR);
                close(fd_);
                fd_ = -1;
                cv_.notify_all();
                return;
            }
            bool reading = !closing_ || (flushedOut && disconnectSent_);
            // Between the reads of a thread that reads on its own, the input stays parked while
            // nothing else waits for this thread: the next read takes it straight from the socket.
            // A writer that sends on its own thread takes the acknowledgements it waits for itself.
            const bool awaited = !reads_.empty() || (!writes_.empty() && !directWriter_) || !flushes_.empty() ||
                                 !aborting_.empty() || closing_ || peer_ != Peer::Alive;
            if (!directReader_ && !awaited && (directWriter_ || (park_ != Park::No && parkedOps != directOps_))) {
                park_ = Park::Briefly;
                parkedAt = directReads_;
                parkedOps = directOps_;
            } else if (!directReader_) {
                park_ = Park::No;
            } else if (park_ == Park::Briefly && parkedAt == directReads_) {
                park_ = Park::Long;  // the same read still waits: no more looks until it ends
            } else if (park_ != Park::Long || parkedAt != directReads_) {
                park_ = Park::Briefly;
                parkedAt = directReads_;
                parkedOps = directOps_;
            }
            if (park_ == Park::Briefly) timeout = kParkedLookMs;
            // A cancelled write waits for the peer's answer no longer than its deadline.
            if (!abortDeadlines_.empty()) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= abortDeadlines_.front()) {
                    PeerLost(Peer::Closed);
                    continue;
                }
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(abortDeadlines_.front() - now).count();
                if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
            }
            bool input = reading && park_ == Park::No && peer_ == Peer::Alive;
            // A writer that waits here for room in the socket sends on its own thread.
            const bool output = wantOut_ && !directWriter_;
            pfd[0].fd = input || output ? fd_ : -1;
            pfd[0].events = static_cast<short>((input ? POLLIN : 0) | (output ? POLLOUT : 0));
        }
        pfd[1].fd = wakeFd_;
        pfd[1].events = POLLIN;
        if (poll(pfd, 2, timeout) < 0) continue;  // EINTR
        if (pfd[1].revents) {
            std::uint64_t v;
            [[maybe_unused]] ssize_t r = read(wakeFd_, &v, sizeof v);
        }
        short re = pfd[0].revents;
        if ((re & (POLLIN | POLLHUP | POLLERR)) && (pfd[0].events & POLLIN)) {
            std::lock_guard<std::mutex> g(mu_);
            // A reader that began to receive on its own thread meanwhile takes the input.
            if (!directReader_ && fd_ >= 0) Receive(buf);
        }
        if (re & (POLLOUT | POLLERR | POLLHUP)) {
            std::lock_guard<std::mutex> g(mu_);
            Pump();
            WakeDirect();
        }
    }
}

DWORD Channel::ReadDirect(std::unique_lock<std::mutex>& lk, const std::shared_ptr<IoOp>& op, const Deadline& deadline) {
    if (directWakeFd_ < 0) directWakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (directWakeFd_ >= 0 && !directReader_ && fd_ >= 0) {
        directReader_ = true;
        ++directReads_;
        ++directOps_;
        if (directBuf_.empty()) directBuf_.resize(kDirectBuffer);
        // The message this read waits for may come straight into its buffer.
        if (op->messageMode) inbound_.OfferLanding(op->buffer, op->size);
        // Receives that block: a reply usually comes within their time limit, and then it
        // reaches the reader in one call. A longer silence polls, so that a cancel or
        // close from another thread is seen at once.
        bool blocking = true;
        while (!op->done && fd_ >= 0 && !Passed(deadline)) {
            if (!blocking) {
                pollfd pfd[2] = {};
                pfd[0].fd = fd_;
                pfd[0].events = POLLIN;
                pfd[1].fd = directWakeFd_;
                pfd[1].events = POLLIN;
                lk.unlock();
                int n = poll(pfd, 2, PollTimeout(deadline));
                if (pfd[1].revents) {
                    std::uint64_t v;
                    [[maybe_unused]] ssize_t r = read(directWakeFd_, &v, sizeof v);
                }
                lk.lock();
                if (n <= 0 || !pfd[0].revents || op->done || fd_ < 0) continue;
            }
            // The rest of a data frame of the message in the offered buffer goes there at once.
            char* spot = inbound_.LandingSpot();
            const std::uint32_t want = spot ? reader_.DataLeft() : 0;
            // What follows in the buffer is expected after frame headers: those of a message and
            // its first data frame when nothing of a message is here yet, else of the next data
            // frame of the message in the buffer.
            char* ahead = nullptr;
            std::uint32_t aheadSize = 0;
            std::size_t headsSize = 0;
            if (spot && (want > 0 || reader_.AtFrameStart())) {
                const std::uint32_t room = inbound_.LandingRoom();
                if (room > want) {
                    ahead = spot + want;
                    aheadSize = room - want;
                    headsSize = kFrameHeaderSize;
                }
            } else if (!spot && inbound_.Empty() && reader_.AtFrameStart() && inbound_.Offered()) {
                ahead = inbound_.Offered();
                aheadSize = inbound_.OfferedSize();
                headsSize = kHeadsAhead;
            }
            char heads[kHeadsAhead];
            iovec iov[4];
            std::size_t count = 0;
            if (want > 0) iov[count++] = {spot, want};
            if (ahead) {
                iov[count++] = {heads, headsSize};
                iov[count++] = {ahead, aheadSize};
            }
            // Within a message in the buffer nothing beyond its end is taken: the next message
            // then comes straight into the buffer of the read that waits for it.
            if (!spot || (want == 0 && !ahead)) iov[count++] = {directBuf_.data(), directBuf_.size()};
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = count;
            const int flags = blocking ? 0 : MSG_DONTWAIT;
            lk.unlock();
            const ssize_t n = recvmsg(fd_, &msg, flags);
            const int err = errno;
            lk.lock();
            if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
                blocking = false;
                continue;
            }
            if (n < 0 && err == EINTR) continue;
            // What was taken is passed on, cancelled or not.
            if (n <= 0) {
                Received(directBuf_.data(), n, err);
            } else {
                // The parts are taken in, then what they changed is settled once.
                settleLater_ = true;
                std::size_t rest = static_cast<std::size_t>(n);
                bool go = true;
                if (want > 0) {
                    const std::uint32_t landed = static_cast<std::uint32_t>(std::min<std::size_t>(rest, want));
                    rest -= landed;
                    go = TookDirect(spot, landed);
                }
                if (go && rest > 0) {
                    if (ahead)
                        TookAhead(heads, headsSize, ahead, aheadSize, rest);
                    else
                        Received(directBuf_.data(), static_cast<ssize_t>(rest), 0);
                }
                settleLater_ = false;
                AfterInput();
            }
            blocking = true;
        }
        inbound_.WithdrawLanding();
        directReader_ = false;
        if (directWriter_) cv_.notify_all();  // a writer held by the window takes the input now
        // The channel's thread looks again on its own within a millisecond; it is woken at
        // once when it has something to do now or waits for this read to end.
        if (park_ == Park::Long || peer_ != Peer::Alive || closing_ || !reads_.empty() || !writes_.empty() ||
            !flushes_.empty() || !aborting_.empty() || wantOut_)
            Wake();
    }
    WaitDone(cv_, lk, *op, deadline);
    return OpResult(*op, nullptr);
}

bool Channel::AwaitRead(OVERLAPPED* ov, const Deadline& deadline) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!ov || reads_.empty() || reads_.front()->ov != ov) return false;
    const std::shared_ptr<IoOp> op = reads_.front();
    if (peer_ == Peer::Alive && !closing_)
        ReadDirect(lk, op, deadline);
    else
        WaitDone(cv_, lk, *op, deadline);
    // Left pending at the deadline: the channel's thread serves it from here on.
    if (!op->done) Wake();
    return true;
}

// ---- sending ----

void Channel::Pump() {
    if (directWriter_ && !directPump_) {
        // The writer waiting on its own thread sends this with its own bytes.
        pumpWanted_ = true;
        cv_.notify_all();
        return;
    }
    while (fd_ >= 0 && peer_ == Peer::Alive && !sendBroken_) {
        if (!tx_.Done()) {
            ssize_t n = tx_.SendTo(fd_);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wantOut_) {
                    wantOut_ = true;
                    if (directWriter_)
                        cv_.notify_all();
                    else
                        Wake();
                }
                return;
            }
            SendFailed();
            return;
        }
        // Writes whose last bytes went into the socket are complete: their data is now the
        // system's to deliver, even if this process ends.
        for (auto& op : sentOut_) FinishOp(*op, ERROR_SUCCESS, op->size, cv_);
        sentOut_.clear();
        if (!BuildFrames()) break;
    }
    wantOut_ = false;
}

bool Channel::BuildFrames() {
    tx_.Clear();
    if (peer_ != Peer::Alive || sendBroken_ || disconnectSent_) return false;
    if (abortPending_) {
        tx_.Own([](std::vector<char>& out) { AppendFrameHeader(out, FrameType::Abort, 0); });
        abortPending_ = false;
        ++abortsUnanswered_;
    }
    for (; abortsToAnswer_ > 0; --abortsToAnswer_)
        tx_.Own([](std::vector<char>& out) { AppendFrameHeader(out, FrameType::AbortDone, 0); });
    if (disconnectPending_) {
        tx_.Own([](std::vector<char>& out) { AppendFrameHeader(out, FrameType::Disconnect, 0); });
        disconnectSent_ = true;
        return true;
    }
    while (!writes_.empty() && tx_.Size() < kBatchBytes) {
        IoOp& op = *writes_.front();
        std::uint64_t unacked = sentUnits_ - ackedUnits_;
        if (!op.headerSent) {
            if (unacked + kMessageUnits > kWindowUnits) break;
            tx_.Own([&](std::vector<char>& out) { AppendU32Frame(out, FrameType::Message, op.size); });
            op.headerSent = true;
            sentUnits_ += kMessageUnits;
            if (op.size == 0) {
                sentOut_.push_back(writes_.front());
                writes_.pop_front();
            }
            continue;
        }
        std::uint64_t room = kWindowUnits - unacked;
        std::uint32_t chunk = static_cast<std::uint32_t>(
            std::min<std::uint64_t>({kMaxChunk, static_cast<std::uint64_t>(op.size - op.sent), room}));
        if (chunk == 0) break;
        tx_.Own([&](std::vector<char>& out) { AppendFrameHeader(out, FrameType::Data, chunk); });
        tx_.Refer(op.data + op.sent, chunk);
        op.sent += chunk;
        sentUnits_ += chunk;
        if (op.sent == op.size) {
            sentOut_.push_back(writes_.front());
            writes_.pop_front();
        }
    }
    // Acknowledgements ride along with what goes out anyway; alone only when the
    // writer may need them (an eighth of the window read, a flush waiting).
    bool carrying = !tx_.Empty();
    if (ackPending_ > 0 && (carrying || ackNow_ || eagerAcks_ || ackPending_ >= kWindowUnits / 8 || closing_)) {
        while (ackPending_ > 0) {
            std::uint32_t units = static_cast<std::uint32_t>(std::min<std::uint64_t>(ackPending_, UINT32_MAX));
            tx_.Own([&](std::vector<char>& out) { AppendU32Frame(out, FrameType::Ack, units); });
            ackPending_ -= units;
        }
    }
    ackNow_ = false;
    // A waiting flush asks the reader to acknowledge at once what it reads.
    if (!flushes_.empty() && (carrying || flushRequestPending_)) {
        tx_.Own([](std::vector<char>& out) { AppendFrameHeader(out, FrameType::FlushRequest, 0); });
        flushRequestPending_ = false;
    }
    return !tx_.Empty();
}

// ---- state after input ----

void Channel::AfterInput() {
    ServeReads();
    CheckFlushes();
    Pump();
}

void Channel::ServeReads() {
    while (!reads_.empty()) {
        IoOp& op = *reads_.front();
        std::uint32_t bytes = 0;
        auto st = inbound_.Read(op.buffer, op.size, op.messageMode, peer_ != Peer::Alive, bytes);
        if (st == InboundQueue::ReadStatus::Done)
            FinishOp(op, ERROR_SUCCESS, bytes, cv_);
        else if (st == InboundQueue::ReadStatus::MoreData)
            FinishOp(op, ERROR_MORE_DATA, bytes, cv_);
        else if (st == InboundQueue::ReadStatus::Aborted)
            FinishOp(op, ERROR_OPERATION_ABORTED, 0, cv_);
        else if (st == InboundQueue::ReadStatus::Empty && peer_ != Peer::Alive)
            FinishOp(op, PeerError(false), 0, cv_);
        else
            break;
        reads_.pop_front();
    }
    MaybeAck();
}

void Channel::MaybeAck() {
    // What was acknowledged ahead of reading is not acknowledged again.
    std::uint64_t released = inbound_.TakeReleased();
    std::uint64_t paid = std::min(released, creditAhead_);
    creditAhead_ -= paid;
    ackPending_ += released - paid;
    // Asked by a waiting flush: each read is acknowledged at once until nothing is left unread.
    if (eagerAcks_ && released > paid) ackNow_ = true;
    if (eagerAcks_ && inbound_.Empty()) eagerAcks_ = false;
    // A message-mode read may wait for more than the window lets through: then
    // everything received is acknowledged ahead of reading, so that the writer
    // goes on (what that holds here is bounded by the read's own buffer). The
    // acknowledgement goes out with the next frames, or alone once an eighth of
    // the window has come: a writer that waits for it has sent more than that.
    if (!reads_.empty() && reads_.front()->messageMode && peer_ == Peer::Alive &&
        inbound_.StillAwaited(reads_.front()->size) > 0) {
        std::uint64_t received = inbound_.BufferedUnits();
        if (received > creditAhead_) {
            ackPending_ += received - creditAhead_;
            creditAhead_ = received;
        }
    }
    inbound_.SetAllowance(creditAhead_);
}

void Channel::CheckFlushes() {
    for (auto it = flushes_.begin(); it != flushes_.end();) {
        if (ackedUnits_ >= (*it)->flushTarget) {
            FinishOp(**it, ERROR_SUCCESS, 0, cv_);
            it = flushes_.erase(it);
        } else if (peer_ != Peer::Alive) {
            FinishOp(**it, PeerError(false), 0, cv_);
            it = flushes_.erase(it);
        } else {
            ++it;
        }
    }
}

DWORD Channel::PeerError(bool forWrite) const {
    if (peer_ == Peer::Disconnected || disconnectPending_) return ERROR_PIPE_NOT_CONNECTED;
    return forWrite ? ERROR_NO_DATA : ERROR_BROKEN_PIPE;
}

void Channel::PeerLost(Peer how) {
    if (peer_ != Peer::Alive) return;
    peer_ = how;
    if (how == Peer::Disconnected) inbound_.Clear();
    tx_.Clear();
    abortPending_ = false;
    ackPending_ = 0;
    for (auto& op : sentOut_) FinishOp(*op, PeerError(true), 0, cv_);
    sentOut_.clear();
    for (auto& op : writes_) FinishOp(*op, PeerError(true), 0, cv_);
    writes_.clear();
    EndAborting();
    ServeReads();
    CheckFlushes();
    Wake();
    cv_.notify_all();
}

// The peer no longer takes data (it is closing). What it sent before is still read
// until its end of the stream arrives.
void Channel::SendFailed() {
    sendBroken_ = true;
    tx_.Clear();
    abortPending_ = false;
    ackPending_ = 0;
    wantOut_ = false;
    for (auto& op : sentOut_) FinishOp(*op, PeerError(true), 0, cv_);
    sentOut_.clear();
    for (auto& op : writes_) FinishOp(*op, PeerError(true), 0, cv_);
    writes_.clear();
    EndAborting();
}

bool Channel::CancelWrite(std::list<std::shared_ptr<IoOp>>::iterator it, DWORD error) {
    IoOp& op = **it;
    tx_.Detach();  // the part of it being sent goes out still
    std::uint64_t unsent = op.headerSent ? static_cast<std::uint64_t>(op.size - op.sent) : kMessageUnits + op.size;
    if (op.headerSent) abortPending_ = true;  // the peer drops the part it has
    std::uint64_t issueEnd = op.flushTarget;  // for writes: issuedUnits_ just after this write
    for (auto later = std::next(it); later != writes_.end(); ++later) (*later)->flushTarget -= unsent;
    for (auto& f : flushes_)
        if (f->flushTarget >= issueEnd) f->flushTarget -= unsent;
    issuedUnits_ -= unsent;
    if (op.headerSent && !closing_) {
        // The peer may hold a part of the message: it completes once the peer has dropped that
        // part, so that no read that starts after its result sees any of it.
        aborting_.splice(aborting_.end(), writes_, it);
        abortDeadlines_.push_back(std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(abortAnswerWaitMs.load()));
        Wake();
        return true;
    }
    FinishOp(op, error, 0, cv_);
    writes_.erase(it);
    return true;
}

bool Channel::AbortDone() {
    if (abortsUnanswered_ == 0) return false;  // no Abort of ours waits for it
    --abortsUnanswered_;
    if (!aborting_.empty()) {
        FinishOp(*aborting_.front(), ERROR_OPERATION_ABORTED, 0, cv_);
        aborting_.pop_front();
        abortDeadlines_.pop_front();
    }
    return true;
}

void Channel::EndAborting() {
    for (auto& op : aborting_) FinishOp(*op, ERROR_OPERATION_ABORTED, 0, cv_);
    aborting_.clear();
    abortDeadlines_.clear();
}

void Channel::EndAll(DWORD error) {
    tx_.Detach();  // what is being sent goes out still, from copies
    // Writes already in the frames being sent go out with a plain close; a disconnect drops them.
    for (auto& op : sentOut_)
        FinishOp(*op, disconnectPending_ ? error : ERROR_SUCCESS, disconnectPending_ ? 0 : op->size, cv_);
    sentOut_.clear();
    for (auto& op : reads_) FinishOp(*op, error, 0, cv_);
    reads_.clear();
    while (!writes_.empty()) CancelWrite(writes_.begin(), error);
    EndAborting();  // cancelled before: the end of the connection drops what the peer has of them
    for (auto& op : flushes_) FinishOp(*op, error, 0, cv_);
    flushes_.clear();
}

// ---- operations ----

DWORD Channel::Read(void* buffer, DWORD size, DWORD* bytesRead, OVERLAPPED* ov, bool waitHere, bool messageMode) {
    std::unique_lock<std::mutex> lk(mu_);
    if (bytesRead) *bytesRead = 0;
    if (!options_.canRead) return ERROR_ACCESS_DENIED;
    IoOp local;
    auto op = NewOp(local, waitHere);
    op->kind = IoOp::Kind::Read;
    op->buffer = static_cast<char*>(buffer);
    op->size = size;
    op->messageMode = messageMode;
    if (reads_.empty()) {
        std::uint32_t bytes = 0;
        auto st = inbound_.Read(op->buffer, size, messageMode, peer_ != Peer::Alive, bytes);
        if (st == InboundQueue::ReadStatus::Done || st == InboundQueue::ReadStatus::MoreData ||
            st == InboundQueue::ReadStatus::Aborted) {
            if (ov) BeginOverlapped(ov);
            op->ov = ov;
            DWORD err = st == InboundQueue::ReadStatus::Done       ? ERROR_SUCCESS
                        : st == InboundQueue::ReadStatus::MoreData ? ERROR_MORE_DATA
                                                                   : ERROR_OPERATION_ABORTED;
            FinishOp(*op, err, bytes, cv_);
            MaybeAck();
            Pump();
            return OpResult(*op, bytesRead);
        }
        if (peer_ != Peer::Alive || closing_) return PeerError(false);
    }
    if (ov) BeginOverlapped(ov);
    op->ov = ov;
    reads_.push_back(op);
    MaybeAck();
    Pump();
    if (!waitHere) {
        if (park_ != Park::No) Wake();
        return ERROR_IO_PENDING;
    }
    if (reads_.front() == op && peer_ == Peer::Alive && !closing_) ReadDirect(lk, op);
    if (park_ != Park::No && !op->done) Wake();
    cv_.wait(lk, [&] { return op->done; });
    return OpResult(*op, bytesRead);
}

DWORD Channel::Write(const void* data, DWORD size, DWORD* bytesWritten, OVERLAPPED* ov, bool waitHere) {
    std::unique_lock<std::mutex> lk(mu_);
    if (bytesWritten) *bytesWritten = 0;
    if (!options_.canWrite) return ERROR_ACCESS_DENIED;
    if (peer_ != Peer::Alive || sendBroken_ || closing_) return PeerError(true);
    IoOp local;
    auto op = NewOp(local, waitHere);
    op->kind = IoOp::Kind::Write;
    op->data = static_cast<const char*>(data);
    op->size = size;
    issuedUnits_ += kMessageUnits + size;
    op->flushTarget = issuedUnits_;
    if (ov) BeginOverlapped(ov);
    op->ov = ov;
    if (waitHere && !directWriter_) {
        // Nothing queued before it and room in the window: the message goes out at once.
        if (writes_.empty() && sentOut_.empty() && tx_.Done() && flushes_.empty() && !abortPending_ &&
            !disconnectPending_ && fd_ >= 0 && size <= kMaxChunk && ackPending_ <= UINT32_MAX &&
            sentUnits_ - ackedUnits_ + kMessageUnits + size <= kWindowUnits && SendAtOnce(op))
            return OpResult(*op, bytesWritten);
        if (!op->headerSent) writes_.push_back(op);
        return WriteDirect(lk, op, bytesWritten);
    }
    writes_.push_back(op);
    Pump();
    if (!op->done && park_ != Park::No) Wake();  // acknowledgements are awaited
    if (!op->done && !waitHere) return ERROR_IO_PENDING;
    cv_.wait(lk, [&] { return op->done; });
    return OpResult(*op, bytesWritten);
}

bool Channel::SendAtOnce(const std::shared_ptr<IoOp>& op) {
    char heads[kHeadsAhead];
    char* end = PutU32Frame(heads, FrameType::Message, op->size);
    if (op->size > 0) end = PutFrameHeader(end, FrameType::Data, op->size);
    const std::size_t headsSize = static_cast<std::size_t>(end - heads);
    // Acknowledgements ride along.
    char ack[kFrameHeaderSize + 4];
    const std::size_t ackSize = ackPending_ > 0 ? sizeof ack : 0;
    if (ackSize) PutU32Frame(ack, FrameType::Ack, static_cast<std::uint32_t>(ackPending_));
    iovec iov[3] = {{heads, headsSize}, {const_cast<char*>(op->data), op->size}, {ack, ackSize}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 3;
    const ssize_t n = sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    op->headerSent = true;
    op->sent = op->size;
    sentUnits_ += kMessageUnits + op->size;
    ackPending_ = 0;
    ackNow_ = false;
    if (n >= 0 && static_cast<std::size_t>(n) == headsSize + op->size + ackSize) {
        FinishOp(*op, ERROR_SUCCESS, op->size, cv_);
        return true;
    }
    // What the socket did not take goes out through the pump, which also meets a failure again.
    std::size_t skip = n > 0 ? static_cast<std::size_t>(n) : 0;
    tx_.Clear();
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t taken = std::min(skip, iov[i].iov_len);
        skip -= taken;
        const char* from = static_cast<const char*>(iov[i].iov_base) + taken;
        const std::size_t left = iov[i].iov_len - taken;
        if (left == 0) continue;
        if (i == 1)  // the writer's data
            tx_.Refer(from, left);
        else
            tx_.Own([&](std::vector<char>& out) { out.insert(out.end(), from, from + left); });
    }
    sentOut_.push_back(op);
    return false;
}

bool Channel::PollUnlocked(std::unique_lock<std::mutex>& lk, short events) {
    pollfd pfd{};
    pfd.fd = fd_;
    pfd.events = events;
    lk.unlock();
    poll(&pfd, 1, kDirectReceiveMs);
    lk.lock();
    return pfd.revents != 0;
}

DWORD Channel::WriteDirect(std::unique_lock<std::mutex>& lk, const std::shared_ptr<IoOp>& op, DWORD* bytesWritten) {
    directWriter_ = true;
    ++directOps_;
    auto pump = [&] {
        pumpWanted_ = false;
        directPump_ = true;
        Pump();
        directPump_ = false;
    };
    pump();
    while (!op->done) {
        if (pumpWanted_) {
            pump();
            continue;
        }
        if (!wantOut_ || fd_ < 0) {
            // Held by the window. Without a reader of this end on its own thread, the
            // acknowledgements are taken here, as they come; else that reader takes them.
            if (!directReader_ && fd_ >= 0 && peer_ == Peer::Alive && !closing_) {
                if (writerBuf_.empty()) writerBuf_.resize(kReceiveChunk + kFrameHeaderSize);
                Receive(writerBuf_);
                if (pumpWanted_ || op->done || directReader_ || fd_ < 0 || peer_ != Peer::Alive) continue;
                PollUnlocked(lk, POLLIN);
                continue;
            }
            if (park_ != Park::No) Wake();
            cv_.wait(lk, [&] {
                return op->done || pumpWanted_ || (!directReader_ && fd_ >= 0 && peer_ == Peer::Alive && !closing_);
            });
            continue;
        }
        // Room in the socket is awaited here, so that the payload is copied by the processor
        // that wrote it. A cancel or close from another thread is seen within the time limit.
        if (PollUnlocked(lk, POLLOUT)) pump();
    }
    directWriter_ = false;
    if (pumpWanted_) {
        pumpWanted_ = false;
        Pump();
    }
    // What is left to send (other writes, acknowledgements) or a close goes back to the channel's thread.
    if (wantOut_ || !writes_.empty() || !reads_.empty() || !flushes_.empty() || !aborting_.empty() || closing_ ||
        peer_ != Peer::Alive)
        Wake();
    return OpResult(*op, bytesWritten);
}

DWORD Channel::Flush() {
    std::unique_lock<std::mutex> lk(mu_);
    if (!options_.canWrite) return ERROR_ACCESS_DENIED;
    if (ackedUnits_ >= issuedUnits_) return ERROR_SUCCESS;
    if (peer_ != Peer::Alive || closing_) return PeerError(false);
    IoOp local;
    auto op = NewOp(local, true);
    op->kind = IoOp::Kind::Flush;
    op->flushTarget = issuedUnits_;
    flushes_.push_back(op);
    flushRequestPending_ = true;
    Pump();
    if (park_ != Park::No) Wake();
    cv_.wait(lk, [&] { return op->done; });
    return OpResult(*op, nullptr);
}

DWORD Channel::Peek(void* buffer, DWORD size, bool messageMode, DWORD& bytesRead, DWORD& totalBytesAvail,
                    DWORD& bytesLeftThisMessage) {
    std::lock_guard<std::mutex> g(mu_);
    if (!options_.canRead) return ERROR_ACCESS_DENIED;
    if (!buffer) size = 0;
    // What waits in the socket is counted too (the total of every unread byte), unless a
    // reader receives on its own thread now.
    if (!directReader_) ReceiveAllWaiting();
    auto seen = inbound_.Peek(static_cast<char*>(buffer), size, messageMode, peer_ != Peer::Alive);
    if (!seen.readable && peer_ != Peer::Alive) return PeerError(false);
    bytesRead = seen.bytes;
    totalBytesAvail = static_cast<DWORD>(std::min<std::uint64_t>(seen.total, UINT32_MAX));
    bytesLeftThisMessage = seen.leftThisMessage;
    return ERROR_SUCCESS;
}

bool Channel::Cancel(OVERLAPPED* ov) {
    std::lock_guard<std::mutex> g(mu_);
    bool any = false;
    for (auto it = reads_.begin(); it != reads_.end();) {
        if (!ov || (*it)->ov == ov) {
            FinishOp(**it, ERROR_OPERATION_ABORTED, 0, cv_);
            it = reads_.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    for (auto it = writes_.begin(); it != writes_.end();) {
        if (!ov || (*it)->ov == ov) {
            auto next = std::next(it);
            CancelWrite(it, ERROR_OPERATION_ABORTED);
            it = next;
            any = true;
        } else {
            ++it;
        }
    }
    if (!ov) {
        for (auto& op : flushes_) FinishOp(*op, ERROR_OPERATION_ABORTED, 0, cv_);
        any = any || !flushes_.empty();
        flushes_.clear();
    }
    if (any) Pump();
    WakeDirect();
    return any;
}

void Channel::Close() {
    std::lock_guard<std::mutex> g(mu_);
    closing_ = true;
    EndAll(ERROR_OPERATION_ABORTED);
    // The end takes nothing more from now on, before its thread has sent what is left: a
    // write of the peer after this close fails at once instead of landing in the socket.
    if (!disconnectPending_ && fd_ >= 0) shutdown(fd_, SHUT_RD);
    Wake();
    WakeDirect();
}

void Channel::Disconnect() {
    std::unique_lock<std::mutex> g(mu_);
    if (!closing_) disconnectPending_ = true;
    closing_ = true;
    inbound_.Clear();
    ackPending_ = 0;
    EndAll(ERROR_PIPE_NOT_CONNECTED);
    abortPending_ = false;
    Wake();
    WakeDirect();
    cv_.wait(g, [&] { return fd_ < 0; });
}

bool Channel::PeerGone() {
    std::lock_guard<std::mutex> g(mu_);
    return peer_ != Peer::Alive;
}

}  // namespace pal::pipes
