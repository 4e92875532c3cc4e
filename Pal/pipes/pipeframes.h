#pragma once
// The byte stream between the two ends of a named pipe.
//
// Each direction of the Unix socket carries frames: a 1-byte type, a 32-bit
// little-endian payload length, then the payload.
//   Message    payload: u32 length of the next message; its bytes follow in Data frames
//   Data       payload: 1..kMaxChunk bytes of the current message
//   Ack        payload: u32 count of units the sender of the Ack has taken from its
//              inbound queue since its previous Ack (a message costs kMessageUnits
//              plus one unit per byte)
//   Abort      no payload: the current message ends here unfinished; drop it (a reader
//              that has taken a part of it is told once, with ReadStatus::Aborted)
//   Disconnect no payload: the server disconnected; drop everything unread
//   FlushRequest no payload: the writer waits until everything is read; acknowledge
//              each read at once until nothing is left unread
//   AbortDone  no payload: the oldest Abort of the receiver of this frame not yet
//              answered has been carried out (the unfinished message is dropped), so
//              that the write it ended may complete: no read that starts after that
//              sees any of it
// Acknowledgements otherwise travel with the frames an end sends anyway, or
// alone once an eighth of the window has been read.
// A writer keeps at most kWindowUnits unacknowledged units in flight, so a
// reader never holds more than that, whatever the peer sends; except that a
// reader whose pending read is larger acknowledges ahead what that read awaits.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace pal::pipes {

enum class FrameType : std::uint8_t {
    Message = 1,
    Data = 2,
    Ack = 3,
    Abort = 4,
    Disconnect = 5,
    FlushRequest = 6,
    AbortDone = 7,
};

constexpr std::size_t kFrameHeaderSize = 5;
constexpr std::uint32_t kMaxChunk = 1024 * 1024;
// What an end receives in one call at most, outside a read that receives itself.
constexpr std::size_t kReceiveChunk = 64 * 1024;
constexpr std::uint64_t kMessageUnits = 16;
constexpr std::uint64_t kWindowUnits = 1024 * 1024;

void AppendFrameHeader(std::vector<char>& out, FrameType type, std::uint32_t length);
void AppendU32Frame(std::vector<char>& out, FrameType type, std::uint32_t value);
// The same into `out`; they return the end of what they wrote.
char* PutFrameHeader(char* out, FrameType type, std::uint32_t length);
char* PutU32Frame(char* out, FrameType type, std::uint32_t value);

// Receives the frames of a valid stream, in order. Data arrives in slices that
// may be smaller than the Data frame that carried them.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Each returns false to refuse the frame (the stream is then broken).
    virtual bool OnMessage(std::uint32_t length) = 0;
    virtual bool OnData(const char* data, std::size_t size) = 0;
    virtual bool OnAck(std::uint32_t units) = 0;
    virtual bool OnAbort() = 0;
    virtual bool OnDisconnect() = 0;
    virtual bool OnFlushRequest() = 0;
    virtual bool OnAbortDone() = 0;
};

// Splits a byte stream into frames and checks their order: Data only inside a
// message and never past its length, no Message before the previous message
// ended, Abort only inside a message, no frame after Disconnect. Holds at most
// one frame header; Data is passed through without copying.
class FrameReader {
public:
    // False from the first malformed frame on (Error() tells why); nothing more is passed on then.
    bool Feed(const char* data, std::size_t size, FrameSink& sink);
    const char* Error() const { return error_; }
    bool Failed() const { return error_ != nullptr; }
    // Bytes of the current message still to come (0 outside a message).
    std::uint32_t MessageRemaining() const { return messageRemaining_; }
    // Between frames: the next byte begins a frame header.
    bool AtFrameStart() const { return headerFill_ == 0 && !inPayload_ && !error_; }
    // Payload bytes of the current Data frame still to come (0 outside one).
    std::uint32_t DataLeft() const { return inPayload_ && type_ == FrameType::Data && !error_ ? payloadLeft_ : 0; }
    // `size` (at most DataLeft()) payload bytes that the caller placed itself.
    void SkipData(std::uint32_t size);

private:
    bool Fail(const char* why);
    bool HeaderDone(FrameSink& sink);

    unsigned char header_[kFrameHeaderSize] = {};
    std::size_t headerFill_ = 0;
    FrameType type_ = FrameType::Message;
    std::uint32_t payloadLeft_ = 0;  // payload bytes of the current frame still to come
    unsigned char value_[4] = {};    // payload of a Message or Ack frame
    std::size_t valueFill_ = 0;
    bool inPayload_ = false;
    std::uint32_t messageRemaining_ = 0;
    bool inMessage_ = false;
    bool disconnected_ = false;
    const char* error_ = nullptr;
};

// The messages one end has received and not yet read, with the reading rules
// of ReadFile in message and byte read mode.
class InboundQueue : public FrameSink {
public:
    enum class ReadStatus {
        Done,      // `bytes` bytes read; in message mode the message ended with them
        MoreData,  // message mode: `bytes` bytes of a message whose rest follows (ERROR_MORE_DATA)
        Wait,      // nothing to return yet
        Empty,     // nothing left (the caller reports the end of the pipe when the peer has gone)
        Aborted,   // the writer gave up the message that was being read; its rest never comes
    };

    // Takes bytes from the front. `peerGone`: nothing more will arrive, so an
    // unfinished message gives what it has and is then dropped.
    ReadStatus Read(char* buffer, std::uint32_t size, bool messageMode, bool peerGone, std::uint32_t& bytes);

    // Drops everything unread (the units count as released).
    void Clear();

    // Units released by reads and drops since the previous call; the end acknowledges them.
    std::uint64_t TakeReleased();

    bool Empty() const { return messages_.empty(); }
    std::uint64_t BufferedUnits() const { return buffered_; }

    // Bytes of the front message that a message-mode read of `size` bytes still
    // waits for before it can return (0 when it need not wait for the writer).
    std::uint64_t StillAwaited(std::uint32_t size) const;

    // Units the end allows beyond kWindowUnits: what it acknowledged ahead of
    // reading, so that a read larger than the window can be filled.
    void SetAllowance(std::uint64_t units) { allowance_ = units; }

    // What a peek sees: bytes copied, unread bytes of every message (as their writers
    // announced them; only what came once the peer has gone), and in message mode the
    // bytes of the front message left beyond those copied.
    struct PeekResult {
        std::uint32_t bytes = 0;
        std::uint64_t total = 0;
        std::uint32_t leftThisMessage = 0;
        bool readable = false;  // a read would find a message or bytes here
    };
    // Copies from the front without taking anything: in message mode from the front
    // message alone, in byte mode across messages as far as their bytes have come.
    PeekResult Peek(char* buffer, std::uint32_t size, bool messageMode, bool peerGone) const;

    // Landing: a message-mode read of `size` bytes into `buffer` that waits for the
    // next message, or for the rest of the front one, offers its buffer, so that the
    // bytes go there as they come. The front message takes it when what is left of
    // it fits; the offer holds for one message. The buffer must stay until the offer
    // is withdrawn.
    void OfferLanding(char* buffer, std::uint32_t size);
    // Ends the offer; a message still in the buffer is copied back in.
    void WithdrawLanding();
    // The buffer offered and not yet taken (null when none), and its size.
    char* Offered() const { return offer_; }
    std::uint32_t OfferedSize() const { return offerSize_; }
    // Where the next bytes of the message being received go, when that is a buffer offered.
    char* LandingSpot() const;
    // Bytes of the message being received into a buffer offered that are still to come.
    std::uint32_t LandingRoom() const;
    // `size` bytes of the message being received were placed at LandingSpot(); false
    // when they overrun the message or the window.
    bool Landed(std::uint32_t size);

    bool OnMessage(std::uint32_t length) override;
    bool OnData(const char* data, std::size_t size) override;
    bool OnAck(std::uint32_t) override { return true; }
    bool OnAbort() override;
    bool OnDisconnect() override;
    bool OnFlushRequest() override { return true; }
    bool OnAbortDone() override { return true; }

private:
    struct Message {
        std::uint32_t length = 0;
        std::uint32_t received = 0;
        std::uint32_t consumed = 0;
        std::vector<char> data;  // received bytes; those before `head` are read
        std::size_t head = 0;
        char* landing = nullptr;       // else the bytes are here, from byte `landedFrom` of the message on
        std::uint32_t landedFrom = 0;  // bytes of the message read before it landed
        bool aborted = false;          // given up after a part of it was read
    };
    bool Accepts(const Message& m, std::size_t size) const;
    // Where byte `pos` of a landed message is.
    static char* LandedAt(const Message& m, std::uint32_t pos) { return m.landing + (pos - m.landedFrom); }
    void TryLanding();
    std::uint32_t Copy(Message& m, char* out, std::uint32_t n);
    void PopFront();
    void Release(std::uint64_t units);
    // A message's buffer is kept for the next one, up to a size.
    void Recycle(std::vector<char>& data);

    std::deque<Message> messages_;
    std::vector<char> spare_;
    char* offer_ = nullptr;
    std::uint32_t offerSize_ = 0;
    std::uint64_t buffered_ = 0;
    std::uint64_t released_ = 0;
    std::uint64_t allowance_ = 0;
};

}  // namespace pal::pipes
