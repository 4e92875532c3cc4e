#pragma once
// The host's security database: its accounts and groups with their SIDs, the
// account rights of the local security policy, and the access token that the
// processes of the host run with.
//
// It is kept as text in HostRoot()/security/accounts.txt, shared by every
// process of the host; without that file a built-in default applies (the
// well-known accounts and groups, and a process running as LocalSystem).
// Tests and fixtures write the file, or set its text with SetDatabaseText.
//
// Text form, one record per line, fields separated by '|', blank lines and
// lines starting with '#' ignored:
//   machine|<computer name>
//   account|<SID>|<domain>|<name>|<user|group|domain|alias|wellknowngroup|computer>
//   right|<SID>|<right or privilege name>
//   token.user|<SID>
//   token.group|<SID>|<attributes, hexadecimal with 0x or decimal>
//   token.privilege|<privilege name>|<attributes>
//   member|<group SID>|<member SID>      (a member may itself be a group)
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Pal/base/wintypes.h"

namespace pal::security {

using SidBytes = std::vector<std::uint8_t>;

struct Account {
    SidBytes sid;
    std::u16string domain;
    std::u16string name;
    int use = 0;  // SID_NAME_USE
};

struct Right {
    SidBytes sid;
    std::u16string name;
};

struct TokenGroup {
    SidBytes sid;
    DWORD attributes = 0;
};

struct TokenPrivilege {
    std::u16string name;
    DWORD attributes = 0;
};

// A group's member: an account or another group.
struct Membership {
    SidBytes group;
    SidBytes member;
};

struct Database {
    std::u16string machine;
    std::vector<Account> accounts;
    std::vector<Right> rights;
    std::vector<Membership> memberships;
    SidBytes tokenUser;
    std::vector<TokenGroup> tokenGroups;
    std::vector<TokenPrivilege> tokenPrivileges;
};

// A line that the reader cannot take.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the text form; throws DatabaseError naming the line.
Database ParseDatabase(const std::string& text);
std::string FormatDatabase(const Database& db);
// The built-in default.
Database DefaultDatabase();

// The database as it stands now (the file, or the default when there is none).
// A file that cannot be read gives the default and a line on standard error.
Database LoadDatabase();
// Changes the database under the host-wide lock: read, change, write back.
// Returns what `change` returned.
DWORD UpdateDatabase(DWORD (*change)(Database& db, void* context), void* context);

// The groups whose member the SID is, directly or through other groups, each once.
std::vector<SidBytes> GroupsOf(const Database& db, const SidBytes& member);

// ---- SID text and binary forms ----

// "S-1-5-32-544" to its binary form; also the two-letter aliases of the
// well-known SIDs ("BA", "SY", "WD" ...). Nothing for anything else.
std::optional<SidBytes> SidFromText(std::u16string_view text);
std::u16string SidToText(const SidBytes& sid);
// Whether the bytes are a well-formed SID, and its length (0 when not).
std::size_t SidLength(const void* sid, std::size_t available);

// ---- test seams ----

// Writes the database file with the given text (after checking that it reads).
void SetDatabaseText(const std::string& text);
// Removes the database file: the default applies again.
void ResetDatabase();
// Drops the process token, so that the next OpenProcessToken builds it afresh
// from the database. Handles still open keep the old token.
void ResetProcessToken();

}  // namespace pal::security
