/*
 * Encodes pipe frames, cuts a received byte stream back into them, and queues the messages they
 * carry until a reader takes them. Bytes enter through Feed, whose state lasts between calls, so a
 * frame may arrive split at any byte; checked frames go to a FrameSink such as InboundQueue. The
 * queue adds bytes to its last message while reads take from its first. Units counted in buffered_
 * on arrival move to released_ once read or dropped, and TakeReleased hands them out for
 * acknowledgement. Bytes placed directly in a reader's buffer bypass Feed and OnData, so SkipData
 * and Landed must both account for them.
 */
#include "Pal/pipes/pipeframes.h"

#include <algorithm>
#include <cstring>

namespace pal::pipes {

namespace {

// Byte by byte, so the order on the wire does not depend on the host: 3145728 (0x300000) becomes
// 00 00 30 00.
void PutU32(char* p, std::uint32_t v) {
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>((v >> 8) & 0xFF);
    p[2] = static_cast<char>((v >> 16) & 0xFF);
    p[3] = static_cast<char>((v >> 24) & 0xFF);
}

std::uint32_t GetU32(const unsigned char* p) {
    // Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more would
    // be shifted into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// The caller provides room for the header, and the returned pointer is where the payload goes. The
// length is written unchecked; its limits are enforced by the receiving HeaderDone.
char* PutFrameHeader(char* out, FrameType type, std::uint32_t length) {
    out[0] = static_cast<char>(type);
    PutU32(out + 1, length);
    return out + kFrameHeaderSize;
}

char* PutU32Frame(char* out, FrameType type, std::uint32_t value) {
    out = PutFrameHeader(out, type, 4);
    PutU32(out, value);
    return out + 4;
}

void AppendFrameHeader(std::vector<char>& out, FrameType type, std::uint32_t length) {
    char h[kFrameHeaderSize];
    PutFrameHeader(h, type, length);
    out.insert(out.end(), h, h + kFrameHeaderSize);
}

void AppendU32Frame(std::vector<char>& out, FrameType type, std::uint32_t value) {
    char f[kFrameHeaderSize + 4];
    PutU32Frame(f, type, value);
    out.insert(out.end(), f, f + sizeof f);
}

// ---- FrameReader ----

bool FrameReader::Fail(const char* why) {
    // Only the pointer is kept, so `why` must outlive the reader; the callers pass literals. Once
    // set, it makes every later Feed return false at once.
    error_ = why;
    return false;
}

// Runs once five header bytes are together. Frames without payload are handed to the sink here and
// return early; Message, Data and Ack only set up the payload state that Feed then works through.
bool FrameReader::HeaderDone(FrameSink& sink) {
    std::uint8_t t = header_[0];
    std::uint32_t len = GetU32(header_ + 1);
    headerFill_ = 0;
    if (disconnected_) return Fail("frame after disconnect");
    switch (t) {
        case static_cast<std::uint8_t>(FrameType::Message):
            if (len != 4) return Fail("message frame of wrong length");
            if (inMessage_) return Fail("message before the previous one ended");
            break;
        case static_cast<std::uint8_t>(FrameType::Data):
            if (len == 0 || len > kMaxChunk) return Fail("data frame of wrong length");
            if (!inMessage_) return Fail("data outside a message");
            // Together with the same subtraction in Feed and SkipData this keeps messageRemaining_
            // from wrapping: after 1024 bytes of a 3000-byte message, a Data frame may carry at
            // most 1976.
            if (len > messageRemaining_) return Fail("data beyond the message length");
            break;
        case static_cast<std::uint8_t>(FrameType::Ack):
            if (len != 4) return Fail("ack frame of wrong length");
            break;
        case static_cast<std::uint8_t>(FrameType::Abort):
            if (len != 0) return Fail("abort frame with payload");
            if (!inMessage_) return Fail("abort outside a message");
            // The message state is reset before the sink is called, so that the next frame may be
            // a new Message.
            inMessage_ = false;
            messageRemaining_ = 0;
            if (!sink.OnAbort()) return Fail("abort refused");
            return true;
        case static_cast<std::uint8_t>(FrameType::Disconnect):
            if (len != 0) return Fail("disconnect frame with payload");
            disconnected_ = true;
            inMessage_ = false;
            messageRemaining_ = 0;
            if (!sink.OnDisconnect()) return Fail("disconnect refused");
            return true;
        case static_cast<std::uint8_t>(FrameType::FlushRequest):
            if (len != 0) return Fail("flush request with payload");
            if (!sink.OnFlushRequest()) return Fail("flush request refused");
            return true;
        case static_cast<std::uint8_t>(FrameType::AbortDone):
            if (len != 0) return Fail("abort done with payload");
            if (!sink.OnAbortDone()) return Fail("abort done refused");
            return true;
        default: return Fail("unknown frame type");
    }
    type_ = static_cast<FrameType>(t);
    payloadLeft_ = len;
    valueFill_ = 0;
    inPayload_ = true;
    return true;
}

// Does the counting of Feed's Data branch without calling the sink. A `size` above DataLeft()
// would wrap the unsigned counters.
void FrameReader::SkipData(std::uint32_t size) {
    payloadLeft_ -= size;
    messageRemaining_ -= size;
    if (messageRemaining_ == 0) inMessage_ = false;
    if (payloadLeft_ == 0) inPayload_ = false;
}

bool FrameReader::Feed(const char* data, std::size_t size, FrameSink& sink) {
    if (error_) return false;
    const char* p = data;
    const char* end = data + size;
    while (p < end) {
        if (!inPayload_) {
            // Takes no more than the header still lacks; a partial header stays in header_ until
            // the next call completes it.
            std::size_t take = std::min<std::size_t>(kFrameHeaderSize - headerFill_, end - p);
            std::memcpy(header_ + headerFill_, p, take);
            headerFill_ += take;
            p += take;
            if (headerFill_ == kFrameHeaderSize && !HeaderDone(sink)) return false;
            continue;
        }
        std::size_t take = std::min<std::size_t>(payloadLeft_, end - p);
        if (type_ == FrameType::Data) {
            // The counters drop before the sink sees the slice, so MessageRemaining() called from
            // within OnData already gives what follows it.
            payloadLeft_ -= static_cast<std::uint32_t>(take);
            messageRemaining_ -= static_cast<std::uint32_t>(take);
            if (!sink.OnData(p, take)) return Fail("data refused");
            p += take;
            if (messageRemaining_ == 0) inMessage_ = false;
        } else {
            // Cannot overrun value_: HeaderDone let Message and Ack through only with a length of
            // 4.
            std::memcpy(value_ + valueFill_, p, take);
            valueFill_ += take;
            payloadLeft_ -= static_cast<std::uint32_t>(take);
            p += take;
            if (payloadLeft_ == 0) {
                std::uint32_t v = GetU32(value_);
                if (type_ == FrameType::Message) {
                    messageRemaining_ = v;
                    // An empty message has no Data frames and is over at once, so another Message
                    // may follow it directly, while an Abort would be refused.
                    inMessage_ = v > 0;
                    if (!sink.OnMessage(v)) return Fail("message refused");
                } else if (!sink.OnAck(v)) {
                    return Fail("ack refused");
                }
            }
        }
        if (payloadLeft_ == 0) inPayload_ = false;
    }
    return true;
}

// ---- InboundQueue ----

void InboundQueue::Release(std::uint64_t units) {
    buffered_ -= units;
    released_ += units;
}

std::uint64_t InboundQueue::TakeReleased() {
    std::uint64_t r = released_;
    released_ = 0;
    return r;
}

bool InboundQueue::OnMessage(std::uint32_t length) {
    // The message's own 16 units count against the window too, so a flood of empty messages is
    // bounded as well.
    if (buffered_ + kMessageUnits > kWindowUnits + allowance_) return false;
    messages_.emplace_back();
    Message& m = messages_.back();
    m.length = length;
    // Recycle cleared the spare buffer before keeping it, so the message starts empty but with
    // capacity already there.
    m.data.swap(spare_);
    buffered_ += kMessageUnits;
    // A read waiting for the next message may have offered its buffer; claiming it now lets the
    // first data go straight there.
    TryLanding();
    return true;
}

bool InboundQueue::Accepts(const Message& m, std::size_t size) const {
    // received never exceeds length, so the subtraction cannot wrap.
    return size <= m.length - m.received && buffered_ + size <= kWindowUnits + allowance_;
}

bool InboundQueue::OnData(const char* data, std::size_t size) {
    if (messages_.empty()) return false;
    Message& m = messages_.back();
    if (!Accepts(m, size)) return false;
    if (m.landing) {
        std::memmove(LandedAt(m, m.received), data, size);  // `data` may be a later part of the same buffer
    } else {
        // The whole message, as far as the window lets it come at once, without moving it.
        if (m.data.empty()) m.data.reserve(std::min<std::uint64_t>(m.length, kWindowUnits + allowance_));
        // The bytes read go before the buffer would grow: a message longer than
        // the window passes through a buffer of the window's size.
        if (m.head > 0 && m.data.size() + size > m.data.capacity()) {
            // For example, with a capacity of 1048576, 1000000 bytes held and 600000 of them read,
            // another 65536 would not fit; dropping the read ones leaves 400000 and avoids a
            // reallocation.
            m.data.erase(m.data.begin(), m.data.begin() + static_cast<std::ptrdiff_t>(m.head));
            m.head = 0;
        }
        m.data.insert(m.data.end(), data, data + size);
    }
    m.received += static_cast<std::uint32_t>(size);
    buffered_ += size;
    return true;
}

void InboundQueue::OfferLanding(char* buffer, std::uint32_t size) {
    offer_ = buffer;
    offerSize_ = size;
    TryLanding();
}

void InboundQueue::TryLanding() {
    // With a single message, the one being read is also the one being received, which LandingSpot
    // and Landed rely on.
    if (!offer_ || messages_.size() != 1) return;
    Message& m = messages_.front();
    if (m.landing || m.aborted || m.length == m.consumed || m.length - m.consumed > offerSize_) return;
    // What came of it and was not read yet moves into the buffer; the rest goes there as it comes.
    if (m.received > m.consumed) std::memcpy(offer_, m.data.data() + m.head, m.received - m.consumed);
    m.landing = offer_;
    // Positions in the buffer count from here. With length 3000, 1024 bytes read and 2048
    // received, 1024 bytes were moved to its start, and byte 2048 of the message belongs at offset
    // 1024.
    m.landedFrom = m.consumed;
    m.data.clear();
    m.head = 0;
    offer_ = nullptr;
}

void InboundQueue::WithdrawLanding() {
    offer_ = nullptr;
    if (messages_.empty()) return;
    Message& m = messages_.front();
    if (!m.landing) return;
    // Copies only the unread bytes, hence head restarts at 0. It must come before landing is
    // cleared, since LandedAt computes from it.
    m.data.assign(LandedAt(m, m.consumed), LandedAt(m, m.received));
    m.head = 0;
    m.landing = nullptr;
}

char* InboundQueue::LandingSpot() const {
    if (messages_.size() != 1) return nullptr;
    const Message& m = messages_.front();
    return m.landing ? LandedAt(m, m.received) : nullptr;
}

std::uint32_t InboundQueue::LandingRoom() const {
    if (messages_.size() != 1) return 0;
    const Message& m = messages_.front();
    return m.landing ? m.length - m.received : 0;
}

// Call only while LandingSpot() is not null, as the queue is not checked for being empty.
// LandingRoom() is bounded by the message alone, so the window is checked here.
bool InboundQueue::Landed(std::uint32_t size) {
    Message& m = messages_.front();
    if (!Accepts(m, size)) return false;
    m.received += size;
    buffered_ += size;
    return true;
}

bool InboundQueue::OnAbort() {
    // A message that came whole can no longer be given up, and an empty one is whole from the
    // start.
    if (messages_.empty() || messages_.back().received == messages_.back().length) return false;
    Message& m = messages_.back();
    if (m.consumed > 0) {
        // A reader holds its first part: drop the rest and tell the reader at its next read.
        Release(m.received - m.consumed);
        m.data.clear();
        m.head = 0;
        m.landing = nullptr;
        // The dropped bytes were released just above; making received equal consumed keeps
        // PopFront from releasing them again, leaving only the message's 16 units.
        m.received = m.consumed;
        m.aborted = true;
        return true;
    }
    // Nothing was read, so the message vanishes without any reader being told. An offered buffer
    // it had taken is not offered again to the next message.
    Release(kMessageUnits + m.received);
    Recycle(m.data);
    messages_.pop_back();
    return true;
}

void InboundQueue::Recycle(std::vector<char>& data) {
    constexpr std::size_t kKeptBuffer = kWindowUnits + kReceiveChunk;
    // Keeps the larger of the two buffers, up to 1114112 bytes, so that one huge message does not
    // pin its memory.
    if (data.capacity() > spare_.capacity() && data.capacity() <= kKeptBuffer) {
        data.clear();
        spare_.swap(data);
    }
}

bool InboundQueue::OnDisconnect() {
    Clear();
    return true;
}

void InboundQueue::Clear() {
    // Messages marked aborted go too, so their reader is no longer told.
    while (!messages_.empty()) {
        Message& m = messages_.front();
        Release(kMessageUnits + (m.received - m.consumed));
        messages_.pop_front();
    }
}

std::uint64_t InboundQueue::StillAwaited(std::uint32_t size) const {
    if (messages_.empty()) return 0;
    const Message& m = messages_.front();
    if (m.aborted) return 0;
    std::uint32_t remaining = m.length - m.consumed;
    std::uint32_t available = m.received - m.consumed;
    // A read that can hold the rest needs the message whole; a smaller one needs only its own
    // size. With 1 MiB received of 3 MiB and nothing read, a 2 MiB read still awaits 1 MiB.
    if (remaining <= size) return m.length - m.received;
    return size > available ? size - available : 0;
}

void InboundQueue::PopFront() {
    Message& m = messages_.front();
    // The message's own units are released only here, when it leaves the queue; Copy releases just
    // the bytes.
    Release(kMessageUnits + (m.received - m.consumed));
    Recycle(m.data);
    messages_.pop_front();
}

std::uint32_t InboundQueue::Copy(Message& m, char* out, std::uint32_t n) {
    std::uint32_t done = std::min(n, m.received - m.consumed);
    if (m.landing) {
        // Landed in the reader's buffer: already in place for the reader it was offered by.
        const char* from = LandedAt(m, m.consumed);
        // A first read into the very buffer that was offered finds `out` equal to `from` and
        // copies nothing; another target may overlap, hence memmove.
        if (done > 0 && out != from) std::memmove(out, from, done);
    } else {
        if (done > 0) std::memcpy(out, m.data.data() + m.head, done);
        m.head += done;
        if (m.head == m.data.size()) {
            // Clearing keeps the capacity, so a long message read as it comes refills the buffer
            // from its start.
            m.data.clear();
            m.head = 0;
        }
    }
    m.consumed += done;
    Release(done);
    return done;
}

InboundQueue::PeekResult InboundQueue::Peek(char* buffer, std::uint32_t size, bool messageMode, bool peerGone) const {
    PeekResult r;
    bool copying = true;  // byte mode: the bytes copied so far follow one another
    for (const Message& m : messages_) {
        if (m.aborted) continue;  // nothing of it is left to read
        const std::uint32_t unread = (peerGone ? m.received : m.length) - m.consumed;
        r.total += unread;
        // An empty message counts as readable too, since a message-mode read would return it with
        // 0 bytes.
        if (m.received > m.consumed || m.length == m.consumed) r.readable = true;
        if (!copying) continue;
        const std::uint32_t here = m.received - m.consumed;
        const std::uint32_t n = std::min(here, size - r.bytes);
        if (n > 0) {
            const char* from = m.landing ? LandedAt(m, m.consumed) : m.data.data() + m.head;
            std::memcpy(buffer + r.bytes, from, n);
            r.bytes += n;
        }
        if (messageMode) {
            // Later messages still add to the total, but nothing more is copied.
            r.leftThisMessage = unread - n;
            copying = false;
        } else {
            copying = here == m.length - m.consumed;  // the next message's bytes follow only a whole one
        }
    }
    return r;
}

InboundQueue::ReadStatus InboundQueue::Read(char* buffer, std::uint32_t size, bool messageMode, bool peerGone,
                                            std::uint32_t& bytes) {
    bytes = 0;
    if (!messages_.empty() && messages_.front().aborted) {
        // Popped before returning, so the abort is reported once and the next read starts on the
        // following message.
        PopFront();
        return ReadStatus::Aborted;
    }
    if (messageMode) {
        if (messages_.empty()) return ReadStatus::Empty;
        Message& m = messages_.front();
        std::uint32_t remaining = m.length - m.consumed;
        std::uint32_t available = m.received - m.consumed;
        if (remaining <= size) {
            // The rest would fit but has not all come: no partial result is given while the writer
            // is there. An empty message passes here and ends the read with 0 bytes.
            if (m.received == m.length) {
                bytes = Copy(m, buffer, remaining);
                PopFront();
                return ReadStatus::Done;
            }
        } else if (available >= size) {
            bytes = Copy(m, buffer, size);
            return ReadStatus::MoreData;
        }
        if (!peerGone) return ReadStatus::Wait;
        // The message will never be finished: hand over what came, then drop it.
        if (available > 0) {
            // MoreData, although no more will come, marks the message as incomplete; a later read
            // that finds nothing left of it pops it below.
            bytes = Copy(m, buffer, std::min(available, size));
            return ReadStatus::MoreData;
        }
        PopFront();
        return messages_.empty() ? ReadStatus::Empty : Read(buffer, size, messageMode, peerGone, bytes);
    }

    // Byte mode: across message boundaries, whatever is there.
    std::uint32_t done = 0;
    while (!messages_.empty()) {
        Message& m = messages_.front();
        if (m.aborted) {
            // Bytes already copied must be returned first; the marker stays at the front.
            if (done > 0) break;  // told at the next read
            PopFront();
            return ReadStatus::Aborted;
        }
        if (done < size) done += Copy(m, buffer + done, size - done);
        // Empty messages are dropped here without ending a byte-mode read. With "abc" queued
        // before 2 received bytes of a 5-byte message, a read of 10 returns 5 bytes and leaves the
        // second message waiting for 3.
        if (m.consumed == m.length) {
            PopFront();
            continue;
        }
        if (m.consumed < m.received) break;  // the buffer is full
        // Nothing more of this message yet.
        if (peerGone) {
            PopFront();
            continue;
        }
        break;
    }
    bytes = done;
    if (done > 0) return ReadStatus::Done;
    if (messages_.empty()) return ReadStatus::Empty;
    Message& m = messages_.front();
    // A read of size 0 copies nothing, so it succeeds when bytes are there and otherwise waits
    // like any other.
    if (size == 0 && m.consumed < m.received) return ReadStatus::Done;
    return ReadStatus::Wait;
}

}  // namespace pal::pipes
