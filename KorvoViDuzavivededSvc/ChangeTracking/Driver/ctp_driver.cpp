/*
 * Wraps the requests to the change tracking driver as functions that return values or throw. Most
 * calls pack a payload field by field, send it, and let Check turn a failed HRESULT into an
 * exception with its code; the others do the same through ready-made Fct calls. Queries decode
 * their reply only after the send succeeded. Files are known to the driver by a numeric id, which
 * GetFileId finds from a path and the property, index and cache functions take. Nothing is kept
 * here between calls; the session that Disconnect ends belongs to the port.
 */
#include "KorvoViDuzavivededSvc/ChangeTracking/Driver/ctp_driver.h"

#include <shlobj.h>

#include <vector>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/unicode.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_port.h"
#include "KorvoViDuzavivededSvc/ChangeTracking/DriverPort/fct_reply.h"

namespace impl::ctp::driver {

namespace {

// With its NUL, a value of 32766 units takes 32767 * 2 = 65534 bytes, the largest even number a
// 16-bit length can hold. One more unit would make 65536, which needs a 17th bit.
constexpr std::size_t kMaxPropertyValueUnits = 32766;

// For log and error texts only. The driver gets names and paths as UTF-16, so characters lost here
// don't change a request.
std::string Ansi(const std::u16string& text) { return util::WideToAnsiNoThrow(text); }
std::string Id(std::uint32_t id) { return std::to_string(id); }

// FAILED is true for negative codes only, so S_FALSE and other success codes pass. The text is an
// argument and is therefore built by the caller even when nothing fails.
void Check(HRESULT hr, const std::string& text) {
    if (FAILED(hr)) throw exc::win_sys_exc_t(text, static_cast<std::uint32_t>(hr));
}

// One query of 0x222408 by id with a class and a reply buffer.
HRESULT Query(std::uint32_t fileId, std::uint32_t cls, std::size_t replyBytes, std::vector<std::uint8_t>& reply) {
    std::vector<std::uint8_t> payload;
    fct::PutU32(payload, fileId);
    fct::PutU32(payload, cls);
    // Sizes the buffer and clears it, so nothing from an earlier use can be read as part of this
    // reply. The raw HRESULT goes back to the caller, which puts the decoder's result in the same
    // variable and checks both with one message.
    reply.assign(replyBytes, 0);
    return FctSendMessage(FCT_MSG_QUERY_FILE, payload.data(), payload.size(), reply);
}

void Location(const std::u16string& path, std::uint32_t& kind, std::uint32_t& state) {
    Check(FctGetFileLocation(path.c_str(), &kind, &state),
          util::Format("Failed to obtain location of file '%1'.", Ansi(path)));
}

}  // namespace

// Meant for shutting down, so a std::exception is logged and not passed on. The session is ended
// first, while its port is still open, and the result of that is ignored so that the port is
// closed anyway.
void Disconnect() {
    try {
        if (std::uint32_t session = FctSessionId(); session != FCT_NO_SESSION) (void)FctEndSession(session);
        FctCloseSessionPort();
        FctDisconnect();
    } catch (const std::exception& e) {
        logging::hvl_section().error(e);
    }
}

std::uint32_t GetVersion() {
    std::vector<std::uint8_t> payload, reply(8);
    fct::PutU32(payload, 0);
    HRESULT hr = FctSendMessage(FCT_MSG_GET_INFO, payload.data(), payload.size(), reply);
    std::uint16_t words[4] = {};
    if (SUCCEEDED(hr)) hr = fct::ReadVersion(reply, words);
    Check(hr, "Failed to obtain version of the CTP ( change tracking provider ) driver.");
    // The reply's 8 bytes are four 16-bit words, of which the last two form the result, the fourth
    // in the upper half: words 6, 1, 7, 2 give 7 + 2 * 65536 = 131079.
    return static_cast<std::uint32_t>(words[2]) | (static_cast<std::uint32_t>(words[3]) << 16);
}

std::u16string GetCustomProperty(std::uint32_t fileId, const std::u16string& name) {
    logging::trace_fail_t tr(logging::hvl_section(),
                             util::Format("Getting custom property value for %1. FileId: %2.", Ansi(name), Id(fileId)));
    FctPropertyValue value;
    Check(FctGetProperty(fileId, name.c_str(), &value),
          util::Format("Failed to get custom property %1 for the change tracking file.", Ansi(name)));
    std::u16string text;
    // Puts each unit together from two bytes, low byte first, and stops at the first NUL: 41 00 42
    // 00 00 00 gives "AB". An odd byte at the end is ignored, and data without a NUL is read to
    // its end.
    for (std::size_t i = 0; i + 1 < value.Data.size(); i += 2) {
        const char16_t unit = static_cast<char16_t>(value.Data[i] | (value.Data[i + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
    }
    // Reached only when nothing threw, so the trace object can tell a finished read from one left
    // by an exception.
    tr.ok();
    return text;
}

void SetCustomProperty(std::uint32_t fileId, const std::u16string& name, const std::u16string& value) {
    logging::trace_fail_t tr(logging::hvl_section(),
                             util::Format("Setting custom property %1 to a new value. FileId: %2. Value: %3",
                                          Ansi(name), Id(fileId), Ansi(value)));
    const std::string failure = util::Format("Failed to set custom property %1 to the change tracking file.",
                                             Ansi(name));
    // A value with its NUL must fit the request's 16-bit length.
    if (value.size() > kMaxPropertyValueUnits) Check(E_INVALIDARG, failure);
    std::vector<std::uint8_t> data;
    for (char16_t c : value) fct::PutU16(data, c);
    fct::PutU16(data, 0);
    // The length is in bytes and counts the NUL: "AB" gives 6, an empty value 2. After the size
    // test above it is even and at most 65534, so the mask changes nothing. The property only
    // points at `name` and `data`, which must live until the call returns.
    FctProperty property{name.c_str(), 0, static_cast<std::uint32_t>(data.size()) & 0xFFFE, data.data()};
    Check(FctSetProperty(fileId, &property), failure);
    tr.ok();
}

std::u16string GetStorePath() {
    std::u16string path;
    Check(FctGetStorePath(&path), "Failed to obtain path to the change tracking store.");
    return path;
}

void SetStorePath(const std::u16string& path) {
    Check(FctSetStorePath(path.c_str()),
          util::Format("Failed to change path to the change tracking store. Path specified: %1.", Ansi(path)));
}

std::u16string GetDefaultStorePath() {
    try {
        char16_t folder[MAX_PATH] = {};
        HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_DEFAULT, folder);
        // Stricter than Check on purpose of the API: S_FALSE means the folder doesn't exist, which
        // FAILED would let through. The path is only composed here; nothing is created.
        if (hr != S_OK)
            throw exc::win_sys_exc_t("Failed to retrieve path to 'Application Data' folder.",
                                     static_cast<std::uint32_t>(hr));
        return std::u16string(folder) + u"\\Korvo\\CtpStore";
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to define default path to change tracking store.", e);
    }
}

void RemoveFileById(std::uint32_t fileId, std::uint32_t options) {
    std::vector<std::uint8_t> payload, none;
    // The id comes first, then the options, 4 bytes each; the order is part of the request. No
    // reply data is expected, hence the empty vector.
    fct::PutU32(payload, fileId);
    fct::PutU32(payload, options);
    Check(FctSendMessage(FCT_MSG_REMOVE_BY_ID, payload.data(), payload.size(), none),
          util::Format("Failed to remove file from the list of tracked files. CTP ID of the file: %1.", Id(fileId)));
}

std::uint32_t GetFileId(const std::u16string& path) {
    std::uint32_t id = 0;
    // A path the driver has no id for ends in an exception, not in id 0, so callers that may meet
    // a new file have to catch it.
    Check(FctGetFileIdByPath(path.c_str(), &id),
          util::Format("Failed to obtain CTP ID for the file [%1] (expected if the virtual disk is being backed up "
                       "for the first time).",
                       Ansi(path)));
    return id;
}

std::u16string GetFileName(std::uint32_t fileId) {
    std::vector<std::uint8_t> reply;
    std::u16string path;
    // Class 0 asks for the path. The decoder runs only on a successful send, and its own failure
    // is reported with the same text.
    HRESULT hr = Query(fileId, 0, fct::kPathReplyBytes, reply);
    if (SUCCEEDED(hr)) hr = fct::ReadFileName(reply, &path);
    Check(hr, util::Format("Failed to resolved CTP ID [%1] to file path.", Id(fileId)));
    return path;
}

FileIndex GetFileIndex(std::uint32_t fileId) {
    std::vector<std::uint8_t> reply;
    FileIndex index;
    // Class 1 is the index, the same number SetFileIndex sends when it writes one.
    HRESULT hr = Query(fileId, 1, fct::kPathReplyBytes, reply);
    if (SUCCEEDED(hr)) hr = fct::ReadFileIndex(reply, &index.GenerationId, &index.CurrentIndex);
    Check(hr, "Failed to get file index by id");
    return index;
}

void SetFileIndex(std::uint32_t fileId, const FileIndex& index) {
    std::vector<std::uint8_t> payload, none;
    // The payload is id, class, generation GUID and index in this order: 4 + 4 + 16 + 4 = 28
    // bytes. Index and generation travel in one request, so they are replaced together.
    fct::PutU32(payload, fileId);
    fct::PutU32(payload, 1);
    fct::PutGuid(payload, index.GenerationId);
    fct::PutU32(payload, index.CurrentIndex);
    Check(FctSendMessage(FCT_MSG_SET_FILE, payload.data(), payload.size(), none), "Failed to set file index by id");
}

CtpFileTrackingInfo GetStandardInfo(std::uint32_t fileId) {
    FctStandardInfo raw;
    Check(FctQueryStandardInfo(fileId, false, &raw), "Failed to get standard file information");
    CtpFileTrackingInfo info;
    info.GenerationId = raw.GenerationId;
    info.CurrentIndex = raw.CurrentIndex;
    // The signed fields keep the driver's bits, so a value above 2147483647 shows as negative.
    info.BlockSize = static_cast<std::int32_t>(raw.BlockSize);
    info.FileName = std::move(raw.FileName);
    info.Options = static_cast<std::int32_t>(raw.Options);
    return info;
}

store_files_ptr GetStoreFiles() {
    FctIdList list;
    Check(FctListFileIds(&list), "Failed to get files to the change tracking store.");
    // Copies the ids into an array that the caller shares. With no tracked files it is an empty
    // array, not a null pointer.
    auto files = boost::make_shared<cnt::array_t<std::uint32_t>>(list.Ids.size());
    for (std::size_t i = 0; i < list.Ids.size(); ++i) (*files)[i] = list.Ids[i];
    return files;
}

void SetCacheConfig(std::uint32_t fileId, const CacheConfig& config) {
    std::vector<std::uint8_t> payload, none;
    fct::PutU32(payload, fileId);
    // Class 4 is the cache configuration, which GetCacheConfig queries by the same number. With
    // the two 64-bit sizes the payload is 4 + 4 + 8 + 8 = 24 bytes.
    fct::PutU32(payload, 4);
    fct::PutU64(payload, config.MaxFlatSize);
    fct::PutU64(payload, config.MaxIndirectSize);
    Check(FctSendMessage(FCT_MSG_SET_FILE, payload.data(), payload.size(), none),
          util::Format("Failed to update configuration of CTP cache for the the file with CTP ID %1.", Id(fileId)));
}

CacheConfig GetCacheConfig(std::uint32_t fileId) {
    std::vector<std::uint8_t> reply;
    CacheConfig config;
    HRESULT hr = Query(fileId, 4, 20, reply);
    if (SUCCEEDED(hr)) hr = fct::ReadCacheConfig(reply, &config.MaxFlatSize, &config.MaxIndirectSize);
    Check(hr, util::Format("Failed to obtain configuration of the CTP cache for the file with CTP ID %1.", Id(fileId)));
    return config;
}

std::string AddFileOptionsToString(std::uint32_t options) {
    static const std::pair<std::uint32_t, const char*> kNames[] = {
        {FCTAddFileOptStoreWithGuid, "FCTAddFileOptStoreWithGuid"},
        {FCTAddFileOptStoreWithFile, "FCTAddFileOptStoreWithFile"},
        {FCTAddFileOptCtUser, "FCTAddFileOptCtUser"},
        {FCTAddFileOptCluster, "FCTAddFileOptCluster"},
        {FCTAddFileOptStoreWithFileNoHost, "FCTAddFileOptStoreWithFileNoHost"},
    };
    // The first flag in table order wins, so options with two flags set give only the name that
    // stands higher. Options without a listed flag come out as a signed decimal number, 0 as "0".
    for (const auto& [flag, name] : kNames)
        if (options & flag) return name;
    return std::to_string(static_cast<std::int32_t>(options));
}

bool IsOnClusterDisk(const std::u16string& path) {
    std::uint32_t kind = 0, state = 0;
    Location(path, kind, state);
    // False is a real answer of the driver; a location that can't be obtained throws in Location
    // instead. IsOnline works the same way on the second value.
    return kind == 2;
}

bool IsOnline(const std::u16string& path) {
    std::uint32_t kind = 0, state = 0;
    Location(path, kind, state);
    return state == 1;
}

}  // namespace impl::ctp::driver
