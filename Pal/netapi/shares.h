#pragma once
// The credentials that the shares of the simulated network require.
//
// The shares themselves are the folders of the host's share table
// (HostRoot()/unc/<server>/<share>, Pal/files/hostpaths.h). Which of them ask
// for credentials is kept as text in HostRoot()/security/shares.txt, shared by
// every process of the host; a share that is not listed (and whose server is
// not listed) admits everybody. Passwords are not kept, only their digests.
//
// Text form, one record per line, fields separated by '|', blank lines and
// lines starting with '#' ignored:
//   <\\server\share or \\server>|<domain, empty for any>|<user>|sha256:<64 hex digits>
// A share's own record wins over its server's.
//
// Once InstallShareAccessCheck has run, every access of the platform layer's
// file functions below \\server\share asks CheckShareAccess first (the share
// access hook of Pal/files); a program that reaches shares calls it at
// start-up, before its first file access. It decides by the credentials the
// calling thread presents: those of the token it impersonates when that token
// carries any (a new-credentials logon, Pal/security/logonapi.h), else those
// of the process's connection to the server (NetUseAdd, Pal/netapi/lmuse.h),
// else none. No credentials give ERROR_ACCESS_DENIED, wrong ones
// ERROR_LOGON_FAILURE.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Pal/base/wintypes.h"

namespace pal::netapi {

struct ShareRequirement {
    std::u16string remote;  // "\\server" or "\\server\share"
    std::u16string domain;  // empty: any domain
    std::u16string user;
    std::string passwordDigest;  // "sha256:" and 64 lower-case hex digits
};

// A line that the reader cannot take.
class ShareTableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the text form; throws ShareTableError naming the line.
std::vector<ShareRequirement> ParseShareTable(std::string_view text);
std::string FormatShareTable(const std::vector<ShareRequirement>& table);

// "sha256:" and the hex digest of the password's UTF-8 form; empty (matching
// nothing) for a password that is no UTF-16 text.
std::string PasswordDigest(std::u16string_view password);

// Whether presented credentials satisfy a requirement: the user without regard
// to case, the domain likewise unless the requirement names none, the password
// exactly. A user given as "domain\user" or "user@domain" with an empty domain
// is split first.
bool CredentialsMatch(const ShareRequirement& required, std::u16string_view domain, std::u16string_view user,
                      std::string_view passwordDigest);

// The requirement for \\server\share (the share's, else the server's), or
// null; the table file is read each time. A table that cannot be read
// requires nothing and says so once on standard error.
bool FindShareRequirement(std::u16string_view server, std::u16string_view share, ShareRequirement& out);

// Makes CheckShareAccess the share access hook of the file functions.
void InstallShareAccessCheck();

// The access decision for the calling thread; 0 allows.
DWORD CheckShareAccess(std::u16string_view server, std::u16string_view share);

// ---- fixtures and test seams ----

// Adds or replaces the record of `remote` ("\\server" or "\\server\share").
// Throws ShareTableError for a name or password that is no UTF-16 text, and
// for a table that could not be written (the stored one is left as it was).
void RequireShareCredentials(std::u16string_view remote, std::u16string_view domain, std::u16string_view user,
                             std::u16string_view password);
// Removes the table: every share admits everybody again.
void ClearShareCredentials();
// Creates the share's folder in the host's share table (and its server's);
// throws ShareTableError for a name that is no UTF-16 text.
void CreateShare(std::u16string_view server, std::u16string_view share);

}  // namespace pal::netapi
