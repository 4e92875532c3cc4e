#include "Basekit/win/wmi/wmi_connection_lost.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "Basekit/runtime/com_exc.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/win/wmi/wmi_test_util.h"

namespace {

using impl::wmi::IsConnectionLost;

TEST(WmiConnectionLost, TellsAGoneConnectionFromAFailedCall) {
    struct Case {
        std::uint32_t code;
        bool lost;
    };
    const Case cases[] = {
        {0x800706BAu, true},   // the server is unavailable (what the host's client gives once it went away)
        {0x800706BEu, true},   // the call failed in transport
        {0x800706BFu, true},   // ... and did not execute
        {0x80010108u, true},   // the object has disconnected from its clients
        {0x80010114u, true},   // the object does not exist any more
        {0x80010007u, true},   // the server died
        {0x80010012u, true},   // ... and the call did not execute
        {0x800401FDu, true},   // the object is not connected to its server
        {0x00000000u, false},  // success
        {0x00040004u, false},  // WBEM_S_TIMEDOUT: a time-out is not a lost connection
        {0x80041002u, false},  // WBEM_E_NOT_FOUND
        {0x80041015u, false},  // WBEM_E_TRANSPORT_FAILURE of the call
        {0x80041033u, false},  // WBEM_E_SHUTTING_DOWN
        {0x80010105u, false},  // the server threw: the connection is fine
        {0x800706BBu, false},  // the server is too busy: try later, not elsewhere
        {0x8007071Au, false},  // the call was cancelled
        {0x80004005u, false},  // E_FAIL
        {0x000006BAu, false},  // the bare Win32 code is no HRESULT
    };
    for (const Case& c : cases) EXPECT_EQ(IsConnectionLost(static_cast<HRESULT>(c.code)), c.lost) << std::hex << c.code;
}

// The client's failures carry the code through the context its callers add.
bool LostAfterContext(std::uint32_t code) {
    try {
        try {
            throw exc::com_exc_t(static_cast<std::int32_t>(code), "Failed to get object 'x'.");
        } catch (const std::exception& inner) {
            exc::rethrow_with_message("Failed to get wmi object by path: '%1'.", "x", inner);
        }
    } catch (const std::exception& outer) {
        return IsConnectionLost(outer);
    }
    return false;
}

TEST(WmiConnectionLost, AFailureIsLostWhenItsComCodeIs) {
    EXPECT_TRUE(LostAfterContext(0x80010108u));
    EXPECT_TRUE(LostAfterContext(0x800706BAu));
    EXPECT_FALSE(LostAfterContext(0x80041002u));
    // A text that only mentions the code is not the code.
    EXPECT_FALSE(IsConnectionLost(exc::runtime_exc_t("Error code: 0x800706BA")));
    EXPECT_FALSE(IsConnectionLost(std::runtime_error("0x800706BA")));
}

class WmiConnectionLostHostTest : public wmi_test::WmiTest {};

TEST_F(WmiConnectionLostHostTest, ACallOnAConnectionWhoseHostWentAwayIsLost) {
    auto wmi = Connect();
    Sim().Stop();
    const wmi_test::Failure f = wmi_test::Catch([&] { wmi->GetObject(u"Msvm_ComputerSystem"); });
    ASSERT_TRUE(f.com) << f.text;
    EXPECT_TRUE(IsConnectionLost(static_cast<HRESULT>(f.code))) << std::hex << f.code;
}

}  // namespace
