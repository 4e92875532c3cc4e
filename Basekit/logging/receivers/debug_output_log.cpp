#include "Basekit/logging/receivers/debug_output_log.h"

#include <windows.h>

#include "Basekit/logging/receivers/reg_values.h"
#include "Basekit/runtime/unicode.h"

namespace logging::receiver {

namespace {

constexpr std::uint16_t kDefaultPort = 37183;
const char16_t* const kSettingsKey = u"SOFTWARE\\Korvo\\Korvo NFS";

}  // namespace

COutputDebugStringLog::COutputDebugStringLog() {
    destination_.sin_family = AF_INET;
    destination_.sin_port = htons(kDefaultPort);
    destination_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

COutputDebugStringLog::~COutputDebugStringLog() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
}

void COutputDebugStringLog::write(const std::string& entry) {
    OutputDebugStringA(entry.c_str());
    if (socket_ == INVALID_SOCKET) {
        socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (socket_ == INVALID_SOCKET) return;
        read_ext_log_settings();
    }
    if (copyEnabled_) {
        sendto(socket_, entry.data(), static_cast<int>(entry.size()), 0,
               reinterpret_cast<const sockaddr*>(&destination_), sizeof destination_);
    }
}

void COutputDebugStringLog::read_ext_log_settings() noexcept {
    try {
        const detail::scoped_hkey_t key(detail::open_hklm_quietly(kSettingsKey, KEY_WOW64_32KEY));
        if (!key.get()) return;
        DWORD enabled = 0;
        copyEnabled_ = detail::read_dword_value(key.get(), u"ExtLogEnabled", enabled) && enabled != 0;
        if (copyEnabled_) {
            std::u16string host;
            if (detail::read_string_value(key.get(), u"ExtLogHost", host)) {
                const std::string narrow = util::WideToUtf8NoThrow(host);
                destination_.sin_addr.s_addr = inet_addr(narrow.c_str());
            }
            DWORD port = 0;
            if (detail::read_dword_value(key.get(), u"ExtLogPort", port))
                destination_.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFF));
        }
    } catch (...) {
    }
}

}  // namespace logging::receiver
