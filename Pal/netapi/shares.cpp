// The share table's credentials and the access check of share paths.
#include "Pal/netapi/shares.h"

#include <dirent.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "Pal/hostroot/hostroot.h"
#include "Pal/base/winerror.h"
#include "Pal/files/hostpaths.h"
#include "Pal/filereplace/filereplace.h"
#include "Pal/netapi/netuse.h"
#include "Pal/security/logonapi.h"
#include "Pal/textcodec/textcodec.h"

namespace pal::netapi {
namespace {

using textcodec::BadInput;

// Decides whether the calling thread may use a share, by comparing the credentials it presents
// with a text table on the host. FindShareRequirement reads and parses the table anew on each
// call, so changes made by other processes take effect without a restart. CheckShareAccess then
// tries the thread's own credentials first and those of the process's connection second. Writers
// load the table, change it in memory and replace the file whole under one lock. Share existence
// is a separate matter, answered from the folders of the host's share table without regard to
// case.
constexpr std::size_t kMaxLine = 4096;

std::string TablePath() { return hostroot::ShareCredentials(); }

// Held from loading to saving; otherwise two threads could start from the same table and the later
// save would lose the other's record.
std::mutex g_fileLock;  // writers of this process; readers take the file as it is

// Keeps empty fields, which the format needs for an empty domain: "a||b|c" gives "a", "", "b" and
// "c". The results are views into the line and live no longer than its text.
std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = line.find('|', start);
        out.push_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return out;
}

// Upper-case digits are refused because digests are compared as text and PasswordDigest writes
// lower case.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "\\server" or "\\server\share" with non-empty names free of separators.
bool ValidRemote(std::u16string_view remote) {
    if (remote.size() < 3 || remote[0] != u'\\' || remote[1] != u'\\') return false;
    const std::u16string_view rest = remote.substr(2);
    const std::size_t sep = rest.find(u'\\');
    // A third backslash directly after the first two would mean an empty server name.
    if (sep == 0) return false;
    if (sep == std::u16string_view::npos) return rest.find(u'/') == std::u16string_view::npos;
    const std::u16string_view share = rest.substr(sep + 1);
    return !share.empty() && share.find_first_of(u"\\/") == std::u16string_view::npos &&
           rest.substr(0, sep).find(u'/') == std::u16string_view::npos;
}

bool HasControl(std::string_view s) {
    // Unsigned, so that the bytes of UTF-8 sequences, 0x80 and above, do not turn negative and
    // pass for control characters.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

std::vector<ShareRequirement> LoadTable() {
    std::ifstream in(TablePath(), std::ios::binary);
    // A table that cannot be opened, such as one never written, counts as empty: no share requires
    // credentials.
    if (!in) return {};
    std::stringstream buffer;
    buffer << in.rdbuf();
    try {
        return ParseShareTable(buffer.str());
    } catch (const ShareTableError& e) {
        // Shared by all threads, so the message appears once per process although the table is
        // parsed on every access check.
        static std::atomic<bool> said{false};
        if (!said.exchange(true)) std::fprintf(stderr, "share table %s: %s\n", TablePath().c_str(), e.what());
        return {};
    }
}

// Writes the table whole, or leaves the stored one as it was and throws: a
// table emptied by a full disk would admit everybody.
void SaveTable(const std::vector<ShareRequirement>& table) {
    const std::string path = TablePath();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // The text is formatted before the replacement begins, so a name that cannot be converted
    // throws while the stored file is still untouched.
    if (const auto written = pal::filereplace::ReplaceFile(path, FormatShareTable(table)); written.error)
        throw ShareTableError(written.text);
}

// An explicit domain leaves the user name whole. Otherwise "corp\ann" gives corp and ann, and
// "a@b@corp" is cut at the last "@" into domain corp and user "a@b". The results are views into
// the arguments.
std::pair<std::u16string_view, std::u16string_view> SplitUser(std::u16string_view domain, std::u16string_view user) {
    if (!domain.empty()) return {domain, user};
    if (const auto bs = user.find(u'\\'); bs != std::u16string_view::npos)
        return {user.substr(0, bs), user.substr(bs + 1)};
    if (const auto at = user.rfind(u'@'); at != std::u16string_view::npos)
        return {user.substr(at + 1), user.substr(0, at)};
    return {domain, user};
}

// The entry of `dir` named `name` without regard to case.
bool HasEntry(const std::string& dir, std::u16string_view name, std::string& found) {
    DIR* d = ::opendir(dir.c_str());
    // A folder that cannot be opened has no entries, so CreateShare can ask about a server folder
    // that does not exist yet.
    if (!d) return false;
    bool ok = false;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        // Without this, a server or share named "." or ".." would match and lead to another
        // folder.
        if (n == "." || n == "..") continue;
        // A folder whose name is no UTF-8 has no Windows name: it matches none.
        const auto wide = textcodec::Utf8ToUtf16(n, BadInput::Refuse);
        if (wide && pal::files::EqualNoCase(wide.text, name)) {
            // Hands back the spelling on disk, which callers need to build a path on a host that
            // tells upper from lower case.
            found = n;
            ok = true;
            break;
        }
    }
    ::closedir(d);
    return ok;
}

}  // namespace

// All or nothing: the first bad line throws, and no record read before it is returned.
std::vector<ShareRequirement> ParseShareTable(std::string_view text) {
    std::vector<ShareRequirement> table;
    std::size_t lineNo = 0, pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // For a last line without a newline this steps one past the end of the text, which ends
        // the loop.
        pos = end + 1;
        ++lineNo;
        // Accepts lines ending in CR LF; the check for control characters below would otherwise
        // refuse the CR.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        auto fail = [&](const char* why) { throw ShareTableError("line " + std::to_string(lineNo) + ": " + why); };
        // Measured in bytes, without the line ending; comment lines have been skipped already and
        // may be longer.
        if (line.size() > kMaxLine) fail("line too long");
        if (HasControl(line)) fail("control character");
        if (!textcodec::IsUtf8(line)) fail("not UTF-8 text");
        const auto f = SplitFields(line);
        if (f.size() != 4) fail("expected remote|domain|user|digest");
        ShareRequirement r;
        r.remote = textcodec::Utf8ToUtf16(f[0], BadInput::Refuse).text;  // the line is UTF-8
        r.domain = textcodec::Utf8ToUtf16(f[1], BadInput::Refuse).text;
        r.user = textcodec::Utf8ToUtf16(f[2], BadInput::Refuse).text;
        r.passwordDigest = std::string(f[3]);
        if (!ValidRemote(r.remote)) fail("remote name is not \\\\server or \\\\server\\share");
        if (r.user.empty()) fail("empty user");
        // Seven characters of prefix and two hex digits for each of the 32 digest bytes, 71 in
        // all.
        if (r.passwordDigest.size() != 7 + 64 || r.passwordDigest.compare(0, 7, "sha256:") != 0) fail("bad digest");
        for (std::size_t i = 7; i < r.passwordDigest.size(); ++i)
            if (!IsHex(r.passwordDigest[i])) fail("bad digest");
        table.push_back(std::move(r));
    }
    return table;
}

std::string FormatShareTable(const std::vector<ShareRequirement>& table) {
    // The leading "#" makes ParseShareTable skip this heading when the file is read back.
    std::string out = "# remote|domain|user|password digest\n";
    for (const auto& r : table) {
        const auto remote = textcodec::Utf16ToUtf8(r.remote, BadInput::Refuse);
        const auto domain = textcodec::Utf16ToUtf8(r.domain, BadInput::Refuse);
        const auto user = textcodec::Utf16ToUtf8(r.user, BadInput::Refuse);
        if (!remote || !domain || !user) throw ShareTableError("a name that is not UTF-16 text");
        out += remote.text + "|" + domain.text + "|" + user.text + "|" + r.passwordDigest + "\n";
    }
    return out;
}

std::string PasswordDigest(std::u16string_view password) {
    // A password that is no UTF-16 has no UTF-8 form, and no digest: replacing
    // its bad units would give many passwords one digest.
    const auto utf8 = textcodec::Utf16ToUtf8(password, BadInput::Refuse);
    // Callers must treat the empty result as no digest; CredentialsMatch refuses it and
    // RequireShareCredentials throws on it.
    if (!utf8) return {};
    const std::string& bytes = utf8.text;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string out = "sha256:";
    for (unsigned i = 0; i < len; ++i) {
        // High half first: the byte 0xA3 becomes "a3".
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

bool CredentialsMatch(const ShareRequirement& required, std::u16string_view domain, std::u16string_view user,
                      std::string_view passwordDigest) {
    // The split applies to the presented name only; the requirement's user and domain are compared
    // as stored.
    const auto [d, u] = SplitUser(domain, user);
    if (!pal::files::EqualNoCase(u, required.user)) return false;
    if (!required.domain.empty() && !pal::files::EqualNoCase(d, required.domain)) return false;
    // The test for empty keeps a password without a digest from matching a requirement whose
    // digest is empty too.
    return !passwordDigest.empty() && passwordDigest == required.passwordDigest;
}

// With records for "\\srv" and then "\\srv\data", a query for data remembers the first and returns
// the second, so the order in the file does not matter between the two kinds. Among records with
// the same name the first wins. The output is written only when the result is true.
bool FindShareRequirement(std::u16string_view server, std::u16string_view share, ShareRequirement& out) {
    const std::u16string shareRoot = u"\\\\" + std::u16string(server) + u"\\" + std::u16string(share);
    const std::u16string serverRoot = u"\\\\" + std::u16string(server);
    const auto table = LoadTable();
    // Points into the table, which is const and outlives the loop, so the pointer stays valid
    // until the copy below.
    const ShareRequirement* serverWide = nullptr;
    for (const auto& r : table) {
        if (!share.empty() && pal::files::EqualNoCase(r.remote, shareRoot)) {
            out = r;
            return true;
        }
        if (!serverWide && pal::files::EqualNoCase(r.remote, serverRoot)) serverWide = &r;
    }
    if (!serverWide) return false;
    out = *serverWide;
    return true;
}

void InstallShareAccessCheck() { pal::files::SetShareAccessHook(&CheckShareAccess); }

DWORD CheckShareAccess(std::u16string_view server, std::u16string_view share) {
    ShareRequirement required;
    // An unlisted share is open, so the thread's credentials are not even looked up.
    if (!FindShareRequirement(server, share, required)) return ERROR_SUCCESS;
    // Thread credentials settle the matter alone: if they are wrong, the access fails even when
    // the process has a connection with the right ones.
    if (auto creds = pal::security::ThreadNetworkCredentials()) {
        return CredentialsMatch(required, creds->domain, creds->user, PasswordDigest(creds->password))
                   ? ERROR_SUCCESS
                   : ERROR_LOGON_FAILURE;
    }
    std::u16string domain, user;
    std::string digest;
    if (ConnectionCredentials(server, domain, user, digest))
        return CredentialsMatch(required, domain, user, digest) ? ERROR_SUCCESS : ERROR_LOGON_FAILURE;
    return ERROR_ACCESS_DENIED;
}

void RequireShareCredentials(std::u16string_view remote, std::u16string_view domain, std::u16string_view user,
                             std::u16string_view password) {
    std::lock_guard<std::mutex> g(g_fileLock);
    auto table = LoadTable();
    // Removes the earlier record of the same name, in whatever case, so that the new one replaces
    // it rather than being shadowed by it.
    std::erase_if(table, [&](const ShareRequirement& r) { return pal::files::EqualNoCase(r.remote, remote); });
    std::string digest = PasswordDigest(password);
    // Thrown before SaveTable, so the stored file is unchanged.
    if (digest.empty()) throw ShareTableError("a password that is not UTF-16 text");
    table.push_back(
        ShareRequirement{std::u16string(remote), std::u16string(domain), std::u16string(user), std::move(digest)});
    SaveTable(table);
}

void ClearShareCredentials() {
    // Keeps the removal from falling between another thread's load and save, which would bring the
    // old records back.
    std::lock_guard<std::mutex> g(g_fileLock);
    std::error_code ec;
    std::filesystem::remove(TablePath(), ec);
}

namespace {

// The folder of a new server or share: its name as UTF-8; a name that is no
// UTF-16 is refused.
std::string NewFolderName(std::u16string_view name) {
    auto utf8 = textcodec::Utf16ToUtf8(name, BadInput::Refuse);
    if (!utf8) throw ShareTableError("a server or share name that is not UTF-16 text");
    return std::move(utf8.text);
}

}  // namespace

void CreateShare(std::u16string_view server, std::u16string_view share) {
    const std::string table = pal::files::ShareTableDir();
    std::string serverName, shareName;
    // An existing folder is reused in its own spelling: with "SRV" on disk, a request for "srv"
    // adds no second server folder that differs only in case.
    if (!HasEntry(table, server, serverName)) serverName = NewFolderName(server);
    const std::string serverDir = table + "/" + serverName;
    if (!HasEntry(serverDir, share, shareName)) shareName = NewFolderName(share);
    std::filesystem::create_directories(serverDir + "/" + shareName);
}

namespace detail {
// Whether \\server (and \\server\share when a share is given) exists on the host.
DWORD ShareExists(std::u16string_view server, std::u16string_view share) {
    const std::string table = pal::files::ShareTableDir();
    std::string serverName, shareName;
    // An unknown server and an unknown share give different statuses, and NetUseAdd passes either
    // on unchanged.
    if (!HasEntry(table, server, serverName)) return ERROR_BAD_NETPATH;
    if (share.empty()) return ERROR_SUCCESS;
    struct stat st {};
    const std::string serverDir = table + "/" + serverName;
    // A plain file with the share's name is no share. The stat call follows symbolic links, so a
    // link to a folder counts as one.
    if (!HasEntry(serverDir, share, shareName) || ::stat((serverDir + "/" + shareName).c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
        return ERROR_BAD_NET_NAME;
    return ERROR_SUCCESS;
}
}  // namespace detail

}  // namespace pal::netapi
