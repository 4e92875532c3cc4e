// Bytes of a peer read as one command exchange after another, under every
// feature set a session can have; each command read is logged and answered
// into a sink. Only the protocol's refusals may come out: the exceptions of the
// system and the length error of a negative frame length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <boost/make_shared.hpp>

#include "Basekit/io/devices/mem_dev.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_command.h"

namespace {

using qcp::CQcpFeatureSet;
using qcp::EFeature;

class SinkDevice : public io::io_dev_t {
public:
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void*, std::size_t n) override { return n; }
};

const CQcpFeatureSet kSets[] = {
    {},
    {EFeature::Escape95U3A},
    {EFeature::Escape95U4},
    {EFeature::Escape95U3A, EFeature::BinaryTransferSupport12A},
    {EFeature::Escape95U4, EFeature::BinaryTransferSupport12A},
    {EFeature::Escape95U3A, EFeature::Escape95U4, EFeature::BinaryTransferSupport12A},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const CQcpFeatureSet& features : kSets) {
        auto bytes = boost::make_shared<io::byte_array_t>(size);
        if (size) std::memcpy(bytes->data(), data, size);
        qcp::utility::CQcpToBinaryAdapterStream in(boost::make_shared<io::mem_dev_t>(bytes));
        qcp::utility::CQcpToBinaryAdapterStream out(boost::make_shared<SinkDevice>());
        try {
            for (;;) {
                const auto command = qcp::ReadCommand(features, in);
                (void)command->ToLogString();
                const auto result = qcp::CQCPCommandResult::FromArgs(command->GetArgs());
                (void)result->ToLogString();
                try {
                    result->Write(features, out);
                } catch (const exc::exc_base_t& e) {
                    if (std::string_view(e.what()).empty()) std::abort();
                }
            }
        } catch (const exc::exc_base_t& e) {
            if (std::string_view(e.what()).empty()) std::abort();
        } catch (const std::length_error&) {
        }
    }
    return 0;
}
