#pragma once
// The accepting side of an SSPI authentication and the NegotiateStream
// protocol over it: the security context that exchanges tokens and protects
// messages, the handshake frames and their state, and the data stream whose
// frames carry protected application bytes, presented as a byte device.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/io/devices/io_dev.h"
#include "Basekit/net/sspi/sspi_interface.h"
#include "Basekit/runtime/exc_base.h"

namespace cs {

// The security context of one authenticated connection (accepting side).
class _NTAuthentication {
public:
    // "Security package '<name>' not supported." for a package that is not installed.
    _NTAuthentication(const std::u16string& package, const NetworkCredentialPtr& credential, std::uint32_t flags,
                      const SecurityBufferPtr& channelBinding);

    // One step: the outgoing token; the status in *status (never thrown).
    ByteArrayPtr ExchangeToken(const ByteArrayPtr& incoming, std::int32_t* status);
    std::u16string GetPackageName();
    bool IsNtlm();
    // "Fatal logic error: ..." before the exchange completed.
    SecSizesPtr GetSizes();
    // 4-byte little-endian length, then token, data and padding.
    ByteArrayPtr Encrypt(const ByteArrayPtr& plain, std::int32_t sequence);
    ByteArrayPtr Decrypt(const ByteArrayPtr& payload, std::int32_t sequence);
    ByteArrayPtr DecryptNtlm(const ByteArrayPtr& payload, std::int32_t sequence);

    bool IsCompleted() const { return completed_; }
    bool IsValid() const { return context_ && !context_->IsEmpty(); }
    std::uint32_t GrantedFlags() const { return granted_; }
    bool IsConfidential() const { return (granted_ & ASC_RET_CONFIDENTIALITY) != 0; }
    const SecurityContextPtr& Context() const { return context_; }

private:
    CredentialHandlePtr credential_;
    SecurityContextPtr context_;
    std::uint32_t maxToken_ = 0;
    std::uint32_t requested_ = 0;
    std::uint32_t granted_ = 0;
    bool completed_ = false;
    std::u16string negotiatedPackage_;
    SecSizesPtr sizes_;
    std::u16string package_;
    SecurityBufferPtr channelBinding_;
};
using NTAuthenticationPtr = boost::shared_ptr<_NTAuthentication>;

struct FrameHeader {
    std::int32_t MessageId = 0x16;
    std::int32_t MajorV = 1;
    std::int32_t MinorV = 0;
    std::int32_t PayloadSize = -1;
};

// Handshake frames: id, major, minor, big-endian 16-bit payload size, payload.
class StreamFramer {
public:
    explicit StreamFramer(boost::shared_ptr<io::io_dev_t> inner);
    ByteArrayPtr ReadFrame();
    void WriteFrame(const ByteArrayPtr& payload);

    FrameHeader& WriteHeader() { return writeHeader_; }
    const FrameHeader& ReadHeader() const { return readHeader_; }

private:
    boost::shared_ptr<io::io_dev_t> inner_;
    FrameHeader writeHeader_;
    FrameHeader readHeader_;
    FrameHeader readVerifier_{-1, -1, -1, -1};
};

class NegoState {
public:
    explicit NegoState(boost::shared_ptr<io::io_dev_t> inner);

    void BeginAuthentication(const std::u16string& package, const NetworkCredentialPtr& credential,
                             const SecurityBufferPtr& channelBinding);
    void RunHandshake();

    bool IsAuthenticated() const;
    bool IsEncrypted() const;
    bool IsSigned() const;
    const NTAuthenticationPtr& Context() const { return context_; }
    const boost::shared_ptr<exc::exc_base_t>& RecordedError() const { return error_; }
    std::int32_t& WriteSequence() { return writeSequence_; }
    std::int32_t& ReadSequence() { return readSequence_; }

private:
    bool HandshakeComplete() const;
    std::int32_t ProtectionLevel() const;
    void ContinueHandshake();
    void HandleReceivedToken(const ByteArrayPtr& payload);
    void SendToken(ByteArrayPtr token);
    ByteArrayPtr ProduceToken(const ByteArrayPtr& incoming, boost::shared_ptr<exc::exc_base_t>* error);
    [[noreturn]] void SendErrorAndThrow(const ByteArrayPtr& payload, const exc::exc_base_t& error);

    boost::shared_ptr<io::io_dev_t> inner_;
    bool retryAllowed_ = false;
    std::int32_t requiredProtection_ = 2;
    std::int32_t writeSequence_ = 0;
    std::int32_t readSequence_ = 0;
    boost::shared_ptr<exc::exc_base_t> error_;
    boost::shared_ptr<StreamFramer> framer_;
    NTAuthenticationPtr context_;
    bool peerDone_ = false;
};

// The largest data frame read; the peers write far less.
constexpr std::int32_t kMaxDataFrame = 1024 * 1024;
// The most plain bytes of one frame written.
constexpr std::size_t kMaxWriteChunk = 0x8000;

class NegotiateStream {
public:
    explicit NegotiateStream(boost::shared_ptr<io::io_dev_t> inner);
    void Write(const void* bytes, std::size_t count);
    void Read(void* buffer, std::size_t count);
    // Closes the device below (when it offers close), from any thread: a read
    // or write waiting on it fails; the security context is left alone.
    void Close();
    NegoState& State() { return *state_; }

private:
    boost::shared_ptr<io::io_dev_t> inner_;
    boost::shared_ptr<NegoState> state_;
    std::u16string package_ = u"Negotiate";
    ByteArrayPtr readBuffer_;
    std::size_t readOffset_ = 0;
};
using NegotiateStreamPtr = boost::shared_ptr<NegotiateStream>;

}  // namespace cs

namespace win::io::net {

// A negotiate stream as a byte device.
class CNegotiateStream : public ::io::io_dev_t, public ::io::closeable_dev_t {
public:
    explicit CNegotiateStream(cs::NegotiateStreamPtr stream);
    std::size_t Read(void* buffer, std::size_t n) override;
    std::size_t Write(const void* data, std::size_t n) override;
    // Closes the stream's device, so that a session waiting for its peer ends.
    void close() override { stream_->Close(); }
    // The stream, with the security context of its client.
    const cs::NegotiateStreamPtr& Stream() const noexcept { return stream_; }

private:
    cs::NegotiateStreamPtr stream_;
};

// Authenticates the client of the device as server with the "Negotiate"
// package (the process's own logon when no account is given) and returns the
// protected device; the stream must be authenticated, encrypted and signed.
boost::shared_ptr<::io::io_dev_t> CreateNegotiateServerStream(const boost::shared_ptr<::io::io_dev_t>& device);
boost::shared_ptr<::io::io_dev_t> CreateNegotiateServerStream(const boost::shared_ptr<::io::io_dev_t>& device,
                                                              const std::string& userName, const std::string& password,
                                                              const std::string& domain);

}  // namespace win::io::net
