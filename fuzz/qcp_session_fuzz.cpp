// A whole command session over bytes of a peer: the Transport set with echo
// procedures behind it, every command logged and answered, until the bytes run
// out. Only the protocol's refusals may end it: the exceptions of the system and
// the length error of a negative frame length.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/make_shared.hpp>

#include "KorvoViDuzavivededSvc/CommandServer/Connections/qcp_session.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_test_dispatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto echo = boost::make_shared<qcp::test::EchoDispatcher>();
    static const auto transport = std::make_shared<qcp::CQcpCommandSet>(echo, false);
    auto device = boost::make_shared<qcp::test::ScriptedDevice>(std::string(reinterpret_cast<const char*>(data), size));
    qcp::server::CQcpSession session(qcp::WrapCommandSets({transport}, "0123456789ABCDEF0123456789ABCDEF01234567"),
                                     device);
    try {
        session.Run();
    } catch (const exc::exc_base_t& e) {
        if (std::string_view(e.what()).empty()) std::abort();
    } catch (const std::length_error&) {
    }
    return 0;
}
