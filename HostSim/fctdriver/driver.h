#pragma once
// The simulated change-tracking mini-filter driver of a host: what its
// communication port answers to each message, the files it tracks, and the
// logs and scripts that tests use. Every operation is thread-safe; a scripted
// delay waits without holding the state.
//
// Messages (u32 code at offset 0, little-endian fields):
//   0x222000  class 0: version (four u16 words); class 1: the store path
//   0x222004  class 1: set the store path
//   0x222400  add a file; 0x222410 add a file with an owner GUID
//   0x222404  remove by id; 0x222414 remove by path
//   0x222200  selector 1: every id (with the total); selector 2: the id of a path
//   0x222408  query by id: class 0 path, 1 index, 2 standard information,
//             4 cache configuration, 5 custom property; class 6 location by path
//   0x22240c  set by id: class 1 index, 3 flush, 4 cache configuration,
//             5 custom property, 7 changed regions
//   0x222808  end a session
// A malformed request answers E_INVALIDARG, an unknown path or id 0x80070002.
// Paths compare without regard to case. Paths the driver reports are in the
// device form (\Device\HarddiskVolumeN\...) when its volume table names the
// drive, else "\??\" followed by the DOS path.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hostsim::fct {

constexpr std::uint32_t kOffline = 0xFFFFFFFF;

constexpr std::int32_t kInvalidArg = static_cast<std::int32_t>(0x80070057);
constexpr std::int32_t kNotFound = static_cast<std::int32_t>(0x80070002);
constexpr std::int32_t kInvalidFunction = static_cast<std::int32_t>(0x80070001);
constexpr std::int32_t kShuttingDown = static_cast<std::int32_t>(0x80070015);  // device not ready

using Guid = std::array<std::uint8_t, 16>;

struct Property {
    std::uint32_t type = 0;
    std::string value;
};

struct File {
    std::u16string path;  // the DOS path as the caller gave it
    std::uint32_t id = kOffline;
    Guid generation{};
    Guid owner{};
    std::uint16_t currentIndex = 0;
    std::uint32_t blockSize = 0;
    std::uint32_t options = 0;
    std::uint64_t maxFlatSize = 0;
    std::uint64_t maxIndirectSize = 0;
    std::map<std::u16string, Property> properties;
};

struct Region {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// One region message as the driver received it.
struct RegionBatch {
    std::uint32_t fileId = 0;
    std::vector<Region> regions;
};

// One message as the driver received it.
struct Received {
    std::uint32_t code = 0;
    std::string message;
    std::uint32_t capacity = 0;
};

// What the driver does with messages of one code. Unset parts keep the
// normal behaviour; `times` 0 applies the rule until the rules are cleared.
struct Rule {
    std::uint32_t code = 0;
    std::optional<std::int32_t> hr;     // answer this and do nothing
    std::optional<std::uint32_t> size;  // reply exactly this many bytes (cut, or grown with zeros)
    std::optional<std::uint32_t> echo;  // the reply's first u32
    std::uint32_t delayMs = 0;          // wait before answering
    std::uint32_t times = 0;
};

inline Rule FailRule(std::uint32_t code, std::int32_t hr) {
    Rule r;
    r.code = code;
    r.hr = hr;
    return r;
}
inline Rule SizeRule(std::uint32_t code, std::uint32_t size) {
    Rule r;
    r.code = code;
    r.size = size;
    return r;
}
inline Rule EchoRule(std::uint32_t code, std::uint32_t echo) {
    Rule r;
    r.code = code;
    r.echo = echo;
    return r;
}
inline Rule DelayRule(std::uint32_t code, std::uint32_t delayMs, std::uint32_t times = 0) {
    Rule r;
    r.code = code;
    r.delayMs = delayMs;
    r.times = times;
    return r;
}

struct Location {
    std::uint32_t kind = 1;
    std::uint32_t state = 1;
};

class Driver {
public:
    Driver();

    // The exchange on the port: `reply` receives at most `capacity` bytes.
    std::int32_t Exchange(std::string_view message, std::uint32_t capacity, std::string& reply);
    // The filter manager's DOS name of a volume ("\Device\HarddiskVolume2" with or without its backslash).
    std::int32_t DosName(std::u16string_view volume, std::u16string& dos);

    // ---- set-up ----
    void SetVersion(std::uint16_t w0, std::uint16_t w1, std::uint16_t compatible, std::uint16_t current);
    // The store path as a DOS path; none: the store-path query answers E_INVALIDARG.
    void SetStorePath(std::optional<std::u16string> dosPath);
    std::optional<std::u16string> StorePath() const;
    // Tracks a file (as an add would); an offline file has no id. Returns its id.
    std::uint32_t Track(std::u16string_view path, bool offline = false);
    // Tracks `count` files named C:\Bulk\<n>.vhdx.
    void TrackMany(std::uint32_t count);
    // Adds of this path answer the offline id.
    void SetOfflineOnAdd(std::u16string_view path);
    void SetLocation(std::u16string_view path, Location location);
    // The file as the driver holds it.
    std::optional<File> FindFile(std::u16string_view path) const;
    std::optional<File> FindFile(std::uint32_t id) const;
    std::vector<File> Files() const;
    // DOS name of a volume; an empty name removes the volume.
    void SetVolume(std::u16string_view volume, std::u16string_view dos);
    // After the listing answer number `afterCalls` (counting from now, from 1), `count` more files are tracked.
    void GrowListingAfter(std::uint32_t afterCalls, std::uint32_t count);

    void AddRule(const Rule& rule);
    void ClearRules();

    // ---- logs ----
    std::vector<Received> Log() const;
    std::vector<RegionBatch> RegionLog() const;
    std::vector<std::uint32_t> EndedSessions() const;
    void ClearLogs();
    // Whether messages are kept in Log (on by default; the region log is always kept).
    void SetMessageLog(bool on);

    // Ends every wait; later exchanges answer kShuttingDown.
    void Shutdown();

private:
    struct Entry {
        File file;
        bool offline = false;
    };

    std::int32_t Handle(std::uint32_t code, std::string_view m, std::uint32_t capacity, std::string& reply);
    std::int32_t Query(std::string_view m, std::string& reply);
    std::int32_t Set(std::string_view m, std::string& reply);
    std::int32_t Add(std::u16string_view path, std::uint32_t options, std::uint32_t blockSize, const Guid* owner,
                     std::string& reply);
    Entry* ByPath(std::u16string_view path);
    const Entry* ByPath(std::u16string_view path) const;
    Entry* ById(std::uint32_t id);
    const Entry* ById(std::uint32_t id) const;
    Entry& NewEntry(std::u16string_view path, bool offline);
    void EraseEntry(const Entry& e);
    std::u16string ReportedPath(std::u16string_view dos) const;
    void AfterListing();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::array<std::uint16_t, 4> version_{1, 0, 6, 7};
    std::optional<std::u16string> store_;
    std::vector<Entry> files_;
    // The ids of the online entries in the order of files_, kept with them (an entry's id and
    // state never change): what a listing answers.
    std::vector<std::uint32_t> onlineIds_;
    std::vector<std::u16string> offlineOnAdd_;
    std::vector<std::pair<std::u16string, Location>> locations_;
    std::vector<std::pair<std::u16string, std::u16string>> volumes_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> growth_;  // {calls left, count}
    std::vector<Rule> rules_;
    std::vector<Received> log_;
    std::vector<RegionBatch> regions_;
    std::vector<std::uint32_t> ended_;
    std::uint32_t nextId_ = 1;
    std::uint32_t nextGeneration_ = 1;
    bool logMessages_ = true;
    bool shutdown_ = false;
};

}  // namespace hostsim::fct
