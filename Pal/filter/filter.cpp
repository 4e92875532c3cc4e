#include "Pal/filter/fltuser.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "HostSim/fctport/port_wire.h"
#include "HostSim/protocol/messages.h"
#include "HostSim/protocol/sockets.h"
#include "Pal/base/winerror.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/services/service_control.h"
#include "Pal/services/winsvc.h"

namespace {

// The ports of the host's mini-filter drivers and the driver services that own them.
struct PortOwner {
    std::u16string_view port;
    std::u16string_view service;
    const char* socketName;
};
constexpr PortOwner kPorts[] = {{u"\\KorvoFctPort", u"KorvoFCT", "KorvoFctPort"}};

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
        if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
        if (x != y) return false;
    }
    return true;
}

class PortObject : public pal::KernelObject {
public:
    explicit PortObject(int fd) : fd_(fd) {}
    ~PortObject() override { ::close(fd_); }

    // One exchange at a time on the connection. A successful reply goes straight into `out`, which has
    // room for `capacity` bytes; `returned` is its length.
    HRESULT Exchange(std::string_view message, void* out, DWORD capacity, DWORD& returned) {
        std::lock_guard<std::mutex> lock(mu_);
        if (broken_) return HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
        std::int32_t hr = 0;
        std::size_t size = 0;
        if (!hostsim::wire::WriteFrame(fd_, hostsim::fct::wire::EncodePortRequest(capacity, message)) ||
            !hostsim::fct::wire::ReadReply(fd_, hr, static_cast<char*>(out), capacity, size)) {
            broken_ = true;
            return HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
        }
        if (size > capacity) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        if (FAILED(hr)) return hr;
        returned = static_cast<DWORD>(size);
        return hr;
    }

private:
    std::mutex mu_;
    int fd_;
    bool broken_ = false;
};

std::size_t Length(LPCWSTR text) {
    std::size_t n = 0;
    while (text[n]) ++n;
    return n;
}

}  // namespace

HRESULT FilterConnectCommunicationPort(LPCWSTR lpPortName, DWORD, LPCVOID, WORD, LPSECURITY_ATTRIBUTES, HANDLE* hPort) {
    if (!hPort) return E_INVALIDARG;
    *hPort = nullptr;
    if (!lpPortName) return E_INVALIDARG;
    const std::u16string_view name(lpPortName, Length(lpPortName));
    for (const auto& owner : kPorts) {
        if (!EqualNoCase(owner.port, name)) continue;
        if (pal::services::PeekRunState(std::u16string(owner.service)) != SERVICE_RUNNING)
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        int fd = hostsim::wire::ConnectSocket(pal::hostroot::FilterPort(owner.socketName));
        if (fd < 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        *hPort = pal::InsertHandle(std::make_shared<PortObject>(fd));
        return S_OK;
    }
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

HRESULT FilterSendMessage(HANDLE hPort, LPVOID lpInBuffer, DWORD dwInBufferSize, LPVOID lpOutBuffer,
                          DWORD dwOutBufferSize, LPDWORD lpBytesReturned) {
    auto port = pal::ReferenceHandleAs<PortObject>(hPort);
    if (!port) return E_HANDLE;
    if ((!lpInBuffer && dwInBufferSize) || (!lpOutBuffer && dwOutBufferSize)) return E_INVALIDARG;
    if (lpBytesReturned) *lpBytesReturned = 0;
    const std::string_view message(static_cast<const char*>(lpInBuffer), lpInBuffer ? dwInBufferSize : 0);
    DWORD returned = 0;
    HRESULT hr = port->Exchange(message, lpOutBuffer, dwOutBufferSize, returned);
    if (FAILED(hr)) return hr;
    if (lpBytesReturned) *lpBytesReturned = returned;
    return hr;
}

HRESULT FilterGetDosName(LPCWSTR lpVolumeName, LPWSTR lpDosName, DWORD dwDosNameBufferSize) {
    if (!lpVolumeName || !lpDosName) return E_INVALIDARG;
    std::string request;
    for (std::size_t i = 0, n = Length(lpVolumeName); i < n; ++i) {
        request.push_back(static_cast<char>(lpVolumeName[i] & 0xFF));
        request.push_back(static_cast<char>(lpVolumeName[i] >> 8));
    }
    int fd = hostsim::wire::ConnectSocket(pal::hostroot::FilterManager());
    if (fd < 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    std::string payload;
    std::int32_t hr = 0;
    std::string_view bytes;
    const bool ok = hostsim::wire::WriteFrame(fd, request) && hostsim::wire::ReadFrame(fd, payload) &&
                    hostsim::fct::wire::DecodeReply(payload, hr, bytes) && bytes.size() % 2 == 0;
    ::close(fd);
    if (!ok) return HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
    if (FAILED(hr)) return hr;
    const std::size_t units = bytes.size() / 2;
    if (units + 1 > dwDosNameBufferSize) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    for (std::size_t i = 0; i < units; ++i)
        lpDosName[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                             (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    lpDosName[units] = 0;
    return S_OK;
}
