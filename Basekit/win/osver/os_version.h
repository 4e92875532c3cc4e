#pragma once
// Which Windows the process runs on: version numbers, the packed version code
// that orders releases, the decimal OS code and its family, the product type
// with the Server Core correction, processor bitness, and readable texts.
//
// Every answer is computed once per process. The DWORD values
// "DebugWindowsVersion_Major", "_Minor", "_Build", "_MajorSp" and "_MinorSp"
// under HKLM "SOFTWARE\Korvo" (64-bit view) replace the version numbers when
// "DebugWindowsVersion_Major" is set.
#include <cstdint>
#include <string>

#include <windows.h>

namespace win {

std::int32_t GetOsMajorVersion();
std::int32_t GetOsMinorVersion();
std::int32_t GetOsBuildNumber();
std::int32_t GetOsServicePackMajor();
std::int32_t GetOsServicePackMinor();

// The version information's product type is VER_NT_WORKSTATION.
bool IsWorkstation();
// The native processor architecture is AMD64 or IA64 / is x86.
bool IsNativeX64();
bool IsNativeX86();

// GetProductInfo's type with the Server Core correction; 0 when GetProductInfo
// is missing or fails (a failure is not cached: the next call asks again).
DWORD GetOsProductType();

// Bits 16-23 the family (5, 6, 10, 11, or 0x63 for releases the table does
// not name), bits 8-15 the index, bits 0-7 the edition (1 server, 2 Azure
// Stack HCI). Later releases have larger codes.
std::uint32_t GetOsVersionCode();
// 500 ... 631 for NT 5 and 6, 1000 x family + 10 x index + edition for the
// Windows 10 generation and later, 999999999 for anything else.
std::uint32_t GetOsCode();
// The family of the OS code (500, 510, 520, 600 ... 630, 10000), or 0.
std::uint32_t GetOsFamily();

// "Microsoft Windows Server 2022 (21H2, 64-bit)" and the like.
std::string GetOsProductName();
// The product text, the version numbers and the service pack:
// "Microsoft Windows Server 2022 (21H2, 64-bit) (10.0.20348)".
std::string GetOsVersionText();

// Resolves GetProductInfo of kernel32.dll once per process.
void LoadGetProductInfo();

// The steps of the version numbers, for their callers above.
bool ApplyDebugOsVersionOverride();
bool GetRtlVersion();

// Server Core product types; Nano Server; IoT Enterprise.
bool IsServerCoreProductType(DWORD type);
bool IsNanoServerProductType(DWORD type);
bool IsIotEnterpriseProductType(DWORD type);

namespace testing {
// Forgets every cached answer, as a new process would start.
void ResetOsVersionCaches();
}  // namespace testing

}  // namespace win
