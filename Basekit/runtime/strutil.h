#pragma once
// Trimming, splitting, replacing and comparing ends of texts.
//
// A character set is a text whose characters are the members of the set. The
// case-insensitive operations use the C library's comparisons under the
// process's current C locale (see util::ToLowerW).
#include <cstddef>
#include <string>
#include <vector>

namespace util {

// Without the trailing members of `set`.
std::string TrimRight(const std::string& text, const std::string& set);
// Without the trailing, then the leading members of `set`.
std::string Trim(const std::string& text, const std::string& set);
std::u16string TrimW(const std::u16string& text, const std::u16string& set);

// Appends to `out` the pieces between members of `delimiters`, empty pieces
// between neighbouring delimiters included. An empty text appends nothing, a
// final delimiter adds no empty piece, an empty set appends the whole text.
void SplitByAny(const std::string& text, const std::string& delimiters, std::vector<std::string>& out);
// The same through UTF-8, splitting at whole characters; `out` is cleared first.
void SplitByAnyW(const std::u16string& text, const std::u16string& delimiters, std::vector<std::u16string>& out);

// Pieces separated by the whole `separator`, each without the leading and
// trailing characters that are in `trimSet` or in `separator`; empty pieces
// are dropped.
std::vector<std::string> SplitAndTrim(const std::string& text, const std::string& separator,
                                      const std::string& trimSet);

// Splits at the first case-insensitive occurrence of `separator`. Returns false
// and leaves `before` and `after` untouched when there is none.
bool SplitOnceNoCase(const std::string& text, const std::string& separator, std::string& before, std::string& after);
bool SplitOnceNoCaseW(const std::u16string& text, const std::u16string& separator, std::u16string& before,
                      std::u16string& after);

// Appends the pieces before each case-insensitive occurrence of `separator` and
// then the remainder, even when it is empty. An empty separator appends the
// whole text as one piece.
void SplitByString(const std::string& text, const std::string& separator, std::vector<std::string>& out);

// Every occurrence of `search`, left to right without overlap, replaced; a
// replacement is never searched again. An empty `search` changes nothing.
std::string ReplaceAll(const std::string& text, const std::string& search, const std::string& replacement);
std::u16string ReplaceAllW(const std::u16string& text, const std::u16string& search, const std::u16string& replacement);

// True when `text` ends with `suffix`, ignoring case.
bool EndsWith(const std::string& text, const std::string& suffix);
// Compares the head (atEnd false) or the tail (atEnd true) of `text` with
// `part`, ignoring case; false when the text is shorter than the part.
bool StartsOrEndsWithNoCaseW(const std::u16string& text, const std::u16string& part, bool atEnd);

// Byte by byte: tab "~t", line feed "~n", carriage return "~r", '"' "~=",
// '\'' "~-", '~' "~~", any other byte below 32 "~c" and two decimal digits
// ("~c01"); every other byte (multi-byte UTF-8 included) as it is.
std::string TildeEscape(const std::string& text);

// A text that a peer sent, fit to stand inside one log line or message: at
// most the first `maxBytes` bytes of it, then "..." when it was longer; each
// byte outside printable ASCII (line breaks, other control characters, 127 and
// above) as "\xHH" with two upper-case hexadecimal digits.
std::string PeerText(const std::string& text, std::size_t maxBytes);

}  // namespace util
