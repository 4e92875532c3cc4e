/*
 * Keeps the host's accounts, memberships, rights and token description in a text file and converts
 * between that text, the Database structure and binary SIDs. LoadDatabase reads the file through
 * ParseDatabase and falls back to DefaultDatabase when it is absent or refused. UpdateDatabase
 * takes the lock file around the whole of load, change, format and replace, so that one writer
 * does not undo what another has just stored. Readers take no lock, which is why the file is
 * replaced as a whole and not edited in place.
 */
#include "Pal/security/secdb.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Pal/hostroot/hostroot.h"
#include "Pal/base/winerror.h"
#include "Pal/filereplace/filereplace.h"
#include "Pal/security/internal.h"
#include "Pal/textcodec/textcodec.h"

namespace pal::security {
namespace {

// Counted in bytes, without the line end. Blank lines and comments are skipped before the check,
// so a long comment passes.
constexpr std::size_t kMaxLineLength = 4096;
constexpr std::size_t kMaxDatabaseSize = 4 * 1024 * 1024;
constexpr std::size_t kMaxNameLength = 256;  // UTF-16 units of a name, domain or right

std::string Folder() { return hostroot::Security(); }
std::string FilePath() { return hostroot::Accounts(); }
std::string LockPath() { return hostroot::AccountsLock(); }

// Empty fields are kept: n bars give n + 1 fields. "account|S-1-1-0||Everyone|wellknowngroup"
// splits into five with an empty third, which is how an account without a domain still has the
// right number of fields.
std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = line.find('|', start);
        if (bar == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, bar - start));
        start = bar + 1;
    }
}

struct UseName {
    const char* text;
    int use;
};
// Read in both directions: ParseDatabase turns the text into the number, comparing case exactly,
// and FormatDatabase turns the number back into the text.
constexpr UseName kUses[] = {
    {"user", SidTypeUser},
    {"group", SidTypeGroup},
    {"domain", SidTypeDomain},
    {"alias", SidTypeAlias},
    {"wellknowngroup", SidTypeWellKnownGroup},
    {"computer", SidTypeComputer},
};

// Takes decimal, or hexadecimal after 0x, up to 32 bits. On failure value keeps what it had.
bool ParseNumber(const std::string& text, DWORD& value) {
    if (text.empty() || text.size() > 12) return false;
    int base = 10;
    std::size_t i = 0;
    // A bare "0x" has just two characters, so it stays in base 10 and is refused at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    std::uint64_t v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * base + d;
        // Tested after each digit, so v is below 2^32 before the next multiplication and cannot
        // wrap. "0x1FFFFFFFF" fails at its ninth digit.
        if (v > 0xFFFFFFFFu) return false;
    }
    value = static_cast<DWORD>(v);
    return true;
}

// Turns a field into UTF-16 and enforces the rules for names. The length counts UTF-16 units, so a
// character outside the basic plane counts twice. Control characters are refused because a line
// feed or a final carriage return would not survive being written and read again. An empty name
// passes; whether it is allowed depends on the record.
std::u16string RequireName(const std::string& text, std::size_t lineNo) {
    auto converted = textcodec::Utf8ToUtf16(text, textcodec::BadInput::Refuse);
    if (!converted) throw DatabaseError("line " + std::to_string(lineNo) + ": a name that is not UTF-8 text");
    std::u16string name = std::move(converted.text);
    if (name.size() > kMaxNameLength) throw DatabaseError("line " + std::to_string(lineNo) + ": name too long");
    for (char16_t c : name)
        if (c < 0x20 || c == 0x7F)
            throw DatabaseError("line " + std::to_string(lineNo) + ": control character in a name");
    return name;
}

// Accepts what SidFromText accepts, the two-letter aliases included, so a file that says "BA" is
// written back by FormatDatabase as "S-1-5-32-544".
SidBytes RequireSid(const std::string& text, std::size_t lineNo) {
    const auto wide = textcodec::Utf8ToUtf16(text, textcodec::BadInput::Refuse);
    auto sid = wide ? SidFromText(wide.text) : std::nullopt;
    if (!sid) throw DatabaseError("line " + std::to_string(lineNo) + ": invalid SID '" + text + "'");
    return *sid;
}

std::string AttributesText(DWORD value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", value);
    return buf;
}

// Builds the binary layout: revision, count, six authority bytes with the highest first, then four
// bytes for each sub-authority with the lowest first. Authority 5 with {32, 544} gives 1, 2, 0 0 0
// 0 0 5, 32 0 0 0, 0x20 2 0 0.
SidBytes MakeSid(std::uint64_t authority, std::initializer_list<DWORD> subs) {
    SidBytes s;
    s.push_back(1);
    s.push_back(static_cast<std::uint8_t>(subs.size()));
    for (int i = 5; i >= 0; --i) s.push_back(static_cast<std::uint8_t>(authority >> (8 * i)));
    for (DWORD sub : subs)
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<std::uint8_t>(sub >> (8 * i)));
    return s;
}

struct Alias {
    const char16_t* alias;
    std::uint64_t authority;
    // An initializer_list does not own its elements. The arrays behind these last because kAliases
    // is static; an Alias put together from a temporary list would dangle.
    std::initializer_list<DWORD> subs;
};
const Alias kAliases[] = {
    {u"WD", 1, {0}},       {u"CO", 3, {0}},       {u"CG", 3, {1}},       {u"NU", 5, {2}},       {u"IU", 5, {4}},
    {u"SU", 5, {6}},       {u"AN", 5, {7}},       {u"AU", 5, {11}},      {u"RC", 5, {12}},      {u"SY", 5, {18}},
    {u"LS", 5, {19}},      {u"NS", 5, {20}},      {u"BA", 5, {32, 544}}, {u"BU", 5, {32, 545}}, {u"BG", 5, {32, 546}},
    {u"PU", 5, {32, 547}}, {u"AO", 5, {32, 548}}, {u"SO", 5, {32, 549}}, {u"PO", 5, {32, 550}}, {u"BO", 5, {32, 551}},
    {u"RE", 5, {32, 552}}, {u"RD", 5, {32, 555}},
};

// Upper-case first label of the host name, cut to 15 characters: "hv01.lan" becomes "HV01".
// DefaultDatabase uses it both as machine name and as the domain of the local users.
std::string HostName() {
    char buf[256] = {};
    // The last byte is kept out of the call, so the zeroed buffer stays terminated even when a
    // long name is cut.
    if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "KORVOHOST";
    std::string name(buf);
    if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    for (auto& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (name.size() > 15) name.resize(15);
    return name;
}

// A missing file is no error: the result is true with exists false. False means that the file
// could not be opened for another reason, which LoadDatabase reports.
bool ReadFile(const std::string& path, std::string& text, bool& exists) {
    exists = false;
    std::ifstream in(path, std::ios::binary);
    // The stream does not say why it failed, so the errno left by the open decides; no other call
    // may come in between.
    if (!in) return errno == ENOENT;
    exists = true;
    std::ostringstream buf;
    buf << in.rdbuf();
    text = buf.str();
    return true;
}

// The folders are made first because a new host root may have neither. An existing folder makes
// mkdir fail, so its result is ignored; if a folder really is lacking, the replacement fails and
// throws. Callers hold the HostLock.
void WriteFileAtomically(const std::string& text) {
    ::mkdir(HostRoot().c_str(), 0777);
    ::mkdir(Folder().c_str(), 0777);
    if (const auto written = pal::filereplace::ReplaceFile(FilePath(), text); written.error)
        throw DatabaseError(written.text);
}

// Exclusive lock between the processes that write the database. It is taken on a file of its own
// because replacing the accounts file puts a new inode in its place, and a lock on the old one
// would no longer keep others out. A second HostLock in the same process blocks too, since flock
// belongs to the open file description.
class HostLock {
public:
    HostLock() {
        ::mkdir(HostRoot().c_str(), 0777);
        ::mkdir(Folder().c_str(), 0777);
        // O_CLOEXEC keeps the descriptor out of programs started meanwhile; an inherited copy
        // would hold the lock after this object has gone.
        fd_ = ::open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        // What a writer killed before its rename left holds nothing that is
        // read; without this it would stay for good.
        pal::filereplace::RemoveAbandonedNewFiles(Folder());
    }
    ~HostLock() {
        // Closing releases the lock. The lock file stays, because removing it would let two
        // writers lock different inodes under one name.
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

// Two characters can be nothing but an alias, since the shortest numeric form, such as "S-1-5",
// has five. Anything that breaks a rule gives nullopt; no partial SID is returned.
std::optional<SidBytes> SidFromText(std::u16string_view text) {
    if (text.size() == 2) {
        for (const auto& a : kAliases)
            if (EqualNoCaseAscii(text, a.alias)) return MakeSid(a.authority, a.subs);
        return std::nullopt;
    }
    if (text.size() < 5 || text.size() > 256) return std::nullopt;
    if (!(text[0] == u'S' || text[0] == u's') || text[1] != u'-') return std::nullopt;
    // Revision, authority, then up to 15 sub-authorities, separated by '-'.
    std::vector<std::u16string_view> parts;
    std::size_t start = 2;
    while (true) {
        const std::size_t dash = text.find(u'-', start);
        // Empty pieces are kept so that they can be refused: "S-1--5" gives "1", "" and "5", and
        // the empty authority fails. "S-1-5-32-544" gives "1", "5", "32" and "544".
        parts.push_back(
            text.substr(start, dash == std::u16string_view::npos ? std::u16string_view::npos : dash - start));
        if (dash == std::u16string_view::npos) break;
        start = dash + 1;
    }
    // Revision and authority are required; sub-authorities may be absent.
    if (parts.size() < 2 || parts.size() > 2 + SID_MAX_SUB_AUTHORITIES) return std::nullopt;
    // Reads plain digits up to limit. The limit is tested after each digit, so v cannot wrap, and
    // out is set on success alone. Leading zeros are accepted: "032" reads as 32.
    auto decimal = [](std::u16string_view p, std::uint64_t limit, std::uint64_t& out) {
        if (p.empty() || p.size() > 20) return false;
        std::uint64_t v = 0;
        for (char16_t c : p) {
            if (c < u'0' || c > u'9') return false;
            v = v * 10 + (c - u'0');
            if (v > limit) return false;
        }
        out = v;
        return true;
    };
    std::uint64_t revision = 0;
    if (!decimal(parts[0], 255, revision) || revision != SID_REVISION) return std::nullopt;
    std::uint64_t authority = 0;
    std::u16string_view auth = parts[1];
    if (auth.size() > 2 && auth[0] == u'0' && (auth[1] == u'x' || auth[1] == u'X')) {
        // 14 characters are "0x" and 12 digits, the 48 bits that the six authority bytes hold. The
        // decimal form stops at 32 bits, so larger authorities need this one.
        if (auth.size() > 14) return std::nullopt;
        for (char16_t c : auth.substr(2)) {
            int d;
            if (c >= u'0' && c <= u'9')
                d = c - u'0';
            else if (c >= u'a' && c <= u'f')
                d = c - u'a' + 10;
            else if (c >= u'A' && c <= u'F')
                d = c - u'A' + 10;
            else
                return std::nullopt;
            authority = authority * 16 + d;
        }
    } else if (!decimal(auth, 0xFFFFFFFFu, authority)) {
        return std::nullopt;
    }
    SidBytes s;
    s.push_back(SID_REVISION);
    // The parts less revision and authority: 4 - 2 = 2 for "S-1-5-32-544", and 0 for "S-1-5".
    s.push_back(static_cast<std::uint8_t>(parts.size() - 2));
    for (int i = 5; i >= 0; --i) s.push_back(static_cast<std::uint8_t>(authority >> (8 * i)));
    for (std::size_t i = 2; i < parts.size(); ++i) {
        std::uint64_t sub = 0;
        if (!decimal(parts[i], 0xFFFFFFFFu, sub)) return std::nullopt;
        // Lowest byte first, the opposite of the authority above: 544 is 0x220 and becomes 0x20,
        // 2, 0, 0.
        for (int b = 0; b < 4; ++b) s.push_back(static_cast<std::uint8_t>(sub >> (8 * b)));
    }
    return s;
}

// Gives an empty text for bytes that SidLength refuses. The check comes first because the loops
// below index by the count byte without testing the size again. Bytes after the SID's own length
// are ignored.
std::u16string SidToText(const SidBytes& sid) {
    if (SidLength(sid.data(), sid.size()) == 0) return {};
    std::uint64_t authority = 0;
    for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid[2 + i];
    std::string text = "S-" + std::to_string(sid[0]) + "-";
    // An authority above 32 bits is written with all 12 hexadecimal digits, since SidFromText
    // takes no decimal that large.
    if (authority >> 32) {
        char buf[20];
        std::snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(authority));
        text += buf;
    } else {
        text += std::to_string(authority);
    }
    for (std::size_t i = 0; i < sid[1]; ++i) {
        const std::size_t o = 8 + 4 * i;
        // The top byte is widened to DWORD before the shift; as an int, a value from 0x80 up would
        // run into the sign bit.
        const DWORD sub = sid[o] | (sid[o + 1] << 8) | (sid[o + 2] << 16) | (static_cast<DWORD>(sid[o + 3]) << 24);
        text += "-" + std::to_string(sub);
    }
    return std::u16string(text.begin(), text.end());  // digits, '-' and 'S': ASCII
}

// Needs the 8 fixed bytes before it reads the count, then checks that the count's sub-authorities
// fit as well. A count of 2 means 8 + 4 * 2 = 16 bytes, so with 12 available the result is 0.
std::size_t SidLength(const void* sid, std::size_t available) {
    if (!sid || available < 8) return 0;
    const auto* b = static_cast<const std::uint8_t*>(sid);
    if (b[0] != SID_REVISION || b[1] > SID_MAX_SUB_AUTHORITIES) return 0;
    const std::size_t length = 8 + 4 * static_cast<std::size_t>(b[1]);
    return length <= available ? length : 0;
}

// Stops at the first bad line by throwing, so a caller gets a whole Database or none. Repeated
// "machine" or "token.user" lines replace the earlier value; the other records are appended in
// file order, duplicates included. An empty text gives an empty Database, not the default.
Database ParseDatabase(const std::string& text) {
    if (text.size() > kMaxDatabaseSize) throw DatabaseError("database text too large");
    Database db;
    std::size_t lineNo = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        // For a last line without a line feed, end is the text size; pos then lies one past it and
        // the loop ends.
        pos = end + 1;
        ++lineNo;
        // Takes off one carriage return, for files with Windows line ends. A second one stays in
        // the last field and is refused there.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line.size() > kMaxLineLength) throw DatabaseError("line " + std::to_string(lineNo) + ": too long");
        const auto f = SplitFields(line);
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        // n counts the record name too, so the message says n - 1. It must run before any f[1] or
        // later is read, as it is what keeps those indexes in range.
        auto expect = [&](std::size_t n) {
            if (f.size() != n) throw DatabaseError(where + "'" + f[0] + "' takes " + std::to_string(n - 1) + " fields");
        };
        if (f[0] == "machine") {
            expect(2);
            db.machine = RequireName(f[1], lineNo);
        } else if (f[0] == "account") {
            expect(5);
            Account a;
            a.sid = RequireSid(f[1], lineNo);
            a.domain = RequireName(f[2], lineNo);
            a.name = RequireName(f[3], lineNo);
            for (const auto& u : kUses)
                if (f[4] == u.text) a.use = u.use;
            // SID_NAME_USE values start at 1, so the 0 from the initializer still being there
            // means that no text matched.
            if (a.use == 0) throw DatabaseError(where + "unknown account type '" + f[4] + "'");
            if (a.name.empty() && a.use != SidTypeDomain) throw DatabaseError(where + "account without a name");
            db.accounts.push_back(std::move(a));
        } else if (f[0] == "right") {
            expect(3);
            Right r;
            r.sid = RequireSid(f[1], lineNo);
            r.name = RequireName(f[2], lineNo);
            if (r.name.empty()) throw DatabaseError(where + "empty right name");
            db.rights.push_back(std::move(r));
        } else if (f[0] == "member") {
            expect(3);
            // The group comes first and its member second, in the braces as in the file; both are
            // SIDs, so a swap would compile and turn the membership round.
            db.memberships.push_back({RequireSid(f[1], lineNo), RequireSid(f[2], lineNo)});
        } else if (f[0] == "token.user") {
            expect(2);
            db.tokenUser = RequireSid(f[1], lineNo);
        } else if (f[0] == "token.group") {
            expect(3);
            TokenGroup g;
            g.sid = RequireSid(f[1], lineNo);
            if (!ParseNumber(f[2], g.attributes)) throw DatabaseError(where + "invalid attributes '" + f[2] + "'");
            db.tokenGroups.push_back(std::move(g));
        } else if (f[0] == "token.privilege") {
            expect(3);
            TokenPrivilege p;
            p.name = RequireName(f[1], lineNo);
            // Privilege names must be known ones, unlike the name in a "right" record, which here
            // just has to be non-empty.
            if (PrivilegeLuid(p.name) == 0) throw DatabaseError(where + "unknown privilege '" + f[1] + "'");
            if (!ParseNumber(f[2], p.attributes)) throw DatabaseError(where + "invalid attributes '" + f[2] + "'");
            db.tokenPrivileges.push_back(std::move(p));
        } else {
            throw DatabaseError(where + "unknown record '" + f[0] + "'");
        }
    }
    return db;
}

namespace {

// A name as the file holds it; the file must read back as it was, so a name
// that is no UTF-16 is refused.
std::string Utf16To8(std::u16string_view name) {
    auto utf8 = textcodec::Utf16ToUtf8(name, textcodec::BadInput::Refuse);
    if (!utf8) throw DatabaseError("a name that is not UTF-16 text");
    return std::move(utf8.text);
}

}  // namespace

// Breadth-first walk in which groups is both the result and the work list. A group is added once,
// so loops between groups end, and the starting SID is left out even if a loop leads back to it.
// If bob is in Operators, Operators in Backup Operators and in Others, and Others in Operators,
// bob's result is Operators, Backup Operators, Others.
std::vector<SidBytes> GroupsOf(const Database& db, const SidBytes& member) {
    std::vector<SidBytes> groups;
    // Groups found but not yet looked through are those from `next` on.
    std::size_t next = 0;
    // A copy and not a reference into groups, because push_back in the loop may move the elements.
    SidBytes current = member;
    for (;;) {
        for (const auto& m : db.memberships) {
            if (m.member != current || m.group == member) continue;
            if (std::find(groups.begin(), groups.end(), m.group) == groups.end()) groups.push_back(m.group);
        }
        if (next == groups.size()) return groups;
        current = groups[next++];
    }
}

// Writes the records grouped by kind, each kind in its stored order. Comments, blank lines and the
// mixing of kinds are not part of Database, so they are gone once UpdateDatabase has rewritten a
// file. Throws DatabaseError for a name that is not UTF-16.
std::string FormatDatabase(const Database& db) {
    std::string out;
    if (!db.machine.empty()) out += "machine|" + Utf16To8(db.machine) + "\n";
    for (const auto& a : db.accounts) {
        const char* use = "user";
        for (const auto& u : kUses)
            if (u.use == a.use) use = u.text;
        out += "account|" + Utf16To8(SidToText(a.sid)) + "|" + Utf16To8(a.domain) + "|" + Utf16To8(a.name) + "|" + use +
               "\n";
    }
    for (const auto& r : db.rights) out += "right|" + Utf16To8(SidToText(r.sid)) + "|" + Utf16To8(r.name) + "\n";
    for (const auto& m : db.memberships)
        out += "member|" + Utf16To8(SidToText(m.group)) + "|" + Utf16To8(SidToText(m.member)) + "\n";
    // Left out when unset, since a "token.user" line with no SID would be refused on reading.
    if (!db.tokenUser.empty()) out += "token.user|" + Utf16To8(SidToText(db.tokenUser)) + "\n";
    for (const auto& g : db.tokenGroups)
        out += "token.group|" + Utf16To8(SidToText(g.sid)) + "|" + AttributesText(g.attributes) + "\n";
    for (const auto& p : db.tokenPrivileges)
        out += "token.privilege|" + Utf16To8(p.name) + "|" + AttributesText(p.attributes) + "\n";
    return out;
}

// Builds text and parses it, so the default passes the same checks as a file and a mistake in the
// lines below shows as a DatabaseError with a line number.
Database DefaultDatabase() {
    const std::string machine = HostName();
    std::string text = "machine|" + machine + "\n";
    text += R"(account|S-1-0-0||NULL SID|wellknowngroup
account|S-1-1-0||Everyone|wellknowngroup
account|S-1-2-0||LOCAL|wellknowngroup
account|S-1-3-0||CREATOR OWNER|wellknowngroup
account|S-1-3-1||CREATOR GROUP|wellknowngroup
account|S-1-5-2|NT AUTHORITY|NETWORK|wellknowngroup
account|S-1-5-4|NT AUTHORITY|INTERACTIVE|wellknowngroup
account|S-1-5-6|NT AUTHORITY|SERVICE|wellknowngroup
account|S-1-5-7|NT AUTHORITY|ANONYMOUS LOGON|wellknowngroup
account|S-1-5-11|NT AUTHORITY|Authenticated Users|wellknowngroup
account|S-1-5-18|NT AUTHORITY|SYSTEM|wellknowngroup
account|S-1-5-19|NT AUTHORITY|LOCAL SERVICE|wellknowngroup
account|S-1-5-20|NT AUTHORITY|NETWORK SERVICE|wellknowngroup
account|S-1-5-32|BUILTIN|BUILTIN|domain
account|S-1-5-32-544|BUILTIN|Administrators|alias
account|S-1-5-32-545|BUILTIN|Users|alias
account|S-1-5-32-546|BUILTIN|Guests|alias
account|S-1-5-32-547|BUILTIN|Power Users|alias
account|S-1-5-32-551|BUILTIN|Backup Operators|alias
account|S-1-5-32-555|BUILTIN|Remote Desktop Users|alias
account|S-1-5-32-578|BUILTIN|Hyper-V Administrators|alias
account|S-1-5-83-0|NT VIRTUAL MACHINE|Virtual Machines|wellknowngroup
)";
    // These users carry the host's own name as their domain, so their lines are put together at
    // run time.
    text += "account|S-1-5-21-1004336348-1177238915-682003330-500|" + machine + "|Administrator|user\n";
    text += "account|S-1-5-21-1004336348-1177238915-682003330-501|" + machine + "|Guest|user\n";
    text += "member|S-1-5-32-544|S-1-5-21-1004336348-1177238915-682003330-500\n";
    text += "member|S-1-5-32-546|S-1-5-21-1004336348-1177238915-682003330-501\n";
    text += R"(right|S-1-5-83-0|SeServiceLogonRight
right|S-1-5-32-544|SeBackupPrivilege
right|S-1-5-32-544|SeRestorePrivilege
right|S-1-5-32-544|SeInteractiveLogonRight
right|S-1-5-32-544|SeNetworkLogonRight
right|S-1-5-32-551|SeBackupPrivilege
right|S-1-5-32-551|SeRestorePrivilege
token.user|S-1-5-18
token.group|S-1-5-32-544|0x0000000e
token.group|S-1-1-0|0x00000007
token.group|S-1-5-11|0x00000007
token.privilege|SeTcbPrivilege|0x00000003
token.privilege|SeSecurityPrivilege|0x00000000
token.privilege|SeTakeOwnershipPrivilege|0x00000000
token.privilege|SeLoadDriverPrivilege|0x00000000
token.privilege|SeBackupPrivilege|0x00000000
token.privilege|SeRestorePrivilege|0x00000000
token.privilege|SeShutdownPrivilege|0x00000000
token.privilege|SeDebugPrivilege|0x00000003
token.privilege|SeChangeNotifyPrivilege|0x00000003
token.privilege|SeManageVolumePrivilege|0x00000000
token.privilege|SeImpersonatePrivilege|0x00000003
token.privilege|SeCreateGlobalPrivilege|0x00000003
)";
    return ParseDatabase(text);
}

// Takes no lock, so UpdateDatabase can call it while holding one. Text that is refused in any line
// is dropped as a whole for the default; the good lines are not kept.
Database LoadDatabase() {
    std::string text;
    bool exists = false;
    if (!ReadFile(FilePath(), text, exists)) {
        std::fprintf(stderr, "security database %s cannot be read; using the default\n", FilePath().c_str());
        return DefaultDatabase();
    }
    if (!exists) return DefaultDatabase();
    try {
        return ParseDatabase(text);
    } catch (const DatabaseError& e) {
        std::fprintf(stderr, "security database %s: %s; using the default\n", FilePath().c_str(), e.what());
        return DefaultDatabase();
    }
}

// change runs with the lock held, so it must not call UpdateDatabase, SetDatabaseText or
// ResetDatabase, which would wait for that lock without end. If it returns anything but
// ERROR_SUCCESS, the edited copy is dropped and the file is not touched. When there was no file,
// the first successful change writes out the whole default along with it.
DWORD UpdateDatabase(DWORD (*change)(Database& db, void* context), void* context) {
    HostLock lock;
    Database db = LoadDatabase();
    const DWORD result = change(db, context);
    if (result == ERROR_SUCCESS) {
        try {
            // Formatting can throw as well as writing; both come back as ERROR_WRITE_FAULT, and no
            // exception reaches the API callers.
            WriteFileAtomically(FormatDatabase(db));
        } catch (const DatabaseError&) {
            return ERROR_WRITE_FAULT;
        }
    }
    return result;
}

void SetDatabaseText(const std::string& text) {
    // Called for its exception: bad text is refused before the lock is taken or the file touched.
    // The text is then written as given, so its comments stay.
    ParseDatabase(text);
    HostLock lock;
    WriteFileAtomically(text);
}

void ResetDatabase() {
    // Keeps the removal from falling between another writer's load and its replace, which would
    // bring the old records back.
    HostLock lock;
    ::unlink(FilePath().c_str());
}

}  // namespace pal::security
