// The host's mountvol program, as far as the system uses it: "/E" switches the
// automatic mounting of new volumes on (MountMgr's "NoAutoMount" 0), "/N" off
// ("NoAutoMount" 1). Exit code 0 on success, 1 for other arguments, 2 when
// the registry cannot be changed.
//
// Scripted by tests through its environment:
//   KORVO_MOUNTVOL_EXIT=<n>   change nothing and exit with n
//   KORVO_MOUNTVOL_HANG=1     change nothing and stay until the parent has gone
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <windows.h>

namespace {

constexpr char16_t kMountMgr[] = u"SYSTEM\\CurrentControlSet\\Services\\MountMgr";

bool SetNoAutoMount(DWORD value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMountMgr, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return false;
    const LONG rc = RegSetValueExW(key, u"NoAutoMount", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                   sizeof value);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* code = std::getenv("KORVO_MOUNTVOL_EXIT")) return std::atoi(code);
    if (std::getenv("KORVO_MOUNTVOL_HANG")) {
        const pid_t parent = ::getppid();
        while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return 0;
    }
    const std::string option = argc == 2 ? argv[1] : "";
    if (option != "/E" && option != "/e" && option != "/N" && option != "/n") {
        std::fprintf(stderr, "Usage: mountvol /E | /N\n");
        return 1;
    }
    return SetNoAutoMount(option == "/N" || option == "/n" ? 1 : 0) ? 0 : 2;
}
