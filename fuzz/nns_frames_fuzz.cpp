// NegotiateStream frames from any bytes: handshake frames through the framer
// and the accepting handshake (whose tokens reach the platform's SSPI, which
// refuses what is no token), and data frames through the stream's reader.
// Every input ends in the system's own error with a text or in a clean end.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/net/sspi/negotiate.h"
#include "Pal/hostroot/hostroot.h"
#include "fuzz/fuzz_support.h"

// The NTLM mechanism library keeps allocations it never frees; its frames
// are found only by the slow unwinder.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=40"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }

namespace {

// A host root with an account file, made once per run.
const bool g_hostRoot = [] {
    char dir[] = "/tmp/korvo-nns-frames-fuzz-XXXXXX";
    if (::mkdtemp(dir)) ::setenv("KORVO_HOST_ROOT", dir, 1);
    std::filesystem::create_directories(pal::hostroot::Security());
    std::ofstream(pal::hostroot::NtlmUsers()) << "KORVO:alice:secret\n";
    return true;
}();

// Reads the input's bytes; takes every write.
class InputDevice : public io::io_dev_t {
public:
    InputDevice(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t Read(void* buffer, std::size_t n) override {
        n = std::min(n, size_ - at_);
        std::memcpy(buffer, data_ + at_, n);
        at_ += n;
        return n;
    }
    std::size_t Write(const void*, std::size_t n) override { return n; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Expecting([&] {
        cs::StreamFramer framer(boost::make_shared<InputDevice>(data, size));
        for (int i = 0; i < 8; ++i) {
            auto payload = framer.ReadFrame();
            if (static_cast<std::size_t>(framer.ReadHeader().PayloadSize) != payload->Size()) std::abort();
        }
    });
    fuzz::Expecting([&] {
        cs::NegoState state(boost::make_shared<InputDevice>(data, size));
        state.BeginAuthentication(u"Negotiate", cs::NetworkCredential::Create(u"", u"", u""), nullptr);
        state.RunHandshake();
    });
    fuzz::Expecting([&] {
        cs::NegotiateStream stream(boost::make_shared<InputDevice>(data, size));
        std::uint8_t buffer[64];
        stream.Read(buffer, sizeof buffer);
    });
    return 0;
}
