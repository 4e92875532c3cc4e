#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_port.h"

#include <fltuser.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "Basekit/synch/win_handle.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_reply.h"

namespace {

constexpr char16_t kPortName[] = u"\\KorvoFctPort";
constexpr HRESULT kNotSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
constexpr HRESULT kNoMemory = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);

struct SessionState {
    std::uint32_t id = FCT_NO_SESSION;
    win::win_handle_t handles[3];
};

struct PortState {
    std::shared_mutex lock;  // the port lock
    win::win_handle_t port;
    std::u16string portName;
    win::win_handle_t sessionPort;
    win::win_handle_t sessionEvent;
    SessionState session;
};

PortState& State() {
    static PortState* state = new PortState;  // lives until process exit
    return *state;
}

void ResetSession(SessionState& s) {
    for (auto& h : s.handles) h.close();
    s.id = FCT_NO_SESSION;
}

// Under the port lock (either kind).
HRESULT SendLocked(HANDLE port, std::uint32_t code, const void* payload, std::size_t payloadSize,
                   std::vector<std::uint8_t>& reply) {
    if (payloadSize > 0xFFFFFFFFu - 4 || reply.size() > 0xFFFFFFFFu) return E_INVALIDARG;
    std::vector<std::uint8_t> message;
    try {
        message.resize(payloadSize + 4);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    for (int i = 0; i < 4; ++i) message[i] = static_cast<std::uint8_t>((code >> (8 * i)) & 0xFF);
    if (payloadSize) std::memcpy(message.data() + 4, payload, payloadSize);
    // A reply is cut to the bytes returned, and what lies beyond them reads as zero
    // (fct::ReplyReader): the buffer is cleared only when the call fails, the one case
    // where its earlier content would still show.
    DWORD returned = 0;
    HRESULT hr = FilterSendMessage(port, message.data(), static_cast<DWORD>(message.size()),
                                   reply.empty() ? nullptr : reply.data(), static_cast<DWORD>(reply.size()), &returned);
    if (FAILED(hr)) {
        std::fill(reply.begin(), reply.end(), 0);
        return hr;
    }
    reply.resize(std::min<std::size_t>(returned, reply.size()));
    return S_OK;
}

void DisconnectLocked(PortState& s) { s.port.close(); }

// A message operation: runs `body` with the main port under the shared port lock, or answers E_HANDLE.
template <class F>
HRESULT WithPort(F&& body) {
    PortState& s = State();
    std::shared_lock<std::shared_mutex> lock(s.lock);
    if (!s.port.is_valid()) return E_HANDLE;
    return body(s.port.get());
}

HRESULT Send(HANDLE port, std::uint32_t code, const std::vector<std::uint8_t>& payload,
             std::vector<std::uint8_t>& reply) {
    return SendLocked(port, code, payload.data(), payload.size(), reply);
}

HRESULT Version(HANDLE port, std::uint16_t words[4]) {
    std::vector<std::uint8_t> payload, reply(8);
    fct::PutU32(payload, 0);
    if (HRESULT hr = Send(port, FCT_MSG_GET_INFO, payload, reply); FAILED(hr)) return hr;
    return fct::ReadVersion(reply, words);
}

HRESULT AddReply(HANDLE port, std::uint32_t code, const std::vector<std::uint8_t>& payload, FctAddResult* result) {
    std::vector<std::uint8_t> reply(24);
    if (HRESULT hr = Send(port, code, payload, reply); FAILED(hr)) return hr;
    return fct::ReadAddResult(reply, result);
}

}  // namespace

HRESULT FctConnect() {
    PortState& s = State();
    std::unique_lock<std::shared_mutex> lock(s.lock);
    if (s.port.is_valid()) return S_OK;
    s.portName = kPortName;
    HANDLE port = nullptr;
    HRESULT hr = FilterConnectCommunicationPort(s.portName.c_str(), 0, nullptr, 0, nullptr, &port);
    if (FAILED(hr)) return hr;
    s.port.attach(port);
    if (!s.port.is_valid()) return E_HANDLE;
    std::uint16_t words[4];
    hr = Version(s.port.get(), words);
    if (FAILED(hr)) {
        DisconnectLocked(s);
        return hr;
    }
    if (words[2] != 6) {
        DisconnectLocked(s);
        return kNotSupported;
    }
    return S_OK;
}

void FctDisconnect() {
    PortState& s = State();
    std::unique_lock<std::shared_mutex> lock(s.lock);
    DisconnectLocked(s);
}

bool FctIsConnected() {
    PortState& s = State();
    std::shared_lock<std::shared_mutex> lock(s.lock);
    return s.port.is_valid();
}

HRESULT FctOpenSessionPort() {
    PortState& s = State();
    std::unique_lock<std::shared_mutex> lock(s.lock);
    ResetSession(s.session);
    s.sessionPort.close();
    s.sessionEvent.close();
    s.sessionEvent.attach(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    if (!s.sessionEvent.is_valid()) return HRESULT_FROM_WIN32(GetLastError());
    if (s.portName.empty()) s.portName = kPortName;
    HANDLE port = nullptr;
    HRESULT hr = FilterConnectCommunicationPort(s.portName.c_str(), 0, nullptr, 0, nullptr, &port);
    if (FAILED(hr)) {
        s.sessionEvent.close();
        return hr;
    }
    s.sessionPort.attach(port);
    return hr;
}

HRESULT FctEndSession(std::uint32_t sessionId) {
    PortState& s = State();
    std::unique_lock<std::shared_mutex> lock(s.lock);
    if (!s.sessionPort.is_valid()) return E_HANDLE;
    if (sessionId != s.session.id) return kNotSupported;
    std::vector<std::uint8_t> payload, none;
    fct::PutU32(payload, sessionId);
    HRESULT hr = SendLocked(s.sessionPort.get(), FCT_MSG_END_SESSION, payload.data(), payload.size(), none);
    if (SUCCEEDED(hr)) ResetSession(s.session);
    return hr;
}

std::uint32_t FctSessionId() {
    PortState& s = State();
    std::shared_lock<std::shared_mutex> lock(s.lock);
    return s.session.id;
}

void FctCloseSessionPort() {
    PortState& s = State();
    std::unique_lock<std::shared_mutex> lock(s.lock);
    s.sessionPort.close();
    s.sessionEvent.close();
}

HRESULT FctSendMessage(std::uint32_t code, const void* payload, std::size_t payloadSize,
                       std::vector<std::uint8_t>& reply) {
    return WithPort([&](HANDLE port) { return SendLocked(port, code, payload, payloadSize, reply); });
}

HRESULT FctSetStorePath(const char16_t* path) {
    return WithPort([&](HANDLE port) {
        if (!path) return E_INVALIDARG;
        std::vector<std::uint8_t> payload, none;
        fct::PutU32(payload, 1);
        if (HRESULT hr = fct::PutNtPath(payload, path); FAILED(hr)) return hr;
        fct::PutU16(payload, 0);
        return Send(port, FCT_MSG_SET_INFO, payload, none);
    });
}

HRESULT FctGetStorePath(std::u16string* path) {
    return WithPort([&](HANDLE port) {
        if (!path) return E_INVALIDARG;
        std::vector<std::uint8_t> payload, reply(fct::kPathReplyBytes);
        fct::PutU32(payload, 1);
        if (HRESULT hr = Send(port, FCT_MSG_GET_INFO, payload, reply); FAILED(hr)) return hr;
        return fct::ReadStorePath(reply, path);
    });
}

HRESULT FctAddFile(const char16_t* path, std::uint32_t blockSize, std::uint32_t options, FctAddResult* result) {
    return WithPort([&](HANDLE port) {
        if (!path || !result) return E_INVALIDARG;
        std::vector<std::uint8_t> payload;
        fct::PutU32(payload, options);
        fct::PutU32(payload, blockSize);
        if (HRESULT hr = fct::PutNtPath(payload, path); FAILED(hr)) return hr;
        fct::PutU16(payload, 0);
        return AddReply(port, FCT_MSG_ADD, payload, result);
    });
}

HRESULT FctAddFileWithGuid(const char16_t* path, std::uint32_t blockSize, std::uint32_t options, const GUID* owner,
                           FctAddResult* result) {
    return WithPort([&](HANDLE port) {
        std::uint16_t words[4];
        if (HRESULT hr = Version(port, words); FAILED(hr)) return hr;
        if (words[3] < 7) return kNotSupported;
        if (!path || !result) return E_INVALIDARG;
        std::vector<std::uint8_t> payload;
        fct::PutU32(payload, owner ? options | FCTAddFileOptStoreWithGuid : options);
        fct::PutU32(payload, blockSize);
        fct::PutGuid(payload, owner ? *owner : GUID{});
        if (HRESULT hr = fct::PutNtPath(payload, path); FAILED(hr)) return hr;
        fct::PutU16(payload, 0);
        return AddReply(port, FCT_MSG_ADD_WITH_GUID, payload, result);
    });
}

HRESULT FctRemoveFileByPath(const char16_t* path, std::uint32_t options) {
    return WithPort([&](HANDLE port) {
        if (!path) return E_INVALIDARG;
        std::vector<std::uint8_t> payload, none;
        fct::PutU32(payload, options);
        if (HRESULT hr = fct::PutNtPath(payload, path); FAILED(hr)) return hr;
        return Send(port, FCT_MSG_REMOVE_BY_PATH, payload, none);
    });
}

HRESULT FctGetFileIdByPath(const char16_t* path, std::uint32_t* fileId) {
    return WithPort([&](HANDLE port) {
        if (!path || !fileId) return E_INVALIDARG;
        std::vector<std::uint8_t> payload, reply(12);
        fct::PutU32(payload, 2);
        if (HRESULT hr = fct::PutNtPath(payload, path); FAILED(hr)) return hr;
        if (HRESULT hr = Send(port, FCT_MSG_LIST, payload, reply); FAILED(hr)) return hr;
        return fct::ReadIdByPath(reply, fileId);
    });
}

HRESULT FctGetFileLocation(const char16_t* path, std::uint32_t* kind, std::uint32_t* state) {
    return WithPort([&](HANDLE port) {
        if (!path || !kind || !state) return E_INVALIDARG;
        std::vector<std::uint8_t> payload, reply(12);
        fct::PutU32(payload, 0xFFFFFFFF);
        fct::PutU32(payload, 6);
        if (HRESULT hr = fct::PutNtPath(payload, path); FAILED(hr)) return hr;
        if (HRESULT hr = Send(port, FCT_MSG_QUERY_FILE, payload, reply); FAILED(hr)) return hr;
        return fct::ReadLocation(reply, kind, state);
    });
}

HRESULT FctListFileIds(FctIdList* list) {
    return WithPort([&](HANDLE port) {
        if (!list) return E_INVALIDARG;
        std::vector<std::uint8_t> payload;
        fct::PutU32(payload, 1);
        fct::PutU32(payload, 0xFFFC0400);
        std::vector<std::uint8_t> reply(fct::kFirstListReplyBytes);
        for (;;) {
            if (HRESULT hr = Send(port, FCT_MSG_LIST, payload, reply); FAILED(hr)) return hr;
            std::size_t ask = 0;
            FctIdList out;
            HRESULT hr = fct::ReadIdList(reply, &out, &ask);
            if (hr == S_OK) {
                *list = std::move(out);
                return S_OK;
            }
            if (FAILED(hr)) return hr;
            try {
                reply.resize(ask);
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY;
            }
        }
    });
}

HRESULT FctQueryStandardInfo(std::uint32_t fileId, bool flush, FctStandardInfo* info) {
    return WithPort([&](HANDLE port) {
        if (!info) return E_INVALIDARG;
        std::vector<std::uint8_t> payload;
        fct::PutU32(payload, fileId);
        if (flush) {
            fct::PutU32(payload, 3);
            fct::PutU32(payload, 1);
            std::vector<std::uint8_t> reply(fct::kFlushReplyBytes);
            if (HRESULT hr = Send(port, FCT_MSG_SET_FILE, payload, reply); FAILED(hr)) return hr;
            return fct::ReadStandardInfo(reply, 0, info);
        }
        fct::PutU32(payload, 2);
        std::vector<std::uint8_t> reply(fct::kStandardInfoReplyBytes);
        if (HRESULT hr = Send(port, FCT_MSG_QUERY_FILE, payload, reply); FAILED(hr)) return hr;
        if (fct::ReplyReader(reply).U32(0) != 2) return E_UNEXPECTED;
        return fct::ReadStandardInfo(reply, 4, info);
    });
}

HRESULT FctGetProperty(std::uint32_t fileId, const char16_t* name, FctPropertyValue* value) {
    return WithPort([&](HANDLE port) {
        if (!name || !value) return E_INVALIDARG;
        const std::size_t units = std::u16string_view(name).size();
        if (units >= FCT_MAX_PROPERTY_NAME_UNITS + 1) return E_INVALIDARG;
        std::vector<std::uint8_t> payload, reply(fct::kPropertyReplyBytes);
        fct::PutU32(payload, fileId);
        fct::PutU32(payload, 5);
        fct::PutU32(payload, 0);
        fct::PutU32(payload, static_cast<std::uint32_t>(2 * units));
        for (std::size_t i = 0; i < units; ++i) fct::PutU16(payload, name[i]);
        fct::PutU16(payload, 0);
        if (HRESULT hr = Send(port, FCT_MSG_QUERY_FILE, payload, reply); FAILED(hr)) return hr;
        return fct::ReadProperty(reply, value);
    });
}

HRESULT FctSetProperty(std::uint32_t fileId, const FctProperty* property) {
    return WithPort([&](HANDLE port) {
        if (!property || !property->Name || (!property->Value && property->Length)) return E_INVALIDARG;
        const std::size_t units = std::u16string_view(property->Name).size();
        if (units == 0 || units > FCT_MAX_PROPERTY_NAME_UNITS || property->Length > FCT_MAX_PROPERTY_VALUE_BYTES)
            return E_INVALIDARG;
        const auto nameBytes = static_cast<std::uint16_t>(2 * units);
        const auto valueBytes = static_cast<std::uint16_t>(property->Length);
        // The value's offset (from offset 16) is a 16-bit field too.
        if (valueBytes && 14u + nameBytes > 0xFFFF) return E_INVALIDARG;
        std::vector<std::uint8_t> payload, none;
        fct::PutU32(payload, fileId);
        fct::PutU32(payload, 5);
        fct::PutU32(payload, 2);
        fct::PutU32(payload, property->Type);
        fct::PutU16(payload, nameBytes);
        fct::PutU16(payload, 12);
        fct::PutU16(payload, valueBytes);
        fct::PutU16(payload, valueBytes ? static_cast<std::uint16_t>(12 + nameBytes + 2) : 0);
        for (std::size_t i = 0; i < units; ++i) fct::PutU16(payload, property->Name[i]);
        fct::PutU16(payload, 0);
        const auto* value = static_cast<const std::uint8_t*>(property->Value);
        if (valueBytes) payload.insert(payload.end(), value, value + valueBytes);
        return Send(port, FCT_MSG_SET_FILE, payload, none);
    });
}

HRESULT FctSetRegions(std::uint32_t fileId, const FctRegion* regions, std::size_t count) {
    return WithPort([&](HANDLE port) {
        if (!regions || count == 0) return E_INVALIDARG;
        if (count > (0xFFFFFFFFu - 20) / 16) return E_INVALIDARG;
        std::vector<std::uint8_t> payload, none;
        try {
            payload.reserve(12 + 16 * count);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        fct::PutU32(payload, fileId);
        fct::PutU32(payload, 7);
        fct::PutU32(payload, static_cast<std::uint32_t>(count));
        payload.resize(12 + 16 * count);
        std::uint8_t* out = payload.data() + 12;
        auto put64 = [&out](std::uint64_t v) {
            for (int i = 0; i < 8; ++i) *out++ = static_cast<std::uint8_t>(v >> (8 * i));
        };
        for (std::size_t i = 0; i < count; ++i) {
            put64(regions[i].Offset);
            put64(regions[i].Length);
        }
        return Send(port, FCT_MSG_SET_FILE, payload, none);
    });
}

HRESULT FctDeviceToDosPath(const char16_t* text, std::size_t length, std::u16string* dos) {
    if (!text || !dos) return E_INVALIDARG;
    const std::u16string_view path(text, length);
    auto startsNoCase = [&](std::u16string_view prefix) {
        if (path.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char16_t a = path[i], b = prefix[i];
            if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
            if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
            if (a != b) return false;
        }
        return true;
    };
    if (path.substr(0, 4) == u"\\??\\") {
        *dos = std::u16string(path.substr(4));
        return S_OK;
    }
    if (path.empty() || !startsNoCase(u"\\Device\\")) return E_INVALIDARG;
    // Network paths have no DOS form here.
    if (startsNoCase(u"\\Device\\MUP\\")) return E_FAIL;
    const bool shortVolume = startsNoCase(u"\\Device\\HarddiskVolume") || startsNoCase(u"\\Device\\CSVVolume") ||
                             startsNoCase(u"\\Device\\Space");
    const int wanted = shortVolume ? 3 : 5;
    std::size_t end = std::u16string_view::npos;
    int seen = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == u'\\' && ++seen == wanted) {
            end = i;
            break;
        }
    }
    if (end == std::u16string_view::npos) return E_FAIL;
    std::u16string volume;
    std::u16string name;
    try {
        volume.assign(path.substr(0, end + 1));
        // A DOS name that does not fit is asked again with a bigger buffer.
        for (std::size_t units = 512;; units += 512) {
            std::u16string buffer(units, u'\0');
            HRESULT hr = FilterGetDosName(volume.c_str(), buffer.data(), static_cast<DWORD>(units));
            if (hr == HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)) {
                if (units >= 8192) return E_FAIL;
                continue;
            }
            if (FAILED(hr)) return hr;
            name.assign(buffer.c_str());
            break;
        }
        if (name.empty()) return E_FAIL;
        if (name.back() != u'\\') name.push_back(u'\\');
        name.append(path.substr(end + 1));
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    *dos = std::move(name);
    return S_OK;
}
