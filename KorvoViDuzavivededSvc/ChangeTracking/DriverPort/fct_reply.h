#pragma once
// Reading the driver's replies and writing its requests: the parts of the
// port client that touch bytes, apart from the connection.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_port.h"

namespace fct {

// Little-endian reads of a reply; a field beyond the bytes returned reads as zero.
class ReplyReader {
public:
    explicit ReplyReader(const std::vector<std::uint8_t>& bytes) : b_(bytes) {}
    std::uint16_t U16(std::size_t at) const;
    std::uint32_t U32(std::size_t at) const;
    std::uint64_t U64(std::size_t at) const;
    GUID Guid(std::size_t at) const;
    std::size_t Size() const { return b_.size(); }
    // The reply path field at `at`: the text up to its first NUL, never beyond
    // the given length nor beyond the bytes returned.
    std::u16string PathField(std::size_t at) const;

private:
    std::uint8_t Byte(std::size_t at) const { return at < b_.size() ? b_[at] : 0; }
    const std::vector<std::uint8_t>& b_;
};

// Request building.
void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v);
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v);
void PutU64(std::vector<std::uint8_t>& out, std::uint64_t v);
void PutGuid(std::vector<std::uint8_t>& out, const GUID& g);
// The NT path field: u16 2 x (n + 4), "\??\" + path, a NUL unit. E_INVALIDARG for a path beyond FCT_MAX_PATH_UNITS.
HRESULT PutNtPath(std::vector<std::uint8_t>& out, const char16_t* path);

// The reply readers of each message (the bytes are the reply as returned).
HRESULT ReadVersion(const std::vector<std::uint8_t>& reply, std::uint16_t words[4]);
HRESULT ReadAddResult(const std::vector<std::uint8_t>& reply, FctAddResult* result);
HRESULT ReadIdByPath(const std::vector<std::uint8_t>& reply, std::uint32_t* fileId);
HRESULT ReadLocation(const std::vector<std::uint8_t>& reply, std::uint32_t* kind, std::uint32_t* state);
// A listing answer: S_OK with `list` filled when complete, S_FALSE with `askBytes`
// set when the whole list needs a reply buffer of that size.
HRESULT ReadIdList(const std::vector<std::uint8_t>& reply, FctIdList* list, std::size_t* askBytes);
// The standard information record at `at` (4 in a query answer, 0 in a flush answer).
HRESULT ReadStandardInfo(const std::vector<std::uint8_t>& reply, std::size_t at, FctStandardInfo* info);
HRESULT ReadProperty(const std::vector<std::uint8_t>& reply, FctPropertyValue* value);
HRESULT ReadStorePath(const std::vector<std::uint8_t>& reply, std::u16string* path);
// Answers of 0x222408 with a class echo: file path (0), file index (1), cache configuration (4).
HRESULT ReadFileName(const std::vector<std::uint8_t>& reply, std::u16string* path);
HRESULT ReadFileIndex(const std::vector<std::uint8_t>& reply, GUID* generation, std::uint16_t* currentIndex);
HRESULT ReadCacheConfig(const std::vector<std::uint8_t>& reply, std::uint64_t* maxFlat, std::uint64_t* maxIndirect);

// Reply buffer sizes.
constexpr std::size_t kPathReplyBytes = 65539;
constexpr std::size_t kStandardInfoReplyBytes = 65571;
constexpr std::size_t kFlushReplyBytes = 65567;
constexpr std::size_t kPropertyReplyBytes = 272;
constexpr std::size_t kFirstListReplyBytes = 262136;

}  // namespace fct
