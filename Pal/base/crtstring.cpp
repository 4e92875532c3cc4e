/*
 * Compares narrow or UTF-16 strings without regard to case, folding both sides unit by unit
 * through one shared template. The forms without a limit pass the largest size_t as count, so the
 * terminator ends them.
 */
#include "Pal/base/crtstring.h"

#include <ctype.h>
#include <wctype.h>

namespace {

// The cast matters because tolower is undefined for negative values other than EOF.
int FoldNarrow(char c) { return ::tolower(static_cast<unsigned char>(c)); }

int FoldWide(WCHAR c) { return towlower(c); }

template <typename Ch, typename Fold>
int CompareFolded(const Ch* a, const Ch* b, size_t count, Fold fold) {
    for (size_t i = 0; i < count; ++i) {
        const int ca = fold(a[i]);
        const int cb = fold(b[i]);
        if (ca != cb) return ca - cb;
        // Both units are zero here, so nothing past the terminators is read.
        if (ca == 0) return 0;
    }
    return 0;
}

}  // namespace

int _stricmp(const char* a, const char* b) { return CompareFolded(a, b, static_cast<size_t>(-1), FoldNarrow); }

int _strnicmp(const char* a, const char* b, size_t count) { return CompareFolded(a, b, count, FoldNarrow); }

int _wcsicmp(const WCHAR* a, const WCHAR* b) { return CompareFolded(a, b, static_cast<size_t>(-1), FoldWide); }

int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t count) { return CompareFolded(a, b, count, FoldWide); }

WCHAR towlower(WCHAR c) {
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    const wint_t folded = ::towlower(static_cast<wint_t>(c));
    // A BMP character whose lower case lies outside the BMP keeps its own unit.
    return folded > 0xFFFF ? c : static_cast<WCHAR>(folded);
}
