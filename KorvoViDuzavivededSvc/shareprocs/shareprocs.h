#pragma once
// The share-credential procedures of the service host: the root path that VSS
// sees for a file on a share, and whether a share speaks SMB 3. Both may carry
// credentials for the share ("User" and "Password", obfuscated); those serve
// the file operations of their own call only, so calls on one share with
// different credentials do not disturb each other.
//
//   wrap::CInvokeOutputArgsBuilder out;
//   hvprocs::HvIsSmbV3CompatibleShare(in, out);  // "Result", "Message"
#include <cstdint>
#include <string>
#include <utility>

#include "Basekit/invoke/invoke_args.h"
#include "KorvoViDuzavivededSvc/families/procedure_family.h"

namespace hvprocs {

// "Filename" in; "User" and "Password" optional; "RootPath" out.
void HvVssGetNormalizedRootPath(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);
// "ShareName", "User" and "Password" in (an empty "User": no credentials);
// "Result" ("NotAvailable", "AvailableSmbV3NotSupported" or
// "AvailableSmbV3Supported") and "Message" out. Fails only when its inputs
// cannot be read or its outputs written.
void HvIsSmbV3CompatibleShare(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output);

// The family's rows, both of the snapshot creator group.
std::span<const SLocalProcedure> ShareProcedures();

}  // namespace hvprocs

// (domain, user name) of "DOMAIN\user" or "user" (domain "."); the empty text
// gives "." and an empty user name.
std::pair<std::u16string, std::u16string> SplitDomainUser(const std::u16string& user);
// The major SMB version the share answers with, or 0 with the reason in `message`.
std::uint32_t GetSmbShareDialect(const std::u16string& sharePath, std::string& message);
// Removes the calling call's credentials for the share of the path.
void ForgetShareCredentials(const std::u16string& path);
