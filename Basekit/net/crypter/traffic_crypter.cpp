#include "Basekit/net/crypter/traffic_crypter.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <boost/make_shared.hpp>

#include "Basekit/config/options.h"
#include "Basekit/crypto/win/win_cipher_context.h"
#include "Basekit/exc/numeric_cast.h"
#include "Basekit/exc/special_exc.h"
#include "Basekit/runtime/exceptions.h"

namespace alglib::crypter {
namespace {

constexpr std::uint64_t kChunk = 4096;

io::byte_array_ptr NewArray(std::size_t n) { return boost::make_shared<cnt::array_t<std::uint8_t>>(n); }

}  // namespace

CTrafficCrypterImpl::CTrafficCrypterImpl(io::INonBlockingIoDev& device, const crypto::CKeySetPtr& keySet)
    : CTrafficCrypterImpl(device, keySet, config::GetOptions().ForceAgentTLS != 0) {}

CTrafficCrypterImpl::CTrafficCrypterImpl(io::INonBlockingIoDev& device, const crypto::CKeySetPtr& keySet,
                                         bool forceAgentTls)
    : buffer_(NewArray(4)), device_(device), forceAgentTls_(forceAgentTls) {
    auto context = boost::make_shared<crypto::win::CWinCipherContext>(keySet);
    stream_ = context.get();
    cipher_ = context;
}

void CTrafficCrypterImpl::CheckAllowed() const {
    if (forceAgentTls_)
        throw exc::runtime_exc_t(
            "Using KeySet encryption is prohibited. This might happen if ForceAgentTLS option is on.");
}

io::byte_array_ptr CTrafficCrypterImpl::Encrypt(const void* data, std::uint64_t n) {
    CheckAllowed();
    const std::int32_t count = util::NumericCastToInt32(n);
    const std::int64_t m = cipher_->GetOutputSize(count);
    if (m > INT_MAX)
        throw exc::runtime_exc_t("CTrafficCrypterImpl::Write: encrypted buffer size is out of range ('%1').", m);
    auto frame = NewArray(static_cast<std::size_t>(m) + 4);
    const auto length = static_cast<std::uint32_t>(m);
    for (int i = 0; i < 4; ++i) (*frame)[i] = static_cast<std::uint8_t>(length >> (8 * i));
    cipher_->Encrypt(static_cast<const std::uint8_t*>(data), count, frame->data() + 4);
    return frame;
}

std::int64_t CTrafficCrypterImpl::Write(const void* data, std::uint64_t n) {
    const auto frame = Encrypt(data, n);
    if (device_.Write(frame->data(), frame->size()) != static_cast<std::int64_t>(frame->size()))
        throw exc::runtime_exc_t("CTrafficCrypterImpl::Write failed.");
    return static_cast<std::int64_t>(n);
}

std::int64_t CTrafficCrypterImpl::Read(void* buffer, std::uint64_t n) {
    return static_cast<std::int64_t>(ReadFrames(static_cast<std::uint8_t*>(buffer), n, true));
}

bool CTrafficCrypterImpl::NonBlockingRead(void* buffer, std::uint64_t n, std::int64_t& done) {
    const std::uint64_t delivered = ReadFrames(static_cast<std::uint8_t*>(buffer), n, false);
    done = static_cast<std::int64_t>(delivered);
    return delivered == n;
}

bool CTrafficCrypterImpl::NonBlockingWrite(const void*, std::uint64_t, std::int64_t&) {
    throw exc::CNotImplExc(
        "bool __cdecl alglib::crypter::CTrafficCrypterImpl::NonBlockingWrite(const char *,unsigned __int64,__int64 "
        "&)");
}

bool CTrafficCrypterImpl::Receive(bool blocking, bool& full) {
    full = done_ >= buffer_->size();
    if (full) return true;
    std::int64_t got = 0;
    bool complete = true;
    const std::uint64_t want = buffer_->size() - done_;
    if (blocking)
        got = device_.Read(buffer_->data() + done_, want);
    else
        complete = device_.NonBlockingRead(buffer_->data() + done_, want, got);
    if (got < 1) return false;
    done_ += static_cast<std::uint64_t>(got);
    full = done_ >= buffer_->size();
    return blocking || complete;
}

void CTrafficCrypterImpl::NextChunk(std::uint64_t size) {
    buffer_ = NewArray(static_cast<std::size_t>(size));
    done_ = 0;
}

std::uint64_t CTrafficCrypterImpl::ReadFrames(std::uint8_t* out, std::uint64_t n, bool blocking) {
    CheckAllowed();
    std::uint64_t delivered = 0;
    for (;;) {
        if (state_ == kHeader || state_ == kMiddle || state_ == kLast) {
            bool full = false;
            if (!Receive(blocking, full)) return delivered;
            if (!full) continue;
            if (state_ == kHeader) {
                std::uint32_t length = 0;
                for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>((*buffer_)[i]) << (8 * i);
                stream_->StartDecryption();
                const std::uint64_t w = n == 0 ? kChunk : (n + 15) / 16 * 16;
                if (length > w) {
                    remaining_ = length - w;
                    state_ = kMiddle;
                    NextChunk(w);
                } else {
                    remaining_ = 0;
                    state_ = kLast;
                    NextChunk(length);
                }
                continue;
            }
            const bool last = state_ == kLast;
            auto plain = NewArray(buffer_->size() + 16);
            const auto size = util::NumericCastToInt32(buffer_->size());
            const std::int32_t got = last ? stream_->DecryptFinal(buffer_->data(), size, plain->data())
                                          : stream_->DecryptUpdate(buffer_->data(), size, plain->data());
            plain->resize(static_cast<std::size_t>(got));
            buffer_ = plain;
            done_ = 0;
            state_ = kDeliver;
            continue;
        }
        // Delivering plain bytes.
        const std::uint64_t count = std::min<std::uint64_t>(n - delivered, buffer_->size() - done_);
        if (count) std::memcpy(out + delivered, buffer_->data() + done_, static_cast<std::size_t>(count));
        delivered += count;
        done_ += count;
        if (done_ >= buffer_->size()) {
            if (remaining_ == 0) {
                NextChunk(4);
                state_ = kHeader;
            } else if (remaining_ <= kChunk) {
                NextChunk(remaining_);
                remaining_ = 0;
                state_ = kLast;
            } else {
                NextChunk(kChunk);
                remaining_ -= kChunk;
                state_ = kMiddle;
            }
        }
        if (delivered >= n) return delivered;
    }
}

void InstallKeySetCrypter() {
    api::STrafficCrypterFactory parts;
    parts.keySet = [](io::INonBlockingIoDev& device, const crypto::CKeySetPtr& keySet) -> io::traffic_crypter_ptr {
        return boost::make_shared<CTrafficCrypterImpl>(device, keySet);
    };
    api::InstallTrafficCrypters(parts);
}

}  // namespace alglib::crypter
