#include "HostSim/fctdriver/driver.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include "HostSim/cim/text.h"

namespace hostsim::fct {

namespace {

constexpr std::uint32_t kVersionOrStore = 0x222000;
constexpr std::uint32_t kSetStore = 0x222004;
constexpr std::uint32_t kList = 0x222200;
constexpr std::uint32_t kAdd = 0x222400;
constexpr std::uint32_t kRemoveById = 0x222404;
constexpr std::uint32_t kQuery = 0x222408;
constexpr std::uint32_t kSet = 0x22240c;
constexpr std::uint32_t kAddWithGuid = 0x222410;
constexpr std::uint32_t kRemoveByPath = 0x222414;
constexpr std::uint32_t kEndSession = 0x222808;

constexpr std::u16string_view kNtPrefix = u"\\??\\";

// Bounds-checked little-endian reads of a request.
class Reader {
public:
    explicit Reader(std::string_view m) : m_(m) {}
    bool U16(std::size_t at, std::uint16_t& v) const {
        if (at > m_.size() || m_.size() - at < 2) return false;
        v = static_cast<std::uint16_t>(Byte(at) | (Byte(at + 1) << 8));
        return true;
    }
    bool U32(std::size_t at, std::uint32_t& v) const {
        if (at > m_.size() || m_.size() - at < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(Byte(at + i)) << (8 * i);
        return true;
    }
    bool U64(std::size_t at, std::uint64_t& v) const {
        std::uint32_t lo = 0, hi = 0;
        if (!U32(at, lo) || !U32(at + 4, hi)) return false;
        v = lo | (static_cast<std::uint64_t>(hi) << 32);
        return true;
    }
    bool Bytes(std::size_t at, std::size_t n, std::string_view& out) const {
        if (at > m_.size() || m_.size() - at < n) return false;
        out = m_.substr(at, n);
        return true;
    }
    bool Units(std::size_t at, std::size_t bytes, std::u16string& out) const {
        std::string_view raw;
        if (bytes % 2 || !Bytes(at, bytes, raw)) return false;
        out.resize(bytes / 2);
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<char16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                           (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
        return true;
    }
    // The NT path field: u16 L, L bytes of "\??\" + path, a NUL unit. Gives the DOS path.
    bool NtPath(std::size_t at, std::u16string& dos) const {
        std::uint16_t length = 0;
        std::u16string text, nul;
        if (!U16(at, length) || !Units(at + 2, length, text) || !Units(at + 2 + length, 2, nul) || nul[0] != 0)
            return false;
        if (text.size() <= kNtPrefix.size() || text.compare(0, kNtPrefix.size(), kNtPrefix) != 0) return false;
        if (text.find(u'\0') != std::u16string::npos) return false;
        dos = text.substr(kNtPrefix.size());
        return true;
    }
    std::size_t Size() const { return m_.size(); }

private:
    unsigned Byte(std::size_t at) const { return static_cast<unsigned char>(m_[at]); }
    std::string_view m_;
};

void PutU16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void PutU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutU64(std::string& out, std::uint64_t v) {
    PutU32(out, static_cast<std::uint32_t>(v));
    PutU32(out, static_cast<std::uint32_t>(v >> 32));
}
void PutGuid(std::string& out, const Guid& g) { out.append(reinterpret_cast<const char*>(g.data()), g.size()); }
void PutText(std::string& out, std::u16string_view text) {
    for (char16_t c : text) PutU16(out, static_cast<std::uint16_t>(c));
}
// The reply path field: u16 length in bytes, then the text.
void PutPath(std::string& out, std::u16string_view text) {
    PutU16(out, static_cast<std::uint16_t>(std::min<std::size_t>(text.size() * 2, 0xFFFE)));
    PutText(out, text.substr(0, 0x7FFF));
}

Guid MakeGuid(std::uint32_t n) {
    Guid g{};
    g[0] = 0x5e;
    g[1] = 0xc7;
    for (int i = 0; i < 4; ++i) g[12 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    g[7] = 0x40;
    g[8] = 0x80;
    return g;
}

std::u16string Number(std::uint32_t n) {
    std::u16string out;
    for (char c : std::to_string(n)) out.push_back(static_cast<char16_t>(c));
    return out;
}

std::u16string StripSlash(std::u16string_view v) {
    while (!v.empty() && v.back() == u'\\') v.remove_suffix(1);
    return std::u16string(v);
}

}  // namespace

Driver::Driver() {
    volumes_.emplace_back(u"\\Device\\HarddiskVolume2", u"C:");
    volumes_.emplace_back(u"\\Device\\HarddiskVolume3", u"D:");
}

std::int32_t Driver::Exchange(std::string_view message, std::uint32_t capacity, std::string& reply) {
    reply.clear();
    std::unique_lock<std::mutex> lock(mu_);
    if (shutdown_) return kShuttingDown;
    std::uint32_t code = 0;
    if (!Reader(message).U32(0, code)) return kInvalidArg;
    if (logMessages_) log_.push_back({code, std::string(message), capacity});
    std::optional<Rule> rule;
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->code != code) continue;
        rule = *it;
        if (it->times != 0 && --it->times == 0) rules_.erase(it);
        break;
    }
    if (rule && rule->delayMs) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(rule->delayMs);
        cv_.wait_until(lock, until, [this] { return shutdown_; });
        if (shutdown_) return kShuttingDown;
    }
    if (rule && rule->hr) return *rule->hr;
    std::int32_t hr = Handle(code, message, capacity, reply);
    if (hr < 0) {
        reply.clear();
        return hr;
    }
    if (rule && rule->echo && reply.size() >= 4) {
        std::string echo;
        PutU32(echo, *rule->echo);
        reply.replace(0, 4, echo);
    }
    if (rule && rule->size) reply.resize(*rule->size, '\0');
    if (reply.size() > capacity) reply.resize(capacity);
    return hr;
}

std::int32_t Driver::Handle(std::uint32_t code, std::string_view m, std::uint32_t capacity, std::string& reply) {
    Reader r(m);
    switch (code) {
        case kVersionOrStore: {
            std::uint32_t cls = 0;
            if (!r.U32(4, cls)) return kInvalidArg;
            if (cls == 0) {
                for (auto w : version_) PutU16(reply, w);
                return 0;
            }
            if (cls != 1) return kInvalidArg;
            if (!store_) return kInvalidArg;
            PutU32(reply, 1);
            PutPath(reply, ReportedPath(*store_));
            return 0;
        }
        case kSetStore: {
            std::uint32_t cls = 0;
            std::u16string path;
            if (!r.U32(4, cls) || cls != 1 || !r.NtPath(8, path)) return kInvalidArg;
            store_ = path;
            return 0;
        }
        case kAdd: {
            std::uint32_t options = 0, block = 0;
            std::u16string path;
            if (!r.U32(4, options) || !r.U32(8, block) || !r.NtPath(12, path)) return kInvalidArg;
            return Add(path, options, block, nullptr, reply);
        }
        case kAddWithGuid: {
            std::uint32_t options = 0, block = 0;
            std::string_view raw;
            std::u16string path;
            if (!r.U32(4, options) || !r.U32(8, block) || !r.Bytes(12, 16, raw) || !r.NtPath(28, path))
                return kInvalidArg;
            Guid owner{};
            std::memcpy(owner.data(), raw.data(), owner.size());
            return Add(path, options, block, &owner, reply);
        }
        case kRemoveById: {
            std::uint32_t id = 0, options = 0;
            if (!r.U32(4, id) || !r.U32(8, options)) return kInvalidArg;
            const Entry* e = ById(id);
            if (!e) return kNotFound;
            EraseEntry(*e);
            return 0;
        }
        case kRemoveByPath: {
            std::uint32_t options = 0;
            std::u16string path;
            if (!r.U32(4, options) || !r.NtPath(8, path)) return kInvalidArg;
            const Entry* e = ByPath(path);
            if (!e) return kNotFound;
            EraseEntry(*e);
            return 0;
        }
        case kList: {
            std::uint32_t selector = 0;
            if (!r.U32(4, selector)) return kInvalidArg;
            if (selector == 2) {
                std::u16string path;
                if (!r.NtPath(8, path)) return kInvalidArg;
                const Entry* e = ByPath(path);
                if (!e) return kNotFound;
                PutU32(reply, static_cast<std::uint32_t>(files_.size()));
                PutU32(reply, 1);
                PutU32(reply, e->offline ? kOffline : e->file.id);
                return 0;
            }
            if (selector != 1) return kInvalidArg;
            const std::uint32_t total = static_cast<std::uint32_t>(onlineIds_.size());
            const std::uint32_t room = capacity < 8 ? 0 : (capacity - 8) / 4;
            const std::uint32_t returned = std::min(total, room);
            PutU32(reply, total);
            PutU32(reply, returned);
            if constexpr (std::endian::native == std::endian::little) {
                reply.append(reinterpret_cast<const char*>(onlineIds_.data()), 4 * std::size_t{returned});
            } else {
                for (std::uint32_t i = 0; i < returned; ++i) PutU32(reply, onlineIds_[i]);
            }
            AfterListing();
            return 0;
        }
        case kQuery: return Query(m, reply);
        case kSet: return Set(m, reply);
        case kEndSession: {
            std::uint32_t id = 0;
            if (!r.U32(4, id)) return kInvalidArg;
            ended_.push_back(id);
            return 0;
        }
        default: return kInvalidFunction;
    }
}

std::int32_t Driver::Add(std::u16string_view path, std::uint32_t options, std::uint32_t blockSize, const Guid* owner,
                         std::string& reply) {
    Entry* e = ByPath(path);
    if (!e) {
        bool offline = std::any_of(offlineOnAdd_.begin(), offlineOnAdd_.end(),
                                   [&](const std::u16string& p) { return cim::EqualsNoCase(p, path); });
        e = &NewEntry(path, offline);
        e->file.blockSize = blockSize;
        e->file.options = options;
        if (owner) e->file.owner = *owner;
    }
    PutU32(reply, e->offline ? kOffline : e->file.id);
    PutGuid(reply, e->file.generation);
    PutU16(reply, e->file.currentIndex);
    PutU16(reply, 0);
    return 0;
}

std::int32_t Driver::Query(std::string_view m, std::string& reply) {
    Reader r(m);
    std::uint32_t id = 0, cls = 0;
    if (!r.U32(4, id) || !r.U32(8, cls)) return kInvalidArg;
    if (cls == 6) {
        std::u16string path;
        if (!r.NtPath(12, path)) return kInvalidArg;
        Location where;
        auto it = std::find_if(locations_.begin(), locations_.end(),
                               [&](const auto& l) { return cim::EqualsNoCase(l.first, path); });
        if (it != locations_.end())
            where = it->second;
        else if (!ByPath(path))
            return kNotFound;
        PutU32(reply, 6);
        PutU32(reply, where.kind);
        PutU32(reply, where.state);
        return 0;
    }
    const Entry* e = ById(id);
    if (!e) return kNotFound;
    const File& f = e->file;
    switch (cls) {
        case 0:
            PutU32(reply, 0);
            PutPath(reply, ReportedPath(f.path));
            return 0;
        case 1:
            PutU32(reply, 1);
            PutGuid(reply, f.generation);
            PutU16(reply, f.currentIndex);
            return 0;
        case 2:
            PutU32(reply, 2);
            PutGuid(reply, f.generation);
            PutU16(reply, f.currentIndex);
            PutU16(reply, 0);
            PutU32(reply, f.blockSize);
            PutU32(reply, f.options);
            PutPath(reply, ReportedPath(f.path));
            return 0;
        case 4:
            PutU32(reply, 4);
            PutU64(reply, f.maxFlatSize);
            PutU64(reply, f.maxIndirectSize);
            return 0;
        case 5: {
            std::uint32_t zero = 0, nameBytes = 0;
            std::u16string name, nul;
            if (!r.U32(12, zero) || !r.U32(16, nameBytes) || nameBytes > 0xFFFF || !r.Units(20, nameBytes, name) ||
                !r.Units(20 + nameBytes, 2, nul) || nul[0] != 0 || name.empty())
                return kInvalidArg;
            auto it = f.properties.find(name);
            if (it == f.properties.end()) return static_cast<std::int32_t>(0x80070490);  // element not found
            PutU32(reply, 5);
            PutU32(reply, 0);
            PutU32(reply, it->second.type);
            PutU32(reply, static_cast<std::uint32_t>(it->second.value.size()));
            reply.append(it->second.value);
            return 0;
        }
        default: return kInvalidArg;
    }
}

std::int32_t Driver::Set(std::string_view m, std::string& reply) {
    Reader r(m);
    std::uint32_t id = 0, cls = 0;
    if (!r.U32(4, id) || !r.U32(8, cls)) return kInvalidArg;
    Entry* e = ById(id);
    if (!e) return kNotFound;
    File& f = e->file;
    switch (cls) {
        case 1: {
            std::string_view raw;
            std::uint32_t index = 0;
            if (!r.Bytes(12, 16, raw) || !r.U32(28, index)) return kInvalidArg;
            std::memcpy(f.generation.data(), raw.data(), 16);
            f.currentIndex = static_cast<std::uint16_t>(index);
            return 0;
        }
        case 3: {
            std::uint32_t one = 0;
            if (!r.U32(12, one) || one != 1) return kInvalidArg;
            ++f.currentIndex;
            PutGuid(reply, f.generation);
            PutU16(reply, f.currentIndex);
            PutU16(reply, 0);
            PutU32(reply, f.blockSize);
            PutU32(reply, f.options);
            PutPath(reply, ReportedPath(f.path));
            return 0;
        }
        case 4:
            if (!r.U64(12, f.maxFlatSize) || !r.U64(20, f.maxIndirectSize)) return kInvalidArg;
            return 0;
        case 5: {
            std::uint32_t two = 0, type = 0;
            std::uint16_t nameBytes = 0, nameOffset = 0, valueBytes = 0, valueOffset = 0;
            if (!r.U32(12, two) || !r.U32(16, type) || !r.U16(20, nameBytes) || !r.U16(22, nameOffset) ||
                !r.U16(24, valueBytes) || !r.U16(26, valueOffset))
                return kInvalidArg;
            std::u16string name, nul;
            std::string_view value;
            if (nameBytes == 0 || !r.Units(16u + nameOffset, nameBytes, name) ||
                !r.Units(16u + nameOffset + nameBytes, 2, nul) || nul[0] != 0)
                return kInvalidArg;
            if (valueBytes != 0 && !r.Bytes(16u + valueOffset, valueBytes, value)) return kInvalidArg;
            if (valueBytes == 0 && valueOffset != 0) return kInvalidArg;
            f.properties[name] = Property{type, std::string(value)};
            return 0;
        }
        case 7: {
            std::uint32_t count = 0;
            if (!r.U32(12, count) || count == 0 || (r.Size() - 16) / 16 < count) return kInvalidArg;
            RegionBatch batch;
            batch.fileId = id;
            batch.regions.resize(count);
            // The size was checked above: the regions are read straight from the message.
            const auto* in = reinterpret_cast<const unsigned char*>(m.data()) + 16;
            auto get64 = [&in] {
                std::uint64_t v = 0;
                for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(*in++) << (8 * i);
                return v;
            };
            for (auto& region : batch.regions) {
                region.offset = get64();
                region.length = get64();
            }
            regions_.push_back(std::move(batch));
            return 0;
        }
        default: return kInvalidArg;
    }
}

std::int32_t Driver::DosName(std::u16string_view volume, std::u16string& dos) {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutdown_) return kShuttingDown;
    const std::u16string name = StripSlash(volume);
    for (const auto& [v, d] : volumes_)
        if (cim::EqualsNoCase(v, name)) {
            dos = d;
            return 0;
        }
    return kNotFound;
}

std::u16string Driver::ReportedPath(std::u16string_view dos) const {
    for (const auto& [volume, drive] : volumes_) {
        if (drive.size() == 2 && dos.size() >= 3 && dos[2] == u'\\' && cim::EqualsNoCase(dos.substr(0, 2), drive))
            return volume + std::u16string(dos.substr(2));
    }
    return std::u16string(kNtPrefix) + std::u16string(dos);
}

void Driver::AfterListing() {
    for (auto it = growth_.begin(); it != growth_.end();) {
        if (--it->first == 0) {
            for (std::uint32_t i = 0; i < it->second; ++i) NewEntry(u"C:\\Grown\\" + Number(nextId_) + u".vhdx", false);
            it = growth_.erase(it);
        } else {
            ++it;
        }
    }
}

Driver::Entry& Driver::NewEntry(std::u16string_view path, bool offline) {
    Entry e;
    e.file.path = std::u16string(path);
    e.offline = offline;
    e.file.id = offline ? kOffline : nextId_++;
    e.file.generation = MakeGuid(nextGeneration_++);
    if (!e.offline) onlineIds_.push_back(e.file.id);
    files_.push_back(std::move(e));
    return files_.back();
}

void Driver::EraseEntry(const Entry& e) {
    if (!e.offline) onlineIds_.erase(std::find(onlineIds_.begin(), onlineIds_.end(), e.file.id));
    files_.erase(files_.begin() + (&e - files_.data()));
}

Driver::Entry* Driver::ByPath(std::u16string_view path) {
    for (auto& e : files_)
        if (cim::EqualsNoCase(e.file.path, path)) return &e;
    return nullptr;
}
const Driver::Entry* Driver::ByPath(std::u16string_view path) const { return const_cast<Driver*>(this)->ByPath(path); }
Driver::Entry* Driver::ById(std::uint32_t id) {
    if (id == kOffline) return nullptr;
    for (auto& e : files_)
        if (!e.offline && e.file.id == id) return &e;
    return nullptr;
}
const Driver::Entry* Driver::ById(std::uint32_t id) const { return const_cast<Driver*>(this)->ById(id); }

void Driver::SetVersion(std::uint16_t w0, std::uint16_t w1, std::uint16_t compatible, std::uint16_t current) {
    std::lock_guard<std::mutex> lock(mu_);
    version_ = {w0, w1, compatible, current};
}

void Driver::SetStorePath(std::optional<std::u16string> dosPath) {
    std::lock_guard<std::mutex> lock(mu_);
    store_ = std::move(dosPath);
}

std::optional<std::u16string> Driver::StorePath() const {
    std::lock_guard<std::mutex> lock(mu_);
    return store_;
}

std::uint32_t Driver::Track(std::u16string_view path, bool offline) {
    std::lock_guard<std::mutex> lock(mu_);
    if (Entry* e = ByPath(path)) return e->offline ? kOffline : e->file.id;
    return NewEntry(path, offline).file.id;
}

void Driver::TrackMany(std::uint32_t count) {
    std::lock_guard<std::mutex> lock(mu_);
    files_.reserve(files_.size() + count);
    for (std::uint32_t i = 0; i < count; ++i) NewEntry(u"C:\\Bulk\\" + Number(nextId_) + u".vhdx", false);
}

void Driver::SetOfflineOnAdd(std::u16string_view path) {
    std::lock_guard<std::mutex> lock(mu_);
    offlineOnAdd_.emplace_back(path);
}

void Driver::SetLocation(std::u16string_view path, Location location) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& l : locations_)
        if (cim::EqualsNoCase(l.first, path)) {
            l.second = location;
            return;
        }
    locations_.emplace_back(std::u16string(path), location);
}

std::optional<File> Driver::FindFile(std::u16string_view path) const {
    std::lock_guard<std::mutex> lock(mu_);
    const Entry* e = ByPath(path);
    if (!e) return std::nullopt;
    return e->file;
}

std::optional<File> Driver::FindFile(std::uint32_t id) const {
    std::lock_guard<std::mutex> lock(mu_);
    const Entry* e = ById(id);
    if (!e) return std::nullopt;
    return e->file;
}

std::vector<File> Driver::Files() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<File> out;
    for (const auto& e : files_) out.push_back(e.file);
    return out;
}

void Driver::SetVolume(std::u16string_view volume, std::u16string_view dos) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::u16string name = StripSlash(volume);
    auto it = std::find_if(volumes_.begin(), volumes_.end(),
                           [&](const auto& v) { return cim::EqualsNoCase(v.first, name); });
    if (dos.empty()) {
        if (it != volumes_.end()) volumes_.erase(it);
    } else if (it != volumes_.end()) {
        it->second = std::u16string(dos);
    } else {
        volumes_.emplace_back(name, std::u16string(dos));
    }
}

void Driver::GrowListingAfter(std::uint32_t afterCalls, std::uint32_t count) {
    std::lock_guard<std::mutex> lock(mu_);
    growth_.emplace_back(afterCalls, count);
}

void Driver::AddRule(const Rule& rule) {
    std::lock_guard<std::mutex> lock(mu_);
    rules_.push_back(rule);
}

void Driver::ClearRules() {
    std::lock_guard<std::mutex> lock(mu_);
    rules_.clear();
}

std::vector<Received> Driver::Log() const {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
}

std::vector<RegionBatch> Driver::RegionLog() const {
    std::lock_guard<std::mutex> lock(mu_);
    return regions_;
}

std::vector<std::uint32_t> Driver::EndedSessions() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
}

void Driver::ClearLogs() {
    std::lock_guard<std::mutex> lock(mu_);
    log_.clear();
    regions_.clear();
    ended_.clear();
}

void Driver::SetMessageLog(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    logMessages_ = on;
}

void Driver::Shutdown() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        shutdown_ = true;
    }
    cv_.notify_all();
}

}  // namespace hostsim::fct
