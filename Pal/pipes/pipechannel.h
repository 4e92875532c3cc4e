#pragma once
// One connection between a server instance and a client: the connected Unix
// socket, the frames on it, the operations waiting on it and the thread that
// moves its bytes. A synchronous read or write moves its own bytes on the
// caller's thread (straight between the socket and the caller's buffer where it
// can), and the channel's thread stays out of the way while such calls follow
// one another; it serves overlapped operations, flushes and the end of the
// connection.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Pal/base/ioobject.h"
#include "Pal/pipes/pipeframes.h"

namespace pal::pipes {

// Completes an overlapped operation: result into the record, then its event
// set and the waiters of WaitOverlapped woken. The record is not touched after
// the status is stored (its owner may release it at once).
void CompleteOverlapped(OVERLAPPED* ov, DWORD error, DWORD bytes);

// The end of a bounded wait; none: no limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Waits until the operation of the record is no longer pending, or until the deadline.
void WaitOverlapped(OVERLAPPED* ov, const Deadline& deadline = std::nullopt);

// The start of an overlapped operation: pending status, event reset.
void BeginOverlapped(OVERLAPPED* ov);

// How long a write cancelled half-way waits for the peer to answer its Abort
// (30 s unless a test sets another). A peer that does not answer within it is
// taken as hung: the connection breaks, so that the write ends and no read of
// the peer can take the part it got.
void SetAbortAnswerWait(std::chrono::milliseconds wait);

struct IoOp {
    enum class Kind { Read, Write, Flush, Connect };
    Kind kind = Kind::Read;
    char* buffer = nullptr;      // read
    const char* data = nullptr;  // write
    std::uint32_t size = 0;
    OVERLAPPED* ov = nullptr;  // completed through CompleteOverlapped when set
    bool messageMode = true;   // read
    std::uint64_t flushTarget = 0;
    bool headerSent = false;  // write
    std::uint32_t sent = 0;   // write
    bool done = false;
    DWORD error = 0;
    DWORD bytes = 0;
};

// Finishes an operation (caller holds the lock that guards it) and wakes its synchronous waiter through `cv`.
void FinishOp(IoOp& op, DWORD error, DWORD bytes, std::condition_variable& cv);

// The code of a finished operation (0 on success), its count stored in `bytes`.
[[nodiscard]] DWORD OpResult(const IoOp& op, DWORD* bytes);

// How long a waiting reader's receive blocks before it polls instead (ms).
constexpr int kDirectReceiveMs = 2;

// The frames being sent, gathered into one call: headers and small payloads are
// copied in, the data of a write is sent from the writer's own buffer.
class TxBatch {
public:
    // Appends bytes made by `make` (a function of the buffer they go into).
    template <class Make>
    void Own(Make make) {
        const std::size_t before = own_.size();
        make(own_);
        Add(false, before, nullptr, own_.size() - before);
    }
    // Appends `size` bytes that stay at `data` until sent or detached.
    void Refer(const char* data, std::size_t size) { Add(true, 0, data, size); }
    // The bytes still referred to are copied in: their owner may release them now.
    void Detach();
    void Clear();
    bool Empty() const { return total_ == 0; }
    bool Done() const { return seg_ >= segs_.size(); }
    std::size_t Size() const { return total_; }
    // One non-blocking send of what is left; the result of sendmsg.
    ssize_t SendTo(int fd);

private:
    struct Seg {
        bool referred;
        std::size_t offset;  // in own_
        const char* data;    // referred
        std::size_t size;
    };
    void Add(bool referred, std::size_t offset, const char* data, std::size_t size);

    std::vector<char> own_;
    std::vector<Seg> segs_;
    std::size_t seg_ = 0;  // the first segment not wholly sent
    std::size_t pos_ = 0;  // bytes of it sent
    std::size_t total_ = 0;
};

class Channel : public std::enable_shared_from_this<Channel> {
public:
    struct Options {
        bool messageType = true;  // writes keep their boundaries for message-mode readers
        bool canRead = true;
        bool canWrite = true;
    };

    // Takes over a connected socket (any blocking mode) and starts its thread.
    static std::shared_ptr<Channel> Start(int fd, Options options);
    ~Channel();

    // Win32 semantics, returning the code that the Win32 call leaves as its last error (0 on
    // success; ERROR_IO_PENDING, ERROR_MORE_DATA ...). `waitHere`: the call returns only when the
    // operation has finished (a handle without FILE_FLAG_OVERLAPPED, or no OVERLAPPED record).
    [[nodiscard]] DWORD Read(void* buffer, DWORD size, DWORD* bytesRead, OVERLAPPED* ov, bool waitHere,
                             bool messageMode);
    [[nodiscard]] DWORD Write(const void* data, DWORD size, DWORD* bytesWritten, OVERLAPPED* ov, bool waitHere);
    [[nodiscard]] DWORD Flush();
    // PeekNamedPipe's look at what is here to read, taking nothing (0, ERROR_BROKEN_PIPE once the
    // peer has gone and nothing is left, ERROR_ACCESS_DENIED for an end that does not read ...).
    // What the socket holds is taken in first when the call asks for more bytes than are here or
    // nothing is here to read, unless a reader receives on its own thread.
    [[nodiscard]] DWORD Peek(void* buffer, DWORD size, bool messageMode, DWORD& bytesRead, DWORD& totalBytesAvail,
                             DWORD& bytesLeftThisMessage);
    // Cancels the operation of `ov` (all when null); true when one was cancelled. A write whose
    // message has begun to go out stays pending until the peer has dropped what it got of it, so
    // that once the write has ended no read of the peer that starts afterwards sees any of it.
    bool Cancel(OVERLAPPED* ov);
    // The wait of GetOverlappedResult for the pending read of `ov`, until it ends or the deadline
    // passes: when that read is the next one, the waiting thread receives for it as a synchronous
    // read does, so that its message reaches it without a hand-off through the channel's thread.
    // False, having done nothing, when `ov` is not the next read.
    bool AwaitRead(OVERLAPPED* ov, const Deadline& deadline);

    // The local handle is closed: pending operations end with ERROR_OPERATION_ABORTED,
    // what is queued for sending still goes out, then the socket closes.
    void Close();
    // The server disconnects: pending operations end with ERROR_PIPE_NOT_CONNECTED,
    // the client is told to drop what it has not read, then the socket closes.
    void Disconnect();

    // The other end closed or broke its connection.
    bool PeerGone();

private:
    enum class Peer { Alive, Closed, Disconnected };
    explicit Channel(int fd, Options options);
    void Run();
    void Wake();
    // A synchronous read that finds nothing buffered receives on its own thread, so the
    // bytes of its reply reach it without a hand-off through the channel's thread.
    // A bounded one returns at the deadline with the read still pending.
    DWORD ReadDirect(std::unique_lock<std::mutex>& lk, const std::shared_ptr<IoOp>& op,
                     const Deadline& deadline = std::nullopt);
    // With mu_ held: takes what the socket holds now, if anything.
    void Receive(std::vector<char>& buf);
    // With mu_ held: takes everything the socket holds now.
    void ReceiveAllWaiting();
    // With mu_ held: the outcome `n` (`err`) of a receive into `data`.
    void Received(const char* data, ssize_t n, int err);
    // With mu_ held: `landed` bytes that a waiting reader received at `spot`, where the
    // message being received went on; false when the connection ended over them.
    bool TookDirect(char* spot, std::uint32_t landed);
    // With mu_ held: `total` bytes of a waiting reader's receive that expected frame headers in
    // `heads`, what follows them in the offered buffer `ahead` and the rest in directBuf_.
    void TookAhead(const char* heads, std::size_t headsSize, char* ahead, std::uint32_t aheadSize, std::size_t total);
    void WakeDirect();
    // A synchronous write that finds the socket full waits for room on its own thread and
    // sends from there, instead of handing its bytes to the channel's thread.
    // Waits without mu_ until the socket is ready for `events` or the time limit of a waiting
    // call has passed; true when it is ready (or broken).
    bool PollUnlocked(std::unique_lock<std::mutex>& lk, short events);
    // With mu_ held: a message that nothing queued precedes and that fits the window goes out
    // in one call from the writer's buffer; true when it went out whole, else the rest is in
    // tx_ and the write among those sent out.
    bool SendAtOnce(const std::shared_ptr<IoOp>& op);
    DWORD WriteDirect(std::unique_lock<std::mutex>& lk, const std::shared_ptr<IoOp>& op, DWORD* bytesWritten);

    // All below: with mu_ held.
    void Pump();
    bool BuildFrames();
    void AfterInput();
    void ServeReads();
    void MaybeAck();
    void CheckFlushes();
    void PeerLost(Peer how);
    void SendFailed();
    void EndAll(DWORD error);
    DWORD PeerError(bool forWrite) const;
    // Ends a write of writes_ with `error`; one whose message has begun to go out moves to
    // aborting_ instead, unless the end is closing.
    bool CancelWrite(std::list<std::shared_ptr<IoOp>>::iterator it, DWORD error);
    // The peer carried out our oldest unanswered Abort; false when none was sent.
    bool AbortDone();
    // The writes in aborting_ complete without waiting for the peer (it is gone, or the end closes).
    void EndAborting();

    class Sink;

    std::mutex mu_;
    std::condition_variable cv_;
    int fd_ = -1;
    int wakeFd_ = -1;
    // A reader that receives on its own thread: the channel's thread then leaves the
    // input to it ("parked"), looking again after a millisecond, and once the same
    // read is still waiting, only when woken. Between such reads it stays parked while
    // they keep coming and nothing else waits for it.
    int directWakeFd_ = -1;
    bool directReader_ = false;
    bool directWriter_ = false;      // a synchronous writer sends on its own thread
    bool directPump_ = false;        // that writer sends now
    std::vector<char> writerBuf_;    // what that writer receives meanwhile, or a peek
    bool settleLater_ = false;       // a waiting reader takes in the parts of one receive
    bool pumpWanted_ = false;        // others had something to send meanwhile
    std::uint64_t directReads_ = 0;  // reads that received on their own thread
    std::uint64_t directOps_ = 0;    // those reads and the writes that sent on their own thread
    enum class Park { No, Briefly, Long } park_ = Park::No;
    std::vector<char> directBuf_;
    Options options_;
    Peer peer_ = Peer::Alive;
    bool closing_ = false;
    bool disconnectPending_ = false;
    bool disconnectSent_ = false;
    bool abortPending_ = false;
    std::uint64_t abortsUnanswered_ = 0;  // Aborts put into frames that the peer has not answered
    std::uint64_t abortsToAnswer_ = 0;    // Aborts of the peer carried out here, not yet answered
    bool wantOut_ = false;
    bool sendBroken_ = false;

    FrameReader reader_;
    InboundQueue inbound_;
    TxBatch tx_;

    std::uint64_t ackPending_ = 0;   // units read here, not yet acknowledged to the peer
    std::uint64_t creditAhead_ = 0;  // units acknowledged before they were read
    bool ackNow_ = false;            // send the acknowledgement with the next batch, alone if need be
    bool eagerAcks_ = false;         // the peer waits in a flush
    bool flushRequestPending_ = false;
    std::uint64_t sentUnits_ = 0;    // units put into frames
    std::uint64_t ackedUnits_ = 0;   // units the peer acknowledged
    std::uint64_t issuedUnits_ = 0;  // units of every write accepted (flush target)

    std::deque<std::shared_ptr<IoOp>> reads_;  // no allocation per read in the usual case
    std::list<std::shared_ptr<IoOp>> writes_;
    std::list<std::shared_ptr<IoOp>> sentOut_;  // writes whose last bytes are in tx_
    std::list<std::shared_ptr<IoOp>> flushes_;
    // Writes cancelled after a part of them went out: pending until the peer answers their Abort,
    // each until its deadline (in the same order).
    std::list<std::shared_ptr<IoOp>> aborting_;
    std::deque<std::chrono::steady_clock::time_point> abortDeadlines_;
};

}  // namespace pal::pipes
