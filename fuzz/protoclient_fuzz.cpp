// The answers of a server as the protocol client reads them: the
// acknowledgements and the shared-memory answer of the preamble and the tag
// (first byte odd), or the results of "Handshake", "DoRpc", "FinishSession"
// and the VM list of the output document (first byte even). Only refusals of
// the system's family may end a run, and the length error of a negative frame
// length.
#include <cstdint>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "fuzz/bytes_dev.h"
#include "fuzz/fuzz_support.h"
#include "tools/protoclient/protoclient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto device = boost::make_shared<fuzz::BytesDev>(data + 1, size - 1);
    try {
        fuzz::Expecting([&] {
            if (data[0] & 1) {
                io::buffered_bin_stream_tt stream(device);
                tools::protoclient::RunPreamble(stream, tools::protoclient::connection_id_t{});
                tools::protoclient::SendCertificateTag(stream, "0123456789ABCDEF0123456789ABCDEF01234567");
            } else {
                tools::protoclient::CQcpClientSession session(device);
                session.Handshake();
                const std::string output = session.DoRpc("HviListVms", "<InputArguments/>");
                tools::protoclient::ParseVmList(output);
                session.FinishSession();
            }
        });
    } catch (const std::length_error&) {
    }
    return 0;
}
