/*
 * Turns requests and replies into length-prefixed frames and reads them back. Encoding builds the
 * body first and puts its length in front. Decoding starts from a body whose length is already
 * taken off, so a receiver runs FrameLength on the first four bytes, reads that many more and
 * hands them to the matching decoder. The decoders take the fields in the order the encoders wrote
 * them and accept a body only if nothing is left over.
 */
#include "Pal/sspi/acceptwire.h"

namespace pal::sspi::wire {
namespace {

// Low byte first: 0x0102 in 4 bytes becomes 02 01 00 00. `bytes` may be at most 8, the width of
// the value.
void Put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void PutBytes(std::string& out, const std::string& bytes) {
    Put(out, bytes.size(), 4);
    out += bytes;
}

std::string Framed(std::string body) {
    std::string frame;
    Put(frame, body.size(), 4);
    return frame + body;
}

// Consumes a view of the body from the front, so the body must outlive it. A failed Bytes may
// already have consumed the length, so callers stop at the first failure.
class Reader {
public:
    explicit Reader(std::string_view body) : rest_(body) {}
    bool Number(std::uint64_t& value, int bytes) {
        if (rest_.size() < static_cast<std::size_t>(bytes)) return false;
        value = 0;
        // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over
        // the higher bits.
        for (int i = 0; i < bytes; ++i)
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(rest_[i])) << (8 * i);
        rest_.remove_prefix(bytes);
        return true;
    }
    bool Number32(std::uint32_t& value) {
        std::uint64_t v = 0;
        if (!Number(v, 4)) return false;
        value = static_cast<std::uint32_t>(v);
        return true;
    }
    bool Bytes(std::string& out) {
        std::uint64_t n = 0;
        if (!Number(n, 4) || n > rest_.size()) return false;
        out.assign(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return true;
    }
    bool Done() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

}  // namespace

std::string EncodeRequest(const Request& request) {
    std::string body;
    Put(body, static_cast<std::uint8_t>(request.kind), 1);
    Put(body, request.handshake, 8);
    if (request.kind == Kind::Step) {
        Put(body, request.bareNtlm ? 1 : 0, 1);
        PutBytes(body, request.userFile);
        PutBytes(body, request.token);
    }
    return Framed(std::move(body));
}

std::string EncodeReply(const Reply& reply) {
    std::string body;
    Put(body, reply.handshake, 8);
    Put(body, reply.major, 4);
    Put(body, reply.flags, 4);
    PutBytes(body, reply.token);
    PutBytes(body, reply.clientName);
    PutBytes(body, reply.exported);
    return Framed(std::move(body));
}

std::optional<Request> DecodeRequest(std::string_view body) {
    Reader in(body);
    Request request;
    std::uint64_t kind = 0, bare = 0;
    if (!in.Number(kind, 1) || !in.Number(request.handshake, 8)) return std::nullopt;
    // Compared as numbers, so a byte that names no kind is refused before it could become a Kind.
    if (kind == static_cast<std::uint8_t>(Kind::End)) {
        request.kind = Kind::End;
    } else if (kind == static_cast<std::uint8_t>(Kind::Step)) {
        if (!in.Number(bare, 1) || bare > 1 || !in.Bytes(request.userFile) || !in.Bytes(request.token))
            return std::nullopt;
        request.bareNtlm = bare == 1;
    } else {
        return std::nullopt;
    }
    if (!in.Done()) return std::nullopt;
    return request;
}

std::optional<Reply> DecodeReply(std::string_view body) {
    Reader in(body);
    Reply reply;
    // The chain runs left to right and stops at the first failure, so this order of reads is the
    // order on the wire.
    if (!in.Number(reply.handshake, 8) || !in.Number32(reply.major) || !in.Number32(reply.flags) ||
        !in.Bytes(reply.token) || !in.Bytes(reply.clientName) || !in.Bytes(reply.exported) || !in.Done())
        return std::nullopt;
    return reply;
}

std::optional<std::uint32_t> FrameLength(const unsigned char (&head)[4]) {
    const std::uint32_t n = static_cast<std::uint32_t>(head[0]) | static_cast<std::uint32_t>(head[1]) << 8 |
                            static_cast<std::uint32_t>(head[2]) << 16 | static_cast<std::uint32_t>(head[3]) << 24;
    if (n > kMaxFrame) return std::nullopt;
    return n;
}

}  // namespace pal::sspi::wire
