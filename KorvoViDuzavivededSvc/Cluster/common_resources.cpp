#include "KorvoViDuzavivededSvc/Cluster/common_resources.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <windows.h>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/runtime/user_locale.h"
#include "Basekit/win/file/win_file.h"
#include "Basekit/win/fs/fs_queries.h"

namespace impl::cluster {
namespace {

// The start of a resources stream: its magic number, nine bytes that differ
// between streams ('-' matches any byte), and the name of its reader type.
constexpr char kStreamHeader[] = "\xCE\xCA\xEF\xBE---------System.Resources.ResourceReader";
constexpr std::size_t kStreamHeaderSize = sizeof(kStreamHeader) - 1;
static_assert(kStreamHeaderSize == 44);

// The two names whose translations the backup server reads, as stored: UTF-16LE.
const std::vector<std::vector<std::uint8_t>>& TranslationKeys() {
    static const std::vector<std::vector<std::uint8_t>> keys = [] {
        std::vector<std::vector<std::uint8_t>> out;
        for (const char* name : {"GroupType_VirtualMachine_Text", "VirtualMachineConfiguration_Text"}) {
            std::vector<std::uint8_t> bytes;
            for (const char* c = name; *c; ++c) {
                bytes.push_back(static_cast<std::uint8_t>(*c));
                bytes.push_back(0);
            }
            out.push_back(std::move(bytes));
        }
        return out;
    }();
    return keys;
}

bool HeaderAt(const std::uint8_t* at) {
    for (std::size_t i = 0; i < kStreamHeaderSize; ++i)
        if (kStreamHeader[i] != '-' && at[i] != static_cast<std::uint8_t>(kStreamHeader[i])) return false;
    return true;
}

std::uint32_t ReadLe32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

std::mutex g_cacheLock;
blob_ptr g_cache;

}  // namespace

std::u16string GetCommonResourcesPath() {
    std::u16string language = util::GetUserDefaultLocaleName();
    if (const auto dash = language.find(u'-'); dash != std::u16string::npos) language.resize(dash);
    return win::fs::GetKnownFolder(win::fs::CSIDL_WINDOWS) + u"\\Cluster\\" + language +
           u"\\FailoverClusters.Common.Resources.dll";
}

std::vector<std::uint8_t> ReadFileBytes(const std::u16string& path) {
    const boost::shared_ptr<IIoFile> file = win::win_file_t::open_read(path);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file->size()));
    std::size_t total = 0;
    while (total < bytes.size()) {
        const std::uint32_t n = file->read(bytes.data() + total, bytes.size() - total);
        if (n == 0) break;
        total += n;
    }
    // A file that shrank while it was read gives what it still held.
    bytes.resize(total);
    return bytes;
}

bool HasTranslationKeys(const std::uint8_t* data, std::size_t size) {
    for (const std::vector<std::uint8_t>& key : TranslationKeys()) {
        if (size < key.size()) return false;
        if (std::search(data, data + size, key.begin(), key.end()) == data + size) return false;
    }
    return true;
}

std::optional<SStreamRange> FindTranslationsStream(const std::uint8_t* data, std::size_t size) {
    // A stream is preceded by its four-byte length, so none starts before offset 4.
    std::size_t at = 4;
    while (size >= kStreamHeaderSize && at <= size - kStreamHeaderSize) {
        const auto* first = static_cast<const std::uint8_t*>(
            std::memchr(data + at, static_cast<std::uint8_t>(kStreamHeader[0]), size - kStreamHeaderSize + 1 - at));
        if (!first) break;
        at = static_cast<std::size_t>(first - data);
        if (!HeaderAt(first)) {
            ++at;
            continue;
        }
        const std::uint32_t length = ReadLe32(first - 4);
        // A length past the end means the bytes are no library we can read further.
        if (length > size - at) break;
        if (HasTranslationKeys(first, length)) return SStreamRange{at, length};
        at += length ? length : 1;
    }
    return std::nullopt;
}

blob_ptr ReadClusterCommonResources() {
    {
        std::lock_guard<std::mutex> lock(g_cacheLock);
        if (g_cache) return g_cache;
    }
    try {
        const std::u16string path = GetCommonResourcesPath();
        const std::string shown = util::WideToUtf8NoThrow(path);
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
            throw exc::runtime_exc_t("Unable to open resource file [%1].", shown);
        const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
        if (bytes.size() < kStreamHeaderSize)
            throw exc::runtime_exc_t("Resource file [%1] is too short to be parsed.", shown);
        const std::optional<SStreamRange> range = FindTranslationsStream(bytes.data(), bytes.size());
        if (!range) throw exc::runtime_exc_t("Resource with translations was not found in resource file [%1].", shown);
        const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(range->offset);
        auto blob = std::make_shared<const std::vector<std::uint8_t>>(
            first, first + static_cast<std::ptrdiff_t>(range->length));
        std::lock_guard<std::mutex> lock(g_cacheLock);
        g_cache = blob;
        return blob;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to retrieve cluster common resources.", e);
    }
}

void ResetClusterCommonResourcesCache() {
    std::lock_guard<std::mutex> lock(g_cacheLock);
    g_cache.reset();
}

}  // namespace impl::cluster
