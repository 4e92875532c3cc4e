// Version information of the host's Windows, its checks and the product type.
#include <algorithm>
#include <cstring>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/loader/loader.h"
#include "Pal/sysinfo/hostfacts.h"
#include "Pal/sysinfo/internal.h"
#include "Pal/sysinfo/psapi.h"
#include "Pal/sysinfo/sysinfoapi.h"
#include "Pal/textcodec/textcodec.h"

namespace {

// Answers version questions about the host's Windows in two ways: by copying the host's facts into
// a caller's structure, or by testing them against wanted values. The ANSI, wide and ntdll queries
// all go through one template, which reports an error code that each wrapper turns into its own
// failure style. The checks reduce either structure form to a common set of wanted values and read
// their comparisons from a packed mask of three bits per type, which callers build up beforehand.
// Host facts are fetched anew on each call, so no state is kept here between calls.
template <class Info, class Char>
[[nodiscard]] DWORD FillVersion(Info* info, std::size_t basicSize, std::size_t extendedSize) {
    if (!info) return ERROR_INVALID_PARAMETER;
    const DWORD size = info->dwOSVersionInfoSize;
    // The size field is the only sign of which structure the caller owns, so it must match
    // exactly. For the ANSI form that means 148 bytes basic or 156 extended. Nothing has been
    // written when this fails.
    if (size != basicSize && size != extendedSize) return ERROR_INSUFFICIENT_BUFFER;
    const pal::sysinfo::WindowsFacts f = pal::sysinfo::HostWindows();
    info->dwMajorVersion = f.major;
    info->dwMinorVersion = f.minor;
    info->dwBuildNumber = f.build;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::size_t n = 0;
    if constexpr (sizeof(Char) == 1) {
        // The ANSI form: UTF-8 cut at a whole character, units that are no UTF-16 as U+FFFD.
        const std::string text = pal::textcodec::Utf16ToUtf8(f.csdVersion, pal::textcodec::BadInput::Replace).text;
        n = pal::textcodec::WholePrefix(text, 127);
        std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), info->szCSDVersion);
    } else {
        n = std::min<std::size_t>(f.csdVersion.size(), 127);
        std::copy(f.csdVersion.begin(), f.csdVersion.begin() + static_cast<std::ptrdiff_t>(n), info->szCSDVersion);
    }
    // The text was cut to at most 127 units, so the terminator fits in the 128-element array.
    // Elements after it keep whatever the caller had there.
    info->szCSDVersion[n] = Char(0);
    if (size == extendedSize) {
        auto* ex = reinterpret_cast<OSVERSIONINFOEXW*>(info);  // the extended fields lie at the same offsets
        if constexpr (sizeof(Char) == 1) {
            // One-byte text makes the extended fields start at offset 148 here, earlier than in
            // the wide layout, so they must be written through the ANSI type.
            auto* exa = reinterpret_cast<OSVERSIONINFOEXA*>(info);
            exa->wServicePackMajor = f.servicePackMajor;
            exa->wServicePackMinor = f.servicePackMinor;
            exa->wSuiteMask = f.suiteMask;
            exa->wProductType = f.productType;
            exa->wReserved = 0;
        } else {
            ex->wServicePackMajor = f.servicePackMajor;
            ex->wServicePackMinor = f.servicePackMinor;
            ex->wSuiteMask = f.suiteMask;
            ex->wProductType = f.productType;
            ex->wReserved = 0;
        }
    }
    return ERROR_SUCCESS;
}

// The bit index of a single type bit, as the condition mask places it.
int TypeIndex(DWORD typeBit) {
    for (int i = 7; i >= 0; --i)
        if (typeBit & (1u << i)) return i;
    return -1;
}

// Each type owns three bits at three times its bit index: VER_MAJORVERSION (0x2) has index 1, so
// its condition sits in bits 3 to 5. The type must have a bit among the low eight, since an index
// of -1 would give a negative shift.
BYTE ConditionOf(DWORDLONG mask, DWORD typeBit) { return static_cast<BYTE>((mask >> (3 * TypeIndex(typeBit))) & 0x7); }

// The host's value stands on the left, so VER_GREATER means the host is newer than the wanted
// value.
bool Compare(DWORD current, DWORD wanted, BYTE condition) {
    switch (condition) {
        case VER_EQUAL: return current == wanted;
        case VER_GREATER: return current > wanted;
        case VER_GREATER_EQUAL: return current >= wanted;
        case VER_LESS: return current < wanted;
        case VER_LESS_EQUAL: return current <= wanted;
        default: return false;
    }
}

bool AllowsEqual(BYTE condition) {
    return condition == VER_EQUAL || condition == VER_GREATER_EQUAL || condition == VER_LESS_EQUAL;
}

// Field order matters: both VerifyVersionInfo forms fill this by position.
struct Wanted {
    DWORD major, minor, build, platform;
    WORD spMajor, spMinor, suite;
    BYTE productType;
};

// VerifyVersionInfo: 0 when the host meets `w`, ERROR_OLD_WIN_VERSION when it
// does not, ERROR_BAD_ARGUMENTS for masks that ask nothing or ask it wrongly.
[[nodiscard]] DWORD Verify(const Wanted& w, DWORD typeMask, DWORDLONG conditionMask) {
    constexpr DWORD kKnown = 0xFF;
    if (typeMask == 0 || (typeMask & ~kKnown) || conditionMask == 0) return ERROR_BAD_ARGUMENTS;
    for (int i = 0; i < 8; ++i) {
        const DWORD bit = 1u << i;
        const BYTE c = ConditionOf(conditionMask, bit);
        // A suite name takes only VER_AND or VER_OR, and every other type only the five
        // comparisons. Conditions for types absent from typeMask are ignored.
        if ((typeMask & bit) && (c == 0 || ((bit == VER_SUITENAME) != (c == VER_AND || c == VER_OR))))
            return ERROR_BAD_ARGUMENTS;
    }
    const pal::sysinfo::WindowsFacts f = pal::sysinfo::HostWindows();
    bool ok = true;

    // Major, minor and the service pack numbers as one version, most significant first.
    const struct {
        DWORD bit, current, wanted;
    } group[] = {
        {VER_MAJORVERSION, f.major, w.major},
        {VER_MINORVERSION, f.minor, w.minor},
        {VER_SERVICEPACKMAJOR, f.servicePackMajor, w.spMajor},
        {VER_SERVICEPACKMINOR, f.servicePackMinor, w.spMinor},
    };
    bool decided = false;
    BYTE lastCondition = 0;
    for (const auto& g : group) {
        if (!(typeMask & g.bit)) continue;
        const BYTE c = ConditionOf(conditionMask, g.bit);
        lastCondition = c;
        // The first differing field settles the group. With host 10.0 against wanted 6.1 and
        // VER_GREATER_EQUAL, 10 > 6 succeeds and the lower minor number is never looked at. Equal
        // fields pass on to the next whatever their own condition says.
        if (g.current != g.wanted) {
            ok = Compare(g.current, g.wanted, c);
            decided = true;
            break;
        }
    }
    // When all named fields are equal, the condition of the last one named decides: 10.0 against
    // 10.0 passes with VER_GREATER_EQUAL but not with VER_GREATER.
    if (!decided && lastCondition) ok = AllowsEqual(lastCondition);

    // The build stands outside the group above. Host 10.0 build 100 fails against 6.1 build 200
    // with VER_GREATER_EQUAL on all, despite its higher major number.
    if (ok && (typeMask & VER_BUILDNUMBER)) ok = Compare(f.build, w.build, ConditionOf(conditionMask, VER_BUILDNUMBER));
    if (ok && (typeMask & VER_PLATFORMID))
        ok = Compare(VER_PLATFORM_WIN32_NT, w.platform, ConditionOf(conditionMask, VER_PLATFORMID));
    if (ok && (typeMask & VER_PRODUCT_TYPE))
        ok = Compare(f.productType, w.productType, ConditionOf(conditionMask, VER_PRODUCT_TYPE));
    if (ok && (typeMask & VER_SUITENAME)) {
        const BYTE c = ConditionOf(conditionMask, VER_SUITENAME);
        // VER_AND needs all wanted suite bits, VER_OR at least one. For host 0x0110 and wanted
        // 0x0300, the common bit 0x0100 satisfies VER_OR only. A wanted suite of 0 passes VER_AND
        // and fails VER_OR.
        ok = c == VER_AND ? (f.suiteMask & w.suite) == w.suite : (f.suiteMask & w.suite) != 0;
    }
    return ok ? ERROR_SUCCESS : ERROR_OLD_WIN_VERSION;
}

// ntdll's version query: the real numbers, whatever the caller's manifest says.
NTSTATUS RtlGetVersionImpl(PRTL_OSVERSIONINFOW info) {
    if (!info) return STATUS_INVALID_PARAMETER;
    const DWORD e = FillVersion<OSVERSIONINFOW, WCHAR>(info, sizeof(OSVERSIONINFOW), sizeof(OSVERSIONINFOEXW));
    // Failure is reported through the status alone, so a wrong size gives the same code as a null
    // pointer.
    return e == ERROR_SUCCESS ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

BOOL K32GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD cb) {
    return GetProcessMemoryInfo(process, counters, cb);
}

// The functions callers find by name.
const pal::ExportRegistrar kExports[] = {
    {"ntdll.dll", "RtlGetVersion", &RtlGetVersionImpl},
    {"kernel32.dll", "GetProductInfo", &GetProductInfo},
    {"kernel32.dll", "K32GetProcessMemoryInfo", &K32GetProcessMemoryInfo},
    {"psapi.dll", "GetProcessMemoryInfo", &GetProcessMemoryInfo},
};

}  // namespace

void pal::sysinfo::detail::LinkExports() {
    // Referenced by the other files of the facility so that the table above
    // is part of every program that asks a question of this facility.
    static_cast<void>(kExports);
}

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
    const DWORD e = FillVersion<OSVERSIONINFOA, CHAR>(info, sizeof(OSVERSIONINFOA), sizeof(OSVERSIONINFOEXA));
    return e == ERROR_SUCCESS ? TRUE : pal::Fail(e);
}

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
    const DWORD e = FillVersion<OSVERSIONINFOW, WCHAR>(info, sizeof(OSVERSIONINFOW), sizeof(OSVERSIONINFOEXW));
    return e == ERROR_SUCCESS ? TRUE : pal::Fail(e);
}

BOOL VerifyVersionInfoA(LPOSVERSIONINFOEXA info, DWORD typeMask, DWORDLONG conditionMask) {
    if (!info) {
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    // Only the compared fields are read; the structure's size field and service pack text play no
    // part.
    const DWORD e = Verify({info->dwMajorVersion, info->dwMinorVersion, info->dwBuildNumber, info->dwPlatformId,
                            info->wServicePackMajor, info->wServicePackMinor, info->wSuiteMask, info->wProductType},
                           typeMask, conditionMask);
    return e == ERROR_SUCCESS ? TRUE : pal::Fail(e);
}

BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, DWORDLONG conditionMask) {
    if (!info) {
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    const DWORD e = Verify({info->dwMajorVersion, info->dwMinorVersion, info->dwBuildNumber, info->dwPlatformId,
                            info->wServicePackMajor, info->wServicePackMinor, info->wSuiteMask, info->wProductType},
                           typeMask, conditionMask);
    return e == ERROR_SUCCESS ? TRUE : pal::Fail(e);
}

DWORDLONG VerSetConditionMask(DWORDLONG conditionMask, DWORD typeMask, BYTE condition) {
    // One type per call; the most significant bit given wins.
    const int index = TypeIndex(typeMask & 0xFF);
    if (index < 0) return conditionMask;
    // Bits are merged, not replaced, so start from 0 and set each type once. Setting VER_EQUAL (1)
    // and then VER_GREATER (2) for one type yields 3, VER_GREATER_EQUAL.
    return conditionMask | (static_cast<DWORDLONG>(condition & 0x7) << (3 * index));
}

BOOL GetProductInfo(DWORD osMajorVersion, DWORD, DWORD, DWORD, PDWORD returnedProductType) {
    if (!returnedProductType) {
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    // Only the major number is examined; any value from 6 up gets the same host product type.
    // Below that the result is set to 0, so the caller's variable holds no stale value.
    if (osMajorVersion < 6) {
        *returnedProductType = 0;
        return pal::Fail(ERROR_INVALID_PARAMETER);
    }
    *returnedProductType = pal::sysinfo::HostWindows().productInfo;
    return TRUE;
}
