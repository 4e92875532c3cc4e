#include "Basekit/net/acks.h"

#include <atomic>
#include <cstdint>

#include <windows.h>

#include "Basekit/exc/numeric_cast.h"
#include "Basekit/exc/special_exc.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"

namespace io {
namespace {

std::atomic<std::int64_t> g_pauseMs{2000};

enum : std::int32_t { kPositive = -1, kNegative = -2, kAlreadyExists = -3, kNegativeWithCode = -4 };

}  // namespace

void SetNegativeAckPause(std::chrono::milliseconds pause) noexcept { g_pauseMs = pause.count(); }

std::chrono::milliseconds GetNegativeAckPause() noexcept { return std::chrono::milliseconds(g_pauseMs.load()); }

void SendPositiveAck(binary_stream_tt& stream) {
    try {
        stream.write_int32(kPositive);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to send positive acknowledge.", e);
    }
}

void SendNegativeAck(binary_stream_tt& stream, const std::string& text) {
    try {
        stream.write_int32(kNegative);
        stream.write_uint32(util::NumericCastToUInt32(text.size()));
        if (!text.empty()) stream.write_exact(text.data(), text.size());
        Sleep(static_cast<DWORD>(g_pauseMs.load()));
    } catch (const std::exception& e) {
        logging::default_section().error("Failed to send negative acknowledge.", e);
    }
}

void ReceiveAck(binary_stream_tt& stream) {
    std::int32_t code = 0;
    stream.read_int32(code);
    std::string text;
    switch (code) {
        case kPositive: return;
        case kNegative: stream.read_string(text); throw exc::CRemoteExc(text);
        case kAlreadyExists: stream.read_string(text); throw exc::CAlreadyExistsExc(text);
        case kNegativeWithCode: {
            std::int32_t error = 0;
            stream.read_int32(error);
            stream.read_string(text);
            throw exc::CRemoteExc(text, error);
        }
        default: throw exc::runtime_exc_t("Unknown acknowledge code: [%1].", code);
    }
}

}  // namespace io
