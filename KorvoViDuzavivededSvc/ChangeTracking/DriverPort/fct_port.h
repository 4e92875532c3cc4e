#pragma once
// The client of the change-tracking driver's communication port "\KorvoFctPort".
//
// Flat functions that return HRESULTs, throw nothing and log nothing. Every
// message operation answers E_HANDLE until FctConnect succeeded, then
// E_INVALIDARG for a missing argument. Results are handed back in objects the
// caller owns; on failure they are left empty.
//
// The main connection is guarded by the port lock: connecting, disconnecting
// and the session calls take it exclusively, every message takes it shared for
// its whole exchange, so a message never runs on a connection that another
// thread is closing or replacing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

// Add-file option flags.
constexpr std::uint32_t FCTAddFileOptCluster = 0x001;
constexpr std::uint32_t FCTAddFileOptCtUser = 0x100;
constexpr std::uint32_t FCTAddFileOptStoreWithFile = 0x200;
constexpr std::uint32_t FCTAddFileOptStoreWithFileNoHost = 0x400;
constexpr std::uint32_t FCTAddFileOptStoreWithGuid = 0x800;

// Message codes (built like I/O control codes of device type 0x22).
constexpr std::uint32_t FCT_MSG_GET_INFO = 0x222000;      // class 0 version, class 1 store path
constexpr std::uint32_t FCT_MSG_SET_INFO = 0x222004;      // class 1 store path
constexpr std::uint32_t FCT_MSG_LIST = 0x222200;          // selector 1 every id, 2 the id of a path
constexpr std::uint32_t FCT_MSG_ADD = 0x222400;           //
constexpr std::uint32_t FCT_MSG_REMOVE_BY_ID = 0x222404;  //
constexpr std::uint32_t FCT_MSG_QUERY_FILE = 0x222408;    // classes 0, 1, 2, 4, 5, 6
constexpr std::uint32_t FCT_MSG_SET_FILE = 0x22240c;      // classes 1, 3, 4, 5, 7
constexpr std::uint32_t FCT_MSG_ADD_WITH_GUID = 0x222410;
constexpr std::uint32_t FCT_MSG_REMOVE_BY_PATH = 0x222414;
constexpr std::uint32_t FCT_MSG_END_SESSION = 0x222808;

constexpr std::uint32_t FCT_OFFLINE_ID = 0xFFFFFFFF;
constexpr std::uint32_t FCT_NO_SESSION = 0xFFFFFFFF;

// The longest caller path an NT path field holds, and the property limits of
// the 16-bit length fields.
constexpr std::size_t FCT_MAX_PATH_UNITS = 32763;
constexpr std::size_t FCT_MAX_PROPERTY_NAME_UNITS = 32767;
constexpr std::uint32_t FCT_MAX_PROPERTY_VALUE_BYTES = 65535;

struct FctAddResult {
    std::uint32_t FileId = 0;  // FCT_OFFLINE_ID: accepted without an id (offline)
    GUID GenerationId{};
    std::uint16_t CurrentIndex = 0;
};

struct FctStandardInfo {
    GUID GenerationId{};
    std::uint16_t CurrentIndex = 0;
    std::uint32_t BlockSize = 0;
    std::u16string FileName;
    std::uint32_t Options = 0;
};

struct FctIdList {
    std::vector<std::uint32_t> Ids;
};

struct FctPropertyValue {
    std::uint32_t Type = 0;
    std::vector<std::uint8_t> Data;  // empty for a value of length 0
};

struct FctProperty {
    const char16_t* Name = nullptr;  // NUL-terminated, not empty
    std::uint32_t Type = 0;
    std::uint32_t Length = 0;  // bytes of Value
    const void* Value = nullptr;
};

struct FctRegion {
    std::uint64_t Offset = 0;
    std::uint64_t Length = 0;
};

// ---- connection ----
// Connects the main port and checks the interface version (6): another
// version is 0x80070032, a version answer of other than 8 bytes E_FAIL; both
// leave the client disconnected.
HRESULT FctConnect();
void FctDisconnect();
bool FctIsConnected();
// Opens the session connection (and its event), resetting the session state.
HRESULT FctOpenSessionPort();
// Ends the held session: E_HANDLE without a session connection, 0x80070032 for another id.
HRESULT FctEndSession(std::uint32_t sessionId);
// The held session id (FCT_NO_SESSION when none).
std::uint32_t FctSessionId();
// Closes the session connection and its event (and whatever the session state holds).
void FctCloseSessionPort();

// The one send primitive: the code, then the payload. `reply` is sized by the
// caller (empty: no reply expected), zero-filled before the call and cut to
// the bytes returned.
HRESULT FctSendMessage(std::uint32_t code, const void* payload, std::size_t payloadSize,
                       std::vector<std::uint8_t>& reply);

// ---- messages ----
HRESULT FctSetStorePath(const char16_t* path);
HRESULT FctGetStorePath(std::u16string* path);
HRESULT FctAddFile(const char16_t* path, std::uint32_t blockSize, std::uint32_t options, FctAddResult* result);
// Needs a driver of current version 7 or later (0x80070032 otherwise, checked before the arguments).
HRESULT FctAddFileWithGuid(const char16_t* path, std::uint32_t blockSize, std::uint32_t options, const GUID* owner,
                           FctAddResult* result);
HRESULT FctRemoveFileByPath(const char16_t* path, std::uint32_t options);
HRESULT FctGetFileIdByPath(const char16_t* path, std::uint32_t* fileId);
HRESULT FctGetFileLocation(const char16_t* path, std::uint32_t* kind, std::uint32_t* state);
HRESULT FctListFileIds(FctIdList* list);
HRESULT FctQueryStandardInfo(std::uint32_t fileId, bool flush, FctStandardInfo* info);
HRESULT FctGetProperty(std::uint32_t fileId, const char16_t* name, FctPropertyValue* value);
HRESULT FctSetProperty(std::uint32_t fileId, const FctProperty* property);
HRESULT FctSetRegions(std::uint32_t fileId, const FctRegion* regions, std::size_t count);

// Maps a path as the driver reports it ("\??\C:\x" or "\Device\<volume>\x") to its DOS path.
HRESULT FctDeviceToDosPath(const char16_t* text, std::size_t length, std::u16string* dos);
