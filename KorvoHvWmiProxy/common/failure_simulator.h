#pragma once
// Failures that a support engineer switches on for the proxy with the
// registry value "DebugFailureSimulator" under the service's key: a list of
// option names separated by ";". The list is read once at start, before any
// other thread runs, and only read afterwards.
//
//   wmiproxy::LoadFailureSimulatorOptions();                 // at start
//   if (wmiproxy::IsFailureSimulated("GetVmGuestIpCrash")) ...
#include <string>
#include <vector>

namespace wmiproxy {

// The service's key below HKEY_LOCAL_MACHINE.
extern const char16_t kServiceRegistryKey[];

struct SOptions {
    // The option names in the order of the value, empty pieces included.
    std::vector<std::string> failureSimulator;
};

// The process's options.
SOptions& Options();

// Fills the list from the registry; a failure is logged as a warning and
// leaves the list as it was. Never throws.
void LoadFailureSimulatorOptions() noexcept;

// True when the name (compared exactly) is in the list; a match is logged.
bool IsFailureSimulated(const std::string& option);

}  // namespace wmiproxy
