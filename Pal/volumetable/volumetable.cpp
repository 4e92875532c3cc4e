#include "Pal/volumetable/volumetable.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "Pal/filereplace/filereplace.h"
#include "Pal/textcodec/textcodec.h"

namespace pal::volumetable {
namespace {

constexpr std::uint32_t kMaxDriveType = 6;  // DRIVE_RAMDISK

std::atomic<std::chrono::milliseconds> g_lockWait{std::chrono::seconds(10)};

char16_t UpperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool EqualNoCaseAscii(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char16_t x, char16_t y) { return UpperAscii(x) == UpperAscii(y); });
}

bool IsHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

std::u16string LowerAscii(std::u16string text) {
    for (auto& c : text)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return text;
}

bool IsGuid(std::u16string_view text) {
    if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return false;
    for (std::size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != u'-' : !IsHex(text[i])) return false;
    }
    return true;
}

std::string Utf8(std::u16string_view text) { return textcodec::Utf16ToUtf8(text, textcodec::BadInput::Replace).text; }

// A name of a mount folder's path: no control character, none of <>:"/\|?*, not "." or "..".
bool IsComponent(std::u16string_view name) {
    if (name.empty() || name == u"." || name == u"..") return false;
    return std::none_of(name.begin(), name.end(), [](char16_t c) {
        return c < 0x20 || std::u16string_view(u"<>:\"/\\|?*").find(c) != std::u16string_view::npos;
    });
}

bool IsMountPath(std::u16string_view path) {
    const char16_t letter = UpperAscii(path.empty() ? u'\0' : path[0]);
    if (path.size() < 3 || letter < u'A' || letter > u'Z' || path[1] != u':' || path[2] != u'\\' ||
        path.back() != u'\\')
        return false;
    std::u16string_view rest = path.substr(3);
    while (!rest.empty()) {
        const std::size_t sep = rest.find(u'\\');
        if (!IsComponent(rest.substr(0, sep))) return false;
        rest.remove_prefix(sep + 1);
    }
    return true;
}

// A decimal number of at most ten digits that fits 32 bits.
std::optional<std::uint32_t> Number(std::string_view text) {
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const unsigned long long value = std::stoull(std::string(text));
    if (value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Calls f for each piece of a text split at `separator`.
template <class F>
void ForEachPiece(std::string_view text, char separator, F&& f) {
    while (true) {
        const std::size_t at = text.find(separator);
        f(text.substr(0, at));
        if (at == std::string_view::npos) return;
        text.remove_prefix(at + 1);
    }
}

bool IsKnownKey(std::string_view key) {
    for (const char* k : {"volume", "device", "mount", "fs", "type", "media", "disks", "fail"})
        if (key == k) return true;
    return false;
}

bool IsCallName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The volume of a volume line (starting "volume="), or why it is none.
std::string ParseVolume(std::string_view line, Volume& volume) {
    std::vector<std::string> seen;
    std::string why;
    ForEachPiece(line, '|', [&](std::string_view field) {
        if (!why.empty()) return;
        const std::size_t eq = field.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            why = "field '" + std::string(field) + "' is no key=value";
            return;
        }
        const std::string key(field.substr(0, eq));
        const std::string_view value = field.substr(eq + 1);
        const bool known = IsKnownKey(key);
        if (known && key != "mount" && std::find(seen.begin(), seen.end(), key) != seen.end()) {
            why = "key '" + key + "' given twice";
            return;
        }
        seen.push_back(key);
        const auto wide = textcodec::Utf8ToUtf16(value, textcodec::BadInput::Refuse);
        if (!wide) {
            why = "the value of '" + key + "' is no UTF-8 text";
            return;
        }
        if (key == "volume") {
            volume.guid = LowerAscii(wide.text);
        } else if (key == "device") {
            const auto n = Number(value);
            if (!n || *n == 0) why = "bad device number '" + std::string(value) + "' (1 or more)";
            if (n) volume.device = *n;
        } else if (key == "mount") {
            volume.mountPaths.push_back(wide.text);
        } else if (key == "fs") {
            volume.fileSystem = wide.text;
        } else if (key == "type") {
            const auto n = Number(value);
            if (!n || *n > kMaxDriveType) why = "bad drive type '" + std::string(value) + "' (0 to 6)";
            if (n) volume.driveType = *n;
        } else if (key == "media") {
            if (value != "0" && value != "1") why = "bad media flag '" + std::string(value) + "' (0 or 1)";
            volume.media = value == "1";
        } else if (key == "disks") {
            if (value.empty()) return;
            ForEachPiece(value, ',', [&](std::string_view item) {
                const auto n = Number(item);
                if (!n && why.empty()) why = "bad disk number '" + std::string(item) + "'";
                if (n) volume.disks.push_back(*n);
            });
        } else if (key == "fail") {
            if (value.empty()) return;
            ForEachPiece(value, ',', [&](std::string_view item) {
                const std::size_t colon = item.find(':');
                const auto code = colon == std::string_view::npos ? std::nullopt : Number(item.substr(colon + 1));
                if ((!code || !IsCallName(item.substr(0, colon))) && why.empty())
                    why = "bad failure '" + std::string(item) + "' (call:error)";
                if (code) volume.failures.emplace_back(std::string(item.substr(0, colon)), *code);
            });
        } else {
            volume.otherFields.emplace_back(field);
        }
    });
    if (why.empty()) why = Check(volume);
    return why;
}

std::string FormatVolume(const Volume& v) {
    std::string line = "volume=" + Utf8(v.guid);
    if (v.device) line += "|device=" + std::to_string(v.device);
    for (const auto& m : v.mountPaths) line += "|mount=" + Utf8(m);
    if (!v.fileSystem.empty()) line += "|fs=" + Utf8(v.fileSystem);
    if (v.driveType != 3) line += "|type=" + std::to_string(v.driveType);
    if (!v.media) line += "|media=0";
    for (std::size_t i = 0; i < v.disks.size(); ++i) line += (i ? "," : "|disks=") + std::to_string(v.disks[i]);
    for (std::size_t i = 0; i < v.failures.size(); ++i)
        line += (i ? "," : "|fail=") + v.failures[i].first + ":" + std::to_string(v.failures[i].second);
    for (const auto& f : v.otherFields) line += "|" + f;
    return line;
}

bool IsCommentLine(std::string_view line) { return line.empty() || line[0] == '#'; }

std::string ErrnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// An open file that closes itself (and so drops its flock).
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::u16string Volume::Name() const { return u"\\\\?\\Volume" + guid + u"\\"; }

std::optional<std::uint32_t> Volume::FailureOf(std::string_view call) const {
    for (const auto& [name, error] : failures)
        if (name == call) return error;
    return std::nullopt;
}

std::string Check(const Volume& v) {
    if (!IsGuid(v.guid)) return "bad volume GUID '" + Utf8(v.guid) + "' ({8-4-4-4-12 hex digits})";
    if (v.driveType > kMaxDriveType) return "bad drive type '" + std::to_string(v.driveType) + "' (0 to 6)";
    for (std::size_t i = 0; i < v.mountPaths.size(); ++i) {
        if (!IsMountPath(v.mountPaths[i]))
            return "bad mount path '" + Utf8(v.mountPaths[i]) + "' (X:\\ or X:\\folder\\)";
        for (std::size_t j = 0; j < i; ++j)
            if (EqualNoCaseAscii(v.mountPaths[i], v.mountPaths[j]))
                return "mount path '" + Utf8(v.mountPaths[i]) + "' given twice";
    }
    for (const auto& f : v.fileSystem)
        if (f < 0x20 || f == u'|') return "bad file system name '" + Utf8(v.fileSystem) + "'";
    for (const auto& [call, error] : v.failures)
        if (!IsCallName(call)) return "bad failure '" + call + "' (call:error)";
    for (const auto& f : v.otherFields) {
        const std::size_t eq = f.find('=');
        if (eq == std::string::npos || eq == 0 || f.find_first_of("|\n\r") != std::string::npos)
            return "field '" + f + "' is no key=value";
        if (IsKnownKey(std::string_view(f).substr(0, eq))) return "field '" + f + "' is no other field";
    }
    return {};
}

std::string Table::Conflict(const Volume& v, const Line* self) const {
    for (const Line& line : lines_) {
        if (&line == self || !line.volume) continue;
        const Volume& other = *line.volume;
        if (other.guid == v.guid) return "volume " + Utf8(v.guid) + " is already in the table";
        if (v.device && other.device == v.device)
            return "device HarddiskVolume" + std::to_string(v.device) + " is already volume " + Utf8(other.guid);
        for (const auto& mine : v.mountPaths)
            for (const auto& theirs : other.mountPaths)
                if (EqualNoCaseAscii(mine, theirs))
                    return "mount path '" + Utf8(mine) + "' is already volume " + Utf8(other.guid);
    }
    return {};
}

Table Table::Parse(std::string_view text) {
    Table table;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty()) return table;
    // What the volumes so far hold, so that a line is checked against them in
    // log time (every platform call reads the table); Conflict words a clash.
    std::set<std::u16string> guids, mountPaths;
    std::set<std::uint32_t> devices;
    const auto folded = [](const std::u16string& path) {
        std::u16string out(path);
        for (auto& c : out) c = UpperAscii(c);
        return out;
    };
    const auto clashes = [&](const Volume& v) {
        if (guids.count(v.guid) || (v.device && devices.count(v.device))) return true;
        return std::any_of(v.mountPaths.begin(), v.mountPaths.end(),
                           [&](const std::u16string& m) { return mountPaths.count(folded(m)) != 0; });
    };
    ForEachPiece(text, '\n', [&](std::string_view line) {
        Line entry;
        entry.text = std::string(line);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (IsCommentLine(line)) {
        } else if (line.substr(0, 7) != "volume=") {
            entry.reason = "not a volume line (it starts with no volume=)";
        } else {
            Volume volume;
            entry.reason = ParseVolume(line, volume);
            if (entry.reason.empty() && clashes(volume)) entry.reason = table.Conflict(volume, nullptr);
            if (entry.reason.empty()) {
                guids.insert(volume.guid);
                if (volume.device) devices.insert(volume.device);
                for (const auto& m : volume.mountPaths) mountPaths.insert(folded(m));
                entry.volume = std::move(volume);
            }
        }
        table.lines_.push_back(std::move(entry));
    });
    return table;
}

std::string Table::Format() const {
    std::string text;
    for (const Line& line : lines_) (text += line.volume ? FormatVolume(*line.volume) : line.text) += '\n';
    return text;
}

std::vector<Volume> Table::Volumes() const {
    std::vector<Volume> volumes;
    for (const Line& line : lines_)
        if (line.volume) volumes.push_back(*line.volume);
    return volumes;
}

std::vector<Problem> Table::Problems() const {
    std::vector<Problem> problems;
    for (std::size_t i = 0; i < lines_.size(); ++i)
        if (!lines_[i].reason.empty()) problems.push_back({i + 1, lines_[i].reason});
    return problems;
}

std::optional<Volume> Table::Find(std::u16string_view guid) const {
    for (const Line& line : lines_)
        if (line.volume && EqualNoCaseAscii(line.volume->guid, guid)) return line.volume;
    return std::nullopt;
}

std::string Table::Put(Volume volume) {
    volume.guid = LowerAscii(volume.guid);
    if (std::string why = Check(volume); !why.empty()) return why;
    Line* self = nullptr;
    for (Line& line : lines_)
        if (line.volume && line.volume->guid == volume.guid) self = &line;
    if (std::string why = Conflict(volume, self); !why.empty()) return why;
    if (self) {
        self->volume = std::move(volume);
    } else {
        lines_.push_back(Line{std::move(volume), {}, {}});
    }
    return {};
}

bool Table::Remove(std::u16string_view guid) {
    const auto it = std::find_if(lines_.begin(), lines_.end(), [&](const Line& line) {
        return line.volume && EqualNoCaseAscii(line.volume->guid, guid);
    });
    if (it == lines_.end()) return false;
    lines_.erase(it);
    return true;
}

void SetLockWait(std::chrono::milliseconds wait) { g_lockWait.store(wait); }

std::string HostFolderOf(std::u16string_view mountPath, const std::string& root) {
    std::string folder = hostroot::Drive(static_cast<char>(UpperAscii(mountPath[0])), root);
    std::u16string_view rest = mountPath.substr(3);
    while (!rest.empty()) {
        const std::size_t sep = rest.find(u'\\');
        folder += "/" + Utf8(rest.substr(0, sep));
        rest.remove_prefix(sep == std::u16string_view::npos ? rest.size() : sep + 1);
    }
    return folder;
}

Table Read(const std::string& root) { return *ReadShared(root); }

std::shared_ptr<const Table> ReadShared(const std::string& root) {
    std::ifstream in(hostroot::VolumeTable(root), std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    std::string text = std::move(read).str();
    // The volume functions read the table at every call, and a host's table
    // seldom changes: the text last parsed is kept with its table, and a text
    // equal to it byte for byte is not parsed again. The text itself is always
    // read, so that every change is seen however it was written.
    struct Parsed {
        std::string root;
        std::string text;
        Table table;
    };
    static std::mutex lock;
    static std::shared_ptr<const Parsed> last;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (last && last->root == root && last->text == text) return {last, &last->table};
    }
    auto parsed = std::make_shared<Parsed>(Parsed{root, std::move(text), Table()});
    parsed->table = Table::Parse(parsed->text);
    std::lock_guard<std::mutex> hold(lock);
    last = parsed;
    return {last, &last->table};
}

std::string Update(const std::function<void(Table&)>& change, const std::string& root) {
    const std::string path = hostroot::VolumeTable(root);
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    Fd lock;
    lock.fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock.fd < 0) return ErrnoText("cannot open", path + ".lock");
    // A writer holds the lock for one read and write of the table: the lock
    // is asked for again, more slowly each time, until the wait is over.
    const auto deadline = std::chrono::steady_clock::now() + g_lockWait.load();
    for (std::chrono::milliseconds pause(1); ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0;
         pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return ErrnoText("cannot lock", path + ".lock");
        if (std::chrono::steady_clock::now() >= deadline)
            return "cannot lock " + path + ".lock: another writer held it for longer than " +
                   std::to_string(g_lockWait.load().count()) + " ms";
        std::this_thread::sleep_for(pause);
    }
    Table table = Read(root);
    change(table);
    return pal::filereplace::ReplaceFile(path, table.Format()).text;
}

}  // namespace pal::volumetable
