#pragma once
// Where the simulated host keeps the facts of its Windows installation.
//
// Read from the host's registry, as Windows keeps them:
// - "SOFTWARE\Microsoft\Windows NT\CurrentVersion": "CurrentMajorVersionNumber"
//   and "CurrentMinorVersionNumber" (REG_DWORD; without them the REG_SZ
//   "CurrentVersion", "M.m"), "CurrentBuildNumber" (REG_SZ), "CSDVersion"
//   (REG_SZ, the service pack text);
// - "SYSTEM\CurrentControlSet\Control\Windows": "CSDVersion" (REG_DWORD,
//   service pack major in bits 8-15, minor in bits 0-7);
// - "SYSTEM\CurrentControlSet\Control\ProductOptions": "ProductType" (REG_SZ
//   "WinNT" workstation, "LanmanNT" domain controller, "ServerNT" server) and
//   "ProductSuite" (REG_MULTI_SZ of suite names, e.g. "Terminal Server");
// - "SYSTEM\CurrentControlSet\Control\Session Manager\Environment":
//   "PROCESSOR_ARCHITECTURE" (REG_SZ "AMD64", "x86", "IA64", "ARM", "ARM64").
// Facts Windows keeps in no readable value, under the simulation's own key
// "SOFTWARE\HostSim\Windows":
// - "ProductInfo" (REG_DWORD): the PRODUCT_* type GetProductInfo reports;
// - "ServerR2" (REG_DWORD): what GetSystemMetrics(SM_SERVERR2) reports.
// Anything missing or unreadable takes the value of a 64-bit Windows Server
// 2022 Datacenter: 10.0.20348, no service pack, ServerNT, product type 8,
// AMD64, SM_SERVERR2 0.
//
// A process reads these once, at its first question, as a Windows process
// finds its system unchanged for its whole life.
#include <string>

#include "Pal/base/wintypes.h"

namespace pal::sysinfo {

struct WindowsFacts {
    DWORD major = 10;
    DWORD minor = 0;
    DWORD build = 20348;
    std::u16string csdVersion;
    WORD servicePackMajor = 0;
    WORD servicePackMinor = 0;
    BYTE productType = 3;  // VER_NT_SERVER
    WORD suiteMask = 0;
    DWORD productInfo = 8;  // PRODUCT_DATACENTER_SERVER
    WORD architecture = 9;  // PROCESSOR_ARCHITECTURE_AMD64
    int serverR2 = 0;
};

// The host's facts, read on the first call.
WindowsFacts HostWindows();

// Test seam: the next question reads the host's registry again.
void ForgetHostFacts();

// Writes "HARDWARE\DESCRIPTION\System\CentralProcessor\<i>" for each processor
// of GetSystemInfo ("ProcessorNameString", "VendorIdentifier", "Identifier",
// "~MHz"), from this machine's processor description, as Windows fills that
// part of the registry when it starts. Returns the registry's error code.
LONG PublishProcessorDescription();

}  // namespace pal::sysinfo
