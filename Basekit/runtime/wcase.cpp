/*
 * Changes the case of UTF-16 text one unit at a time, so a result has as many units as its input.
 * The invariant forms index two tables that the first call fills under a once flag; ToLowerW
 * leaves the tables alone and asks towlower about each unit.
 */
#include "Basekit/runtime/wcase.h"

#include <array>
#include <mutex>
#include <utility>

#include <windows.h>

namespace util {

namespace {

constexpr std::pair<char16_t, char16_t> kPairs[] = {
#include "Basekit/runtime/wcase_pairs.inc"
};

struct CaseTables {
    std::array<char16_t, 65536> lower;
    std::array<char16_t, 65536> upper;
};

// Built once; never changed afterwards, so readers need no lock.
CaseTables g_tables;
std::once_flag g_tablesOnce;

const CaseTables& Tables() {
    std::call_once(g_tablesOnce, [] {
        CaseTables* t = &g_tables;
        // Every unit starts as its own partner, so one that no pair names comes back unchanged.
        for (std::size_t i = 0; i < 65536; ++i) {
            t->lower[i] = static_cast<char16_t>(i);
            t->upper[i] = static_cast<char16_t>(i);
        }
        for (const auto& [upper, lower] : kPairs) {
            t->lower[upper] = lower;
            t->upper[lower] = upper;
        }
    });
    return g_tables;
}

// The index needs no check: a char16_t ends at 65535, the last entry.
std::u16string MapUnits(const std::u16string& text, const std::array<char16_t, 65536>& table) {
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) out.push_back(table[c]);
    return out;
}

}  // namespace

void InitCaseTables() { Tables(); }

std::u16string ToUpperW(const std::u16string& text) { return MapUnits(text, Tables().upper); }

std::u16string ToLowerInvariantW(const std::u16string& text) { return MapUnits(text, Tables().lower); }

std::u16string ToLowerW(const std::u16string& text) {
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) out.push_back(towlower(c));
    return out;
}

}  // namespace util
