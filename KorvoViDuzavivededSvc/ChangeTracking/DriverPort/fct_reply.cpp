#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_reply.h"

#include <bit>
#include <cstring>
#include <new>

namespace fct {

std::uint16_t ReplyReader::U16(std::size_t at) const {
    return static_cast<std::uint16_t>(Byte(at) | (Byte(at + 1) << 8));
}

std::uint32_t ReplyReader::U32(std::size_t at) const {
    return static_cast<std::uint32_t>(U16(at)) | (static_cast<std::uint32_t>(U16(at + 2)) << 16);
}

std::uint64_t ReplyReader::U64(std::size_t at) const {
    return static_cast<std::uint64_t>(U32(at)) | (static_cast<std::uint64_t>(U32(at + 4)) << 32);
}

GUID ReplyReader::Guid(std::size_t at) const {
    std::uint8_t raw[16];
    for (std::size_t i = 0; i < 16; ++i) raw[i] = Byte(at + i);
    GUID g;
    std::memcpy(&g, raw, sizeof g);
    return g;
}

std::u16string ReplyReader::PathField(std::size_t at) const {
    const std::size_t length = U16(at);
    std::u16string text;
    const std::size_t start = at + 2;
    if (start >= b_.size()) return text;
    const std::size_t bytes = std::min(length, b_.size() - start);
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        const char16_t unit = static_cast<char16_t>(b_[start + i] | (b_[start + i + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

void PutU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    PutU32(out, static_cast<std::uint32_t>(v));
    PutU32(out, static_cast<std::uint32_t>(v >> 32));
}

void PutGuid(std::vector<std::uint8_t>& out, const GUID& g) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&g);
    out.insert(out.end(), p, p + sizeof g);
}

HRESULT PutNtPath(std::vector<std::uint8_t>& out, const char16_t* path) {
    std::size_t n = 0;
    while (path[n]) {
        if (++n > FCT_MAX_PATH_UNITS) return E_INVALIDARG;
    }
    PutU16(out, static_cast<std::uint16_t>(2 * (n + 4)));
    for (char16_t c : std::u16string_view(u"\\??\\")) PutU16(out, c);
    for (std::size_t i = 0; i < n; ++i) PutU16(out, path[i]);
    PutU16(out, 0);
    return S_OK;
}

HRESULT ReadVersion(const std::vector<std::uint8_t>& reply, std::uint16_t words[4]) {
    if (reply.size() != 8) return E_FAIL;
    ReplyReader r(reply);
    for (int i = 0; i < 4; ++i) words[i] = r.U16(2 * i);
    return S_OK;
}

HRESULT ReadAddResult(const std::vector<std::uint8_t>& reply, FctAddResult* result) {
    if (reply.size() < 24) return E_FAIL;
    ReplyReader r(reply);
    result->FileId = r.U32(0);
    result->GenerationId = r.Guid(4);
    result->CurrentIndex = r.U16(20);
    return S_OK;
}

HRESULT ReadIdByPath(const std::vector<std::uint8_t>& reply, std::uint32_t* fileId) {
    ReplyReader r(reply);
    if (reply.size() < 12 || r.U32(4) != 1) return E_FAIL;
    *fileId = r.U32(8);
    return S_OK;
}

HRESULT ReadLocation(const std::vector<std::uint8_t>& reply, std::uint32_t* kind, std::uint32_t* state) {
    ReplyReader r(reply);
    if (reply.size() < 12 || r.U32(0) != 6) return E_FAIL;
    *kind = r.U32(4);
    *state = r.U32(8);
    return S_OK;
}

HRESULT ReadIdList(const std::vector<std::uint8_t>& reply, FctIdList* list, std::size_t* askBytes) {
    if (reply.size() < 8) return E_FAIL;
    ReplyReader r(reply);
    const std::uint32_t total = r.U32(0);
    const std::uint32_t returned = r.U32(4);
    if (total != returned) {
        // The whole list has to fit one reply buffer, whose size is a DWORD.
        if (total > (0xFFFFFFFFull - 8) / 4) return E_OUTOFMEMORY;
        *askBytes = 8 + 4 * std::size_t{total};
        return S_FALSE;
    }
    // The ids are read from what arrived, never from beyond it.
    if ((reply.size() - 8) / 4 < returned) return E_FAIL;
    try {
        list->Ids.resize(returned);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Within the bytes returned, checked above: read straight from them.
    const std::uint8_t* at = reply.data() + 8;
    if constexpr (std::endian::native == std::endian::little) {
        if (returned) std::memcpy(list->Ids.data(), at, 4 * std::size_t{returned});
    } else {
        for (std::uint32_t& id : list->Ids) {
            id = static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
                 (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
            at += 4;
        }
    }
    return S_OK;
}

HRESULT ReadStandardInfo(const std::vector<std::uint8_t>& reply, std::size_t at, FctStandardInfo* info) {
    ReplyReader r(reply);
    FctStandardInfo out;
    out.GenerationId = r.Guid(at);
    out.CurrentIndex = r.U16(at + 16);
    out.BlockSize = r.U32(at + 20);
    out.Options = r.U32(at + 24);
    const std::u16string text = r.PathField(at + 28);
    if (HRESULT hr = FctDeviceToDosPath(text.c_str(), text.size(), &out.FileName); FAILED(hr)) return hr;
    *info = std::move(out);
    return S_OK;
}

HRESULT ReadProperty(const std::vector<std::uint8_t>& reply, FctPropertyValue* value) {
    ReplyReader r(reply);
    if (reply.size() < 16 || r.U32(0) != 5 || r.U32(4) != 0) return E_FAIL;
    const std::uint32_t length = r.U32(12);
    // Never beyond the bytes received.
    if (reply.size() - 16 < length) return E_FAIL;
    FctPropertyValue out;
    out.Type = r.U32(8);
    out.Data.assign(reply.begin() + 16, reply.begin() + 16 + length);
    *value = std::move(out);
    return S_OK;
}

HRESULT ReadStorePath(const std::vector<std::uint8_t>& reply, std::u16string* path) {
    const std::u16string text = ReplyReader(reply).PathField(4);
    return FctDeviceToDosPath(text.c_str(), text.size(), path);
}

HRESULT ReadFileName(const std::vector<std::uint8_t>& reply, std::u16string* path) {
    ReplyReader r(reply);
    if (r.U32(0) != 0) return E_UNEXPECTED;
    const std::u16string text = r.PathField(4);
    return FctDeviceToDosPath(text.c_str(), text.size(), path);
}

HRESULT ReadFileIndex(const std::vector<std::uint8_t>& reply, GUID* generation, std::uint16_t* currentIndex) {
    ReplyReader r(reply);
    if (r.U32(0) != 1) return E_UNEXPECTED;
    *generation = r.Guid(4);
    *currentIndex = r.U16(20);
    return S_OK;
}

HRESULT ReadCacheConfig(const std::vector<std::uint8_t>& reply, std::uint64_t* maxFlat, std::uint64_t* maxIndirect) {
    ReplyReader r(reply);
    if (reply.size() != 20 || r.U32(0) != 4) return E_UNEXPECTED;
    *maxFlat = r.U64(4);
    *maxIndirect = r.U64(12);
    return S_OK;
}

}  // namespace fct
