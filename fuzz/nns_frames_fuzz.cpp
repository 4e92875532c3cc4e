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

// The NTLM mechanism library keeps an allocation of every handshake that it
// never frees (its caller's frame is the library's, which the leak check's
// suppression names). Since every input leaks so, libFuzzer's search for a
// leak after each input would scan the whole heap after every one of them:
// that search is off here (the first argument, which one given after it
// overrides), and the leak check at the end of the run still finds what the
// system itself loses.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> args;
    static char noLeakSearch[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, noLeakSearch);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
    return 0;
}

namespace {

// A host root with an account file, made once per run.
const bool g_hostRoot = [] {
    fuzz::PrivateHostRoot("nns-frames-fuzz");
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
