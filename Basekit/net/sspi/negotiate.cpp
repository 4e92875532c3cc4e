/*
 * Authenticates a connecting client through SSPI as the accepting side, then carries application
 * bytes in protected frames over the same device. The handshake reads a frame, gives its token to
 * the security context and sends back the resulting token until the context is complete. The data
 * stream then encrypts and decrypts through that context, and takes its sequence counters and
 * recorded error from the handshake state. Authentication must be begun before the handshake runs,
 * and data moves only after it succeeds. A device wrapper at the end hides all this behind plain
 * reads and writes.
 */
#include "Basekit/net/sspi/negotiate.h"

#include <algorithm>
#include <cstring>

#include <boost/make_shared.hpp>

#include "Basekit/io/devices/close_device.h"
#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/runtime/win_sys_exc.h"
#include "Basekit/win/osver/os_version.h"

namespace cs {
namespace {

// The three ids a handshake frame may carry; HandleReceivedToken refuses any other. The sending
// side starts with this one and switches to kDone or kError for its last frame.
constexpr std::int32_t kInProgress = 0x16;
constexpr std::int32_t kDone = 0x14;
constexpr std::int32_t kError = 0x15;
// Used twice for one refusal: as the status in the error frame sent to the peer and as the code of
// the exception thrown locally.
constexpr std::uint32_t kTrustFailure = 1790;
// For messages that are signed but not encrypted under NTLM: the data is covered by the signature,
// and SSPI must leave the bytes as they are.
constexpr std::int32_t kDataReadOnly = static_cast<std::int32_t>(SECBUFFER_DATA | SECBUFFER_READONLY);

// Reads exactly `n` bytes; a device that ends before gives "Connection was closed.".
void ReadExactly(io::io_dev_t& device, void* buffer, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (n > 0) {
        // A device may return fewer bytes than asked for, so the loop goes on from where the last
        // read stopped.
        const std::size_t got = device.Read(out, n);
        if (got == 0) throw exc::runtime_exc_t("Connection was closed.");
        out += got;
        n -= got;
    }
}

// Reads exactly `n` bytes into room that grows with what arrived: the first
// piece is at most 64 KiB, every later one at most doubles what is there, so
// a length announced and not sent costs little.
std::vector<std::uint8_t> ReadGrowing(io::io_dev_t& device, std::size_t n) {
    constexpr std::size_t kFirstPiece = 64 * 1024;
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < n) {
        // For n = 200000 the pieces are 65536, 65536 and 68928: the second is as large as what is
        // there, the third is only what remains.
        const std::size_t have = bytes.size(), piece = std::min(n - have, std::max(kFirstPiece, have));
        bytes.resize(have + piece);
        ReadExactly(device, bytes.data() + have, piece);
    }
    return bytes;
}

void WriteAll(io::io_dev_t& device, const void* data, std::size_t n) {
    const auto* in = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const std::size_t put = device.Write(in, n);
        // Without this check a device that accepts nothing would keep the loop running forever,
        // since n would not shrink.
        if (put == 0) throw exc::runtime_exc_t("Connection was closed.");
        in += put;
        n -= put;
    }
}

// The 8-byte error payload: four zero bytes, then the status big-endian.
ByteArrayPtr ErrorPayload(std::uint32_t status) {
    auto payload = boost::make_shared<ByteArray>(8);
    // Status 0x8009030C gives the bytes 00 00 00 00 80 09 03 0C. HandleReceivedToken reads the
    // same layout back from the peer.
    for (int i = 0; i < 4; ++i) (*payload)[4 + i] = static_cast<std::uint8_t>(status >> (24 - 8 * i));
    return payload;
}

ByteArrayPtr Bytes(const std::uint8_t* data, std::size_t n) {
    auto array = boost::make_shared<ByteArray>(static_cast<std::int32_t>(n));
    // With n = 0 the source may be a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) std::memcpy(array->Data(), data, n);
    return array;
}

}  // namespace

// ---- the security context ----

_NTAuthentication::_NTAuthentication(const std::u16string& package, const NetworkCredentialPtr& credential,
                                     std::uint32_t flags, const SecurityBufferPtr& channelBinding)
    : context_(SecurityContext::Create()), requested_(flags), package_(package), channelBinding_(channelBinding) {
    const SSPIInterfacePtr& sspi = AuthSspi();
    // Looked up before any credential is acquired, so an unknown package fails first. The size
    // found here is the room ExchangeToken gives to an outgoing token.
    maxToken_ = FindSecurityPackage(sspi, package)->maxToken;
    if (!credential || credential->IsDefault()) {
        // The process's own logon is acquired for inbound use only, while an explicit account
        // below is acquired for both directions.
        credential_ = sspi->AcquireDefaultCredentialsHandle(package, SECPKG_CRED_INBOUND);
    } else if (win::GetOsVersionCode() >= 0x60100) {
        // The version code decides how the account is handed to SSPI: from this value on as an
        // encoded SspiAuthData, below it as an AuthIdentity built from domain, user name and
        // password text.
        auto identity = boost::make_shared<SspiAuthData>();
        identity->Encode(*credential);
        credential_ = sspi->AcquireCredentialsHandle(package, SECPKG_CRED_BOTH, identity);
    } else {
        auto identity = AuthIdentity::Create(credential->domain, credential->userName, credential->password->GetText());
        credential_ = sspi->AcquireCredentialsHandle(package, SECPKG_CRED_BOTH, identity);
    }
}

// Feeds one token from the peer to AcceptSecurityContext and returns the answer. A negative status
// is a failure, 0 means the context is complete, and a positive one such as SEC_I_CONTINUE_NEEDED
// means another token from the peer is expected. The caller must look at the status, because a
// failure also returns an array, an empty one.
ByteArrayPtr _NTAuthentication::ExchangeToken(const ByteArrayPtr& incoming, std::int32_t* status) {
    if (!status) throw exc::runtime_exc_t("Incorrect parameter <statusCode: {null}>");
    *status = 0;
    std::vector<SecurityBufferPtr> inputs;
    // Both inputs are optional; when both are present the peer's token comes before the channel
    // binding.
    if (incoming) inputs.push_back(boost::make_shared<SecurityBuffer>(incoming));
    if (channelBinding_) inputs.push_back(channelBinding_);
    auto input = boost::make_shared<SecurityBufferDescriptor>(inputs);
    auto token = boost::make_shared<SecurityBuffer>(static_cast<std::int32_t>(maxToken_), SECBUFFER_TOKEN);
    auto output = boost::make_shared<SecurityBufferDescriptor>(token);
    const SSPIInterfacePtr& sspi = AuthSspi();
    *status = sspi->AcceptSecurityContext(credential_, context_, input, requested_, SECURITY_NETWORK_DREP, output,
                                          &granted_);
    // Must come before the token is used: SSPI reports in the native descriptor how much of the
    // maxToken_ bytes it filled.
    output->SyncFromNative();
    if (*status == SEC_I_COMPLETE_NEEDED) {
        *status = sspi->CompleteAuthToken(context_, output);
        // Once CompleteAuthToken has run there is nothing left to send, so the token is emptied
        // and its status replaces the earlier one.
        token->size = 0;
    }
    if (*status < 0) {
        // A failed context is dropped for a new one, and completed_ is set here as well.
        // IsCompleted alone therefore does not mean success; HandshakeComplete asks for IsValid
        // too.
        context_ = SecurityContext::Create();
        completed_ = true;
        return boost::make_shared<ByteArray>(0);
    }
    if (*status == 0) completed_ = true;
    return token->ToByteArray();
}

// Asks the context which package the negotiation settled on. A failing query gives an empty name
// instead of an exception, and IsNtlm then answers false.
std::u16string _NTAuthentication::GetPackageName() {
    if (!negotiatedPackage_.empty()) return negotiatedPackage_;
    if (!IsValid()) return negotiatedPackage_;
    try {
        auto info = AuthSspi()->QueryNegotiationInfo(context_);
        std::u16string name = info->native.PackageInfo && info->native.PackageInfo->Name
                                  ? std::u16string(info->native.PackageInfo->Name)
                                  : std::u16string();
        // Kept only after completion, because the name can still change while tokens are being
        // exchanged; until then each call queries again.
        if (completed_) negotiatedPackage_ = name;
        return name;
    } catch (const std::exception&) {
        return {};
    }
}

bool _NTAuthentication::IsNtlm() { return GetPackageName() == u"NTLM"; }

// Queried once and cached, since Encrypt needs the trailer and block sizes for each message. The
// sizes exist only for a completed context, hence the check.
SecSizesPtr _NTAuthentication::GetSizes() {
    if (sizes_) return sizes_;
    if (!completed_ || !IsValid())
        throw exc::runtime_exc_t(
            "Fatal logic error: Failed to get security sizes. The context is not completed or invalid.");
    sizes_ = AuthSspi()->QuerySizes(context_);
    return sizes_;
}

// Lays out three buffers for SSPI, token, data and padding, then joins them behind a length
// prefix. The data is copied first because encryption works in place and the caller's array must
// stay unchanged.
ByteArrayPtr _NTAuthentication::Encrypt(const ByteArrayPtr& plain, std::int32_t sequence) {
    const auto sizes = GetSizes();
    const bool confidential = IsConfidential();
    const std::int32_t dataType = confidential ? SECBUFFER_DATA : (IsNtlm() ? kDataReadOnly : SECBUFFER_DATA);
    auto token = boost::make_shared<SecurityBuffer>(static_cast<std::int32_t>(sizes->securityTrailer), SECBUFFER_TOKEN);
    auto data = boost::make_shared<SecurityBuffer>(static_cast<std::int32_t>(plain->Size()), dataType);
    if (plain->Size()) std::memcpy(data->owned.data(), plain->Data(), plain->Size());
    auto padding = boost::make_shared<SecurityBuffer>(static_cast<std::int32_t>(sizes->blockSize), SECBUFFER_PADDING);
    auto descriptor = boost::make_shared<SecurityBufferDescriptor>(
        std::vector<SecurityBufferPtr>{token, data, padding});
    if (confidential)
        AuthSspi()->EncryptMessage(context_, descriptor, static_cast<std::uint32_t>(sequence));
    else
        AuthSspi()->MakeSignature(context_, descriptor, 0);
    descriptor->SyncFromNative();
    // Taken after the call and the sync: token and padding were given their largest sizes, and
    // SSPI may have used less. Adding up the reserved sizes would put stray bytes in the frame.
    const std::size_t length = static_cast<std::size_t>(token->size + data->size + padding->size);
    auto message = boost::make_shared<ByteArray>(static_cast<std::int32_t>(4 + length));
    std::uint8_t* out = message->Data();
    // A length of 300 (0x12C) is written as 2C 01 00 00. The prefix does not count its own four
    // bytes.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
    std::size_t at = 4;
    // With a 16-byte token, 5 data bytes and no padding, the token goes to offset 4 and the data
    // to offset 20 of a 25-byte message.
    for (const auto& part : {token, data, padding}) {
        if (part->size > 0) std::memcpy(out + at, part->owned.data(), static_cast<std::size_t>(part->size));
        at += static_cast<std::size_t>(std::max(part->size, 0));
    }
    return message;
}

// Expects the frame without its length prefix, which NegotiateStream::Read has already taken off.
// Packages other than NTLM get the whole payload as one stream buffer and find the token in it
// themselves.
ByteArrayPtr _NTAuthentication::Decrypt(const ByteArrayPtr& payload, std::int32_t sequence) {
    if (IsNtlm()) return DecryptNtlm(payload, sequence);
    auto stream = boost::make_shared<SecurityBuffer>(payload);
    stream->type = SECBUFFER_STREAM;
    // Starts with no room of its own: SSPI points it at the plain bytes inside the stream buffer,
    // so that buffer must live until the result is copied out.
    auto data = boost::make_shared<SecurityBuffer>(0, SECBUFFER_DATA);
    auto descriptor = boost::make_shared<SecurityBufferDescriptor>(std::vector<SecurityBufferPtr>{stream, data});
    if (IsConfidential())
        AuthSspi()->DecryptMessage(context_, descriptor, static_cast<std::uint32_t>(sequence));
    else
        AuthSspi()->VerifySignature(context_, descriptor, static_cast<std::uint32_t>(sequence));
    descriptor->SyncFromNative();
    if (data->type != SECBUFFER_DATA)
        throw exc::runtime_exc_t("_NTAuthentication::Decrypt(): Internal error. Incorrect data buffer type.");
    return data->ToByteArray();
}

// NTLM needs token and data in separate buffers, so the payload is cut after its first 16 bytes:
// 21 bytes become a 16-byte signature and 5 bytes of data. A payload with nothing after the
// signature is refused.
ByteArrayPtr _NTAuthentication::DecryptNtlm(const ByteArrayPtr& payload, std::int32_t sequence) {
    constexpr std::size_t kSignature = 16;
    if (payload->Size() < kSignature)
        throw exc::runtime_exc_t("Failed decrypt SSPI NTLM message. Incoreect size of payload.");
    if (payload->Size() == kSignature)
        throw exc::runtime_exc_t("ByteArray::DataWithOffset(): Fatal logic error: Index out of a range");
    const bool confidential = IsConfidential();
    auto token = boost::make_shared<SecurityBuffer>(Bytes(payload->Data(), kSignature));
    // Uses the same buffer types as Encrypt: read-only data when the message is only signed,
    // writable data when it is decrypted in place.
    auto data = boost::make_shared<SecurityBuffer>(static_cast<std::int32_t>(payload->Size() - kSignature),
                                                   confidential ? SECBUFFER_DATA : kDataReadOnly);
    std::memcpy(data->owned.data(), payload->Data() + kSignature, payload->Size() - kSignature);
    auto descriptor = boost::make_shared<SecurityBufferDescriptor>(std::vector<SecurityBufferPtr>{token, data});
    if (confidential)
        AuthSspi()->DecryptMessage(context_, descriptor, static_cast<std::uint32_t>(sequence));
    else
        AuthSspi()->VerifySignature(context_, descriptor, static_cast<std::uint32_t>(sequence));
    descriptor->SyncFromNative();
    return data->ToByteArray();
}

// ---- handshake frames ----

StreamFramer::StreamFramer(boost::shared_ptr<io::io_dev_t> inner) : inner_(std::move(inner)) {
    if (!inner_) throw exc::runtime_exc_t("Incorrect parameter <innerStream: {null}>");
}

// Returns only the payload; the header stays in readHeader_ until the next frame, and
// HandleReceivedToken takes the message id from there.
ByteArrayPtr StreamFramer::ReadFrame() {
    std::uint8_t header[5];
    ReadExactly(*inner_, header, sizeof header);
    // Size bytes 01 2C give 1 * 256 + 44 = 300. Two bytes reach 65535 at most, so the size is
    // never negative and the allocation below stays small.
    readHeader_ = {header[0], header[1], header[2], header[3] * 256 + header[4]};
    // The verifier holds -1 everywhere: every identifier and version passes
    // here, and the handshake judges the identifier.
    auto payload = boost::make_shared<ByteArray>(readHeader_.PayloadSize);
    if (payload->Size()) ReadExactly(*inner_, payload->Data(), payload->Size());
    return payload;
}

// The message id is whatever the caller last set through WriteHeader, and it stays in force for
// later frames; only the size is filled in here.
void StreamFramer::WriteFrame(const ByteArrayPtr& payload) {
    if (!payload) throw exc::runtime_exc_t("Incorrect parameter <message: {null}>");
    // The header has 16 bits for the size; a longer payload would be cut to its low bits and the
    // peer would lose the frame boundary.
    if (payload->Size() > 0xFFFF)
        throw exc::runtime_exc_t("Failed to set payload size for frame header. Incorrect value '" +
                                 std::to_string(payload->Size()) + "'.");
    writeHeader_.PayloadSize = static_cast<std::int32_t>(payload->Size());
    const std::uint8_t header[5] = {
        static_cast<std::uint8_t>(writeHeader_.MessageId), static_cast<std::uint8_t>(writeHeader_.MajorV),
        static_cast<std::uint8_t>(writeHeader_.MinorV), static_cast<std::uint8_t>(writeHeader_.PayloadSize >> 8),
        static_cast<std::uint8_t>(writeHeader_.PayloadSize)};
    WriteAll(*inner_, header, sizeof header);
    if (payload->Size()) WriteAll(*inner_, payload->Data(), payload->Size());
}

// ---- the handshake ----

NegoState::NegoState(boost::shared_ptr<io::io_dev_t> inner) : inner_(std::move(inner)) {
    if (!inner_) throw exc::runtime_exc_t("Incorrect parameter <innerStream: {null}>");
}

// Both tests are needed, as ExchangeToken marks a context completed after a failure too.
bool NegoState::HandshakeComplete() const { return context_ && context_->IsCompleted() && context_->IsValid(); }

bool NegoState::IsAuthenticated() const { return HandshakeComplete() && !error_ && peerDone_; }

bool NegoState::IsEncrypted() const { return IsAuthenticated() && context_->IsConfidential(); }

bool NegoState::IsSigned() const {
    // Encryption counts as signing here, so a context granted only confidentiality also passes.
    return IsAuthenticated() && (context_->GrantedFlags() & (ASC_RET_INTEGRITY | ASC_RET_CONFIDENTIALITY)) != 0;
}

// Ranks what was granted so that it can be compared with requiredProtection_. BeginAuthentication
// requires 2, so a context that can only sign is turned down in SendToken.
std::int32_t NegoState::ProtectionLevel() const {
    const std::uint32_t granted = context_->GrantedFlags();
    if (granted & ASC_RET_CONFIDENTIALITY) return 2;
    if (granted & ASC_RET_INTEGRITY) return 1;
    return 0;
}

void NegoState::BeginAuthentication(const std::u16string& package, const NetworkCredentialPtr& credential,
                                    const SecurityBufferPtr& channelBinding) {
    // An earlier error is final unless it was reported to the peer in an error frame; only
    // SendErrorAndThrow allows another attempt.
    if (error_ && !retryAllowed_) error_->rethrow();
    if (context_ && context_->IsValid()) throw exc::runtime_exc_t("Failed to authenticate twice.");
    if (!credential) throw exc::runtime_exc_t("Incorrect parameter <credential: {null}>");
    // From here the state of an earlier attempt is cleared. Both sequence counters return to 0
    // because they belong to one context and must match the peer's count.
    error_.reset();
    peerDone_ = false;
    framer_ = boost::make_shared<StreamFramer>(inner_);
    framer_->WriteHeader().MessageId = kInProgress;
    requiredProtection_ = 2;
    writeSequence_ = 0;
    readSequence_ = 0;
    retryAllowed_ = false;
    std::uint32_t flags = ASC_REQ_REPLAY_DETECT | ASC_REQ_SEQUENCE_DETECT | ASC_REQ_CONFIDENTIALITY |
                          ASC_REQ_CONNECTION | ASC_REQ_IDENTIFY;
    if (!credential->IsDefault()) flags |= ASC_REQ_MUTUAL_AUTH;
    context_ = boost::make_shared<_NTAuthentication>(package, credential, flags, channelBinding);
}

// Keeps a copy of the first failure, so that a later handshake, read or write throws it again
// instead of going on with a half-finished context.
void NegoState::RunHandshake() {
    if (error_) error_->rethrow();
    try {
        ContinueHandshake();
    } catch (const exc::exc_base_t& e) {
        if (!error_) error_ = e.clone();
        throw;
    }
}

// The client speaks first, so each round starts with a read. SendToken sets peerDone_ when this
// side completes, so the loop ends after the final frame is sent without waiting for one more from
// the client. BeginAuthentication must have created the framer.
void NegoState::ContinueHandshake() {
    while (!(HandshakeComplete() && peerDone_)) HandleReceivedToken(framer_->ReadFrame());
}

void NegoState::HandleReceivedToken(const ByteArrayPtr& payload) {
    if (!payload) throw exc::runtime_exc_t("Incorrect parameter <message: {null}>");
    const std::int32_t id = framer_->ReadHeader().MessageId;
    if (id == kError) {
        if (payload->Size() < 8)
            throw exc::runtime_exc_t("Failed to complete SSPI authentication. Incorrect error message data.");
        std::uint64_t value = 0;
        // Joins the eight bytes big-endian; the cast below keeps the low 32 bits, so 00 00 00 00
        // 80 09 03 0C is thrown as status 0x8009030C.
        for (int i = 0; i < 8; ++i) value = value << 8 | (*payload)[i];
        throw exc::win_sys_exc_t("Failed to complete SSPI authentication. Failed to logon.",
                                 static_cast<std::uint32_t>(value));
    }
    // A done frame may still carry a last token, so its payload goes on to SendToken like that of
    // any in-progress frame.
    if (id == kDone)
        peerDone_ = true;
    else if (id != kInProgress)
        throw exc::runtime_exc_t("Failed to complete SSPI authentication. Unexpected message id received.");
    SendToken(payload);
}

void NegoState::SendToken(ByteArrayPtr token) {
    boost::shared_ptr<exc::exc_base_t> error;
    // An empty token skips the exchange. If the context is still incomplete then, the check
    // further down ends the handshake, as there is nothing to answer with.
    if (!token || token->Size() != 0) token = ProduceToken(token, &error);
    if (error) SendErrorAndThrow(token, *error);
    if (HandshakeComplete()) {
        // Checked before the done frame goes out, so a peer whose context is too weak gets an
        // error frame and never sees success.
        if (ProtectionLevel() < requiredProtection_)
            SendErrorAndThrow(ErrorPayload(kTrustFailure),
                              exc::win_sys_exc_t("Protection level too low.", kTrustFailure));
        // The done frame is sent even when no token is left, with an empty payload, because the
        // peer learns of the completion from the id.
        framer_->WriteHeader().MessageId = kDone;
        peerDone_ = true;
        if (!token) token = boost::make_shared<ByteArray>(0);
        framer_->WriteFrame(token);
        return;
    }
    if (!token || token->Size() == 0)
        throw exc::runtime_exc_t("SSPI internal error. Message is empty but handshake isn't complete.");
    framer_->WriteFrame(token);
}

// Turns a failure status into an exception object instead of throwing it, so that SendToken can
// first send the returned 8-byte payload to the peer.
ByteArrayPtr NegoState::ProduceToken(const ByteArrayPtr& incoming, boost::shared_ptr<exc::exc_base_t>* error) {
    if (!error) throw exc::runtime_exc_t("Incorrect parameter <outException: {null}>");
    error->reset();
    std::int32_t status = 0;
    ByteArrayPtr token = context_->ExchangeToken(incoming, &status);
    if (status < 0) {
        *error = exc::win_sys_exc_t("Negotiate protocol error.", static_cast<std::uint32_t>(status)).clone();
        token = ErrorPayload(static_cast<std::uint32_t>(status));
    }
    return token;
}

// The frame is written before the throw, so the peer learns why the handshake ended. If that write
// fails, its own exception leaves from here and retryAllowed_ stays false.
void NegoState::SendErrorAndThrow(const ByteArrayPtr& payload, const exc::exc_base_t& error) {
    framer_->WriteHeader().MessageId = kError;
    framer_->WriteFrame(payload);
    retryAllowed_ = true;
    error.rethrow();
    __builtin_unreachable();
}

// ---- the data stream ----

NegotiateStream::NegotiateStream(boost::shared_ptr<io::io_dev_t> inner)
    : inner_(inner), state_(boost::make_shared<NegoState>(inner)), readBuffer_(boost::make_shared<ByteArray>(0)) {}

// Splits the data into frames of at most kMaxWriteChunk plain bytes: 70000 bytes go out as 32768,
// 32768 and 4464. It returns once all is written, or throws, possibly after some frames have gone
// out.
void NegotiateStream::Write(const void* bytes, std::size_t count) {
    if (!bytes) throw exc::runtime_exc_t("Incorrect parameter <buffer: {null}>");
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t done = 0; done < count;) {
        const std::size_t chunk = std::min(kMaxWriteChunk, count - done);
        auto plain = Bytes(in + done, chunk);
        if (state_->RecordedError()) state_->RecordedError()->rethrow();
        if (!state_->IsAuthenticated()) throw exc::runtime_exc_t("Failed to authenticate");
        // Counted up before use, so the first message has number 1. Skipping or repeating a number
        // would break the order both ends keep.
        auto message = state_->Context()->Encrypt(plain, ++state_->WriteSequence());
        WriteAll(*inner_, message->Data(), message->Size());
        done += chunk;
    }
}

// Returns only when count bytes are delivered, and fetches as many frames as that takes. What a
// frame holds beyond the request stays in readBuffer_ for the next call.
void NegotiateStream::Read(void* buffer, std::size_t count) {
    if (!buffer) throw exc::runtime_exc_t("Incorrect parameter <buffer: {null}>");
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (count > 0) {
        // Tested again on each round, so a frame that decrypts to nothing just leads to reading
        // the next one.
        if (readOffset_ >= readBuffer_->Size()) {
            std::uint8_t prefix[4];
            ReadExactly(*inner_, prefix, sizeof prefix);
            const std::int32_t length = static_cast<std::int32_t>(
                std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 | std::uint32_t{prefix[2]} << 16 |
                std::uint32_t{prefix[3]} << 24);
            // Checked before anything is allocated: a length could ask for 2 GiB.
            if (length < 0 || length > kMaxDataFrame)
                throw exc::runtime_exc_t("Invalid negotiate stream frame length: [%1].", std::to_string(length));
            auto payload = boost::make_shared<ByteArray>(ReadGrowing(*inner_, static_cast<std::size_t>(length)));
            if (state_->RecordedError()) state_->RecordedError()->rethrow();
            if (!state_->IsAuthenticated()) throw exc::runtime_exc_t("Failed to authenticate");
            readBuffer_ = state_->Context()->Decrypt(payload, ++state_->ReadSequence());
            // Reset only after Decrypt has returned; if it throws, the old, used-up buffer and its
            // offset stay consistent.
            readOffset_ = 0;
        }
        // With a 100-byte frame, a read of 60 leaves 40; a following read of 50 takes those 40 and
        // then 10 from the next frame.
        const std::size_t n = std::min(count, readBuffer_->Size() - readOffset_);
        if (n) std::memcpy(out, readBuffer_->Data() + readOffset_, n);
        readOffset_ += n;
        out += n;
        count -= n;
    }
}

void NegotiateStream::Close() {
    // Works on a copy of the pointer and leaves inner_ set, since another thread may be inside
    // Read or Write using it.
    boost::shared_ptr<io::io_dev_t> inner = inner_;
    io::CloseDevice(inner);
}

}  // namespace cs

namespace win::io::net {

CNegotiateStream::CNegotiateStream(cs::NegotiateStreamPtr stream) : stream_(std::move(stream)) {
    if (!stream_) throw exc::runtime_exc_t("Incorrect parameter <socket: {null}>");
}

// The stream fills the whole buffer or throws, so the count returned is the one asked for. Asking
// for more than the peer will send therefore waits instead of giving a short read.
std::size_t CNegotiateStream::Read(void* buffer, std::size_t n) {
    stream_->Read(buffer, n);
    return n;
}

std::size_t CNegotiateStream::Write(const void* data, std::size_t n) {
    stream_->Write(data, n);
    return n;
}

boost::shared_ptr<::io::io_dev_t> CreateNegotiateServerStream(const boost::shared_ptr<::io::io_dev_t>& device) {
    return CreateNegotiateServerStream(device, "", "", "");
}

// Runs the whole handshake before returning, so the call blocks on the client's frames. Any
// failure throws, and no stream is handed out.
boost::shared_ptr<::io::io_dev_t> CreateNegotiateServerStream(const boost::shared_ptr<::io::io_dev_t>& device,
                                                              const std::string& userName, const std::string& password,
                                                              const std::string& domain) {
    if (!device) throw exc::runtime_exc_t("Invalid device pointer");
    auto stream = boost::make_shared<cs::NegotiateStream>(device);
    auto credential = cs::NetworkCredential::Create(util::Utf8ToWide(userName), util::Utf8ToWide(password),
                                                    util::Utf8ToWide(domain));
    cs::NegoState& state = stream->State();
    state.BeginAuthentication(u"Negotiate", credential, nullptr);
    state.RunHandshake();
    // IsEncrypted and IsSigned already include this test; asking it first lets the message name
    // the actual cause.
    if (!state.IsAuthenticated()) throw exc::runtime_exc_t("Invalid stream state: no authentication flag");
    if (!state.IsEncrypted()) throw exc::runtime_exc_t("Invalid stream state: no encryption flag");
    if (!state.IsSigned()) throw exc::runtime_exc_t("Invalid stream state: no signature flag");
    // The wrapper shares ownership of the stream, which in turn holds the device, so the caller
    // needs to keep only the result.
    return boost::make_shared<CNegotiateStream>(stream);
}

}  // namespace win::io::net
