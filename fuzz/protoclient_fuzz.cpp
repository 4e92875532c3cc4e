// The answers of a server as the protocol client reads them: the
// acknowledgements and the shared-memory answer of the preamble and the tag
// (first byte odd), or the results of "Handshake", "DoRpc", "FinishSession"
// and the VM list of the output document (first byte even). Only refusals of
// the system's family may end a run, the server's own errors (whose text may
// be empty), and the length error of a negative frame length.
#include <cstdint>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "Basekit/exc/special_exc.h"
#include "fuzz/bytes_dev.h"
#include "fuzz/fuzz_support.h"
#include "tools/protoclient/protoclient.h"

namespace {

void Answers(std::uint8_t choice, const io::io_dev_ptr& device) {
    if (choice & 1) {
        io::buffered_bin_stream_tt stream(device);
        tools::protoclient::RunPreamble(stream, tools::protoclient::connection_id_t{});
        tools::protoclient::SendCertificateTag(stream, "0123456789ABCDEF0123456789ABCDEF01234567");
        return;
    }
    tools::protoclient::CQcpClientSession session(device);
    session.Handshake();
    const std::string output = session.DoRpc("HviListVms", "<InputArguments/>");
    tools::protoclient::ParseVmList(output);
    session.FinishSession();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto device = boost::make_shared<fuzz::BytesDev>(data + 1, size - 1);
    try {
        fuzz::Expecting([&] {
            try {
                Answers(data[0], device);
            } catch (const exc::CRemoteExc&) {
            } catch (const exc::CAlreadyExistsExc&) {
            }
        });
    } catch (const std::length_error&) {
    }
    return 0;
}
