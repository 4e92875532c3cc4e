#include "Pal/volumes/volumes.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/hostpaths.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/textcodec/textcodec.h"

namespace pal::volumes {
namespace {

std::mutex g_tableLock;

char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

std::u16string Lower(std::u16string text) {
    for (auto& c : text)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return text;
}

std::string ReadTable() {
    std::ifstream in(hostroot::VolumeTable(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether a line of the table is the line of a drive (a letter in either case).
bool IsLineOf(std::string_view line, char16_t upperLetter) {
    return line.size() >= 2 && line[1] == '|' && Upper(static_cast<unsigned char>(line[0])) == upperLetter;
}

// Calls f for each line of a table, without its line break.
template <class F>
void ForEachLine(std::string_view table, F&& f) {
    while (!table.empty()) {
        const std::size_t eol = table.find('\n');
        f(table.substr(0, eol));
        if (eol == std::string_view::npos) break;
        table.remove_prefix(eol + 1);
    }
}

// The GUID text of a drive from the host's table, or one made from its letter.
std::u16string GuidOfDrive(char16_t letter) {
    letter = Upper(letter);
    std::string table;
    {
        std::lock_guard<std::mutex> guard(g_tableLock);
        table = ReadTable();
    }
    if (auto guid = GuidInTable(table, letter)) return *guid;
    char made[48];
    std::snprintf(made, sizeof made, "{6b6f7276-766f-6c00-8000-0000000000%02x}", static_cast<unsigned>(letter));
    return textcodec::Utf8ToUtf16(made, textcodec::BadInput::Replace).text;
}

bool DriveExists(char16_t letter) {
    const std::u16string root = std::u16string(1, Upper(letter)) + u":\\";
    std::string linux;
    if (files::MapToHostPath(root, linux) != ERROR_SUCCESS) return false;
    struct stat st {};
    return ::stat(linux.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    return Lower(std::u16string(a)) == Lower(std::u16string(b));
}

// The unique name of the volume at a mount point: 0 and the name, or the error.
[[nodiscard]] DWORD VolumeOfMountPoint(std::u16string_view mountPoint, std::u16string& name) {
    if (mountPoint.empty() || mountPoint.back() != u'\\') return ERROR_INVALID_PARAMETER;
    std::u16string_view rest = mountPoint;
    constexpr std::u16string_view kVerbatim = u"\\\\?\\";
    if (rest.substr(0, kVerbatim.size()) == kVerbatim) {
        rest.remove_prefix(kVerbatim.size());
        constexpr std::u16string_view kVolume = u"Volume{";
        if (rest.size() == 45 && EqualNoCase(rest.substr(0, kVolume.size()), kVolume)) {
            const std::u16string guid(rest.substr(6, 38));
            for (char16_t letter = u'A'; letter <= u'Z'; ++letter)
                if (EqualNoCase(GuidOfDrive(letter), guid) && DriveExists(letter)) {
                    name = UniqueNameOfDrive(letter);
                    return ERROR_SUCCESS;
                }
            return ERROR_FILE_NOT_FOUND;
        }
    }
    if (rest.size() >= 3 && IsLetter(rest[0]) && rest[1] == u':' && rest[2] == u'\\') {
        if (!DriveExists(rest[0])) return ERROR_FILE_NOT_FOUND;
        if (rest.size() == 3) {
            name = UniqueNameOfDrive(rest[0]);
            return ERROR_SUCCESS;
        }
        // A folder of a drive: the host mounts no volume in folders.
        std::string linux;
        if (DWORD e = files::MapToHostPath(mountPoint, linux)) return e;
        struct stat st {};
        if (::stat(linux.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
        return ERROR_NOT_A_REPARSE_POINT;
    }
    return ERROR_INVALID_PARAMETER;
}

}  // namespace

std::u16string UniqueNameOfDrive(char16_t letter) { return u"\\\\?\\Volume" + GuidOfDrive(letter) + u"\\"; }

std::optional<std::u16string> GuidInTable(std::string_view table, char16_t letter) {
    letter = Upper(letter);
    std::optional<std::u16string> found;
    ForEachLine(table, [&](std::string_view line) {
        if (found || line.size() < 3 || line[0] == '#' || !IsLineOf(line, letter)) return;
        std::string_view guid = line.substr(2);
        while (!guid.empty() && (guid.back() == '\r' || guid.back() == ' ')) guid.remove_suffix(1);
        found = Lower(textcodec::Utf8ToUtf16(guid, textcodec::BadInput::Replace).text);
    });
    return found;
}

std::string TableWithDrive(std::string_view table, char16_t letter, const std::u16string& guid) {
    const char16_t upper = Upper(letter);
    std::string kept;
    ForEachLine(table, [&](std::string_view line) {
        if (!IsLineOf(line, upper)) (kept += line) += "\n";
    });
    return kept + static_cast<char>(upper) + "|" + textcodec::Utf16ToUtf8(guid, textcodec::BadInput::Replace).text +
           "\n";
}

void SetDriveVolumeGuid(char16_t letter, const std::u16string& guid) {
    std::lock_guard<std::mutex> guard(g_tableLock);
    const std::string table = TableWithDrive(ReadTable(), letter, guid);
    std::ofstream out(hostroot::VolumeTable(), std::ios::binary | std::ios::trunc);
    out << table;
}

}  // namespace pal::volumes

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR volumeMountPoint, LPWSTR volumeName, DWORD bufferLength) {
    if (!volumeMountPoint || !volumeName) return pal::Fail(ERROR_INVALID_PARAMETER);
    std::u16string name;
    if (DWORD e = pal::volumes::VolumeOfMountPoint(volumeMountPoint, name)) return pal::Fail(e);
    if (bufferLength < name.size() + 1) return pal::Fail(ERROR_FILENAME_EXCED_RANGE);
    std::copy(name.begin(), name.end(), volumeName);
    volumeName[name.size()] = 0;
    return TRUE;
}
