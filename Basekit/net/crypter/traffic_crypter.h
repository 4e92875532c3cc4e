#pragma once
// The key-set traffic crypter: AES-256-CBC frames with a key set both peers hold.
//
//   offset 0  4 bytes  L, the ciphertext length, int32 little-endian
//          4  L bytes  the plain bytes encrypted with PKCS #5 padding, each
//                      frame from the key set's IV again
//
// A frame is read in chunks (the first as large as the caller's request
// rounded up to 16 bytes, or 4096 for a request of 0, then 4096 each), so a
// peer's length field never makes the reader hold more than that.
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "Basekit/crypto/keyset/cipher_context.h"
#include "Basekit/net/socket_ip.h"

namespace alglib::crypter {

class CTrafficCrypterImpl : public io::ITrafficCrypter {
public:
    // `device` carries the frames and must outlive the crypter. With
    // `forceAgentTls` every transfer is refused.
    CTrafficCrypterImpl(io::INonBlockingIoDev& device, const crypto::CKeySetPtr& keySet);
    CTrafficCrypterImpl(io::INonBlockingIoDev& device, const crypto::CKeySetPtr& keySet, bool forceAgentTls);

    // Plain bytes delivered; fewer than asked when the device delivered nothing.
    std::int64_t Read(void* buffer, std::uint64_t n) override;
    std::int64_t Write(const void* data, std::uint64_t n) override;
    // True only when all n bytes were delivered; a frame read in part goes on with the next call.
    bool NonBlockingRead(void* buffer, std::uint64_t n, std::int64_t& done) override;
    // Not offered: exc::CNotImplExc.
    bool NonBlockingWrite(const void* data, std::uint64_t n, std::int64_t& done) override;
    io::byte_array_ptr Encrypt(const void* data, std::uint64_t n) override;

private:
    enum EState : std::int32_t { kHeader = 0, kMiddle = 1, kLast = 2, kDeliver = 3 };

    std::uint64_t ReadFrames(std::uint8_t* buffer, std::uint64_t n, bool blocking);
    // Fills the buffer from the device: false when the read must stop.
    bool Receive(bool blocking, bool& full);
    void CheckAllowed() const;
    void NextChunk(std::uint64_t size);

    std::int32_t state_ = kHeader;
    io::byte_array_ptr buffer_;
    std::uint64_t done_ = 0;
    std::uint64_t remaining_ = 0;
    io::INonBlockingIoDev& device_;
    boost::shared_ptr<crypto::ICipherContext> cipher_;
    crypto::IStreamCipherContext* stream_ = nullptr;
    bool forceAgentTls_;
};

// Lets sockets make key-set crypters (api::CSocketIP::EnableEncryption).
void InstallKeySetCrypter();

}  // namespace alglib::crypter
