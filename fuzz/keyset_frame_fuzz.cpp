// Bytes of a peer read as key-set encrypted frames. The first byte picks the
// sizes the reader asks for; the rest is the wire. Only the system's refusals
// (a damaged frame, a wrong key) may come out.
#include <cstdint>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/net/crypter/traffic_crypter.h"
#include "fuzz/fuzz_support.h"

namespace {

// The wire, read in the sizes asked for until it runs out.
class WireDevice : public io::INonBlockingIoDev {
public:
    WireDevice(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::int64_t Read(void* buffer, std::uint64_t n) override {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - at_));
        std::copy(data_ + at_, data_ + at_ + take, static_cast<std::uint8_t*>(buffer));
        at_ += take;
        return static_cast<std::int64_t>(take);
    }
    std::int64_t Write(const void*, std::uint64_t n) override { return static_cast<std::int64_t>(n); }
    bool NonBlockingRead(void* buffer, std::uint64_t n, std::int64_t& done) override {
        done = Read(buffer, std::min<std::uint64_t>(n, 7));
        return done > 0;
    }
    bool NonBlockingWrite(const void*, std::uint64_t, std::int64_t&) override { return false; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

crypto::CKeySetPtr KeySet() {
    std::vector<std::uint8_t> blob(18, 0);
    for (std::uint8_t b : {32, 0, 0, 0, 16, 0, 0, 0}) blob.push_back(b);
    for (int i = 0; i < 48; ++i) blob.push_back(static_cast<std::uint8_t>(i));
    return boost::make_shared<crypto::CKeySet>(
        boost::make_shared<crypto::CKeySetId>(std::vector<std::uint8_t>(16, 7)), 0, "fuzz", 1,
        std::vector<crypto::CKeyPtr>{boost::make_shared<crypto::CKey>(crypto::enAESIVKey, blob)},
        std::vector<crypto::CKeySetRepairRecordPtr>{}, FILETIME{});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const auto keySet = KeySet();
    const std::uint8_t mode = data[0];
    WireDevice wire(data + 1, size - 1);
    alglib::crypter::CTrafficCrypterImpl crypter(wire, keySet, false);
    const std::uint64_t request = mode & 0x80 ? 0 : (mode & 0x3f) * 37 + 1;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(std::max<std::uint64_t>(request, 1)));
    fuzz::Expecting([&] {
        for (int i = 0; i < 64; ++i) {
            std::int64_t done = 0;
            const bool nonBlocking = mode & 0x40;
            const std::int64_t got = nonBlocking ? (crypter.NonBlockingRead(out.data(), request, done), done)
                                                 : crypter.Read(out.data(), request);
            if (got <= 0 && request != 0) break;
            if (got < 0 || static_cast<std::uint64_t>(got) > request) __builtin_trap();
        }
    });
    return 0;
}
