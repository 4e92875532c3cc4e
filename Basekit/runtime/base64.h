#pragma once
// Base64 with the standard alphabet and "=" padding, no line breaks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace util {

// The 64 characters, each standing for its position.
extern const char kBase64Alphabet[65];

// Clears `out` and fills it with the encoding of `length` bytes at `data`.
void Base64Encode(const void* data, std::size_t length, std::string& out);

// Clears `out` and fills it with the decoded bytes. Carriage returns and line
// feeds are skipped anywhere; decoding ends, without an error, at the first "="
// or at the first other character outside the alphabet. A final group of 2 or
// 3 characters gives 1 or 2 bytes; a single character gives nothing.
void Base64Decode(const char* text, std::size_t length, std::vector<std::uint8_t>& out);

// The decoded bytes as a string.
std::string Base64DecodeToString(const std::string& text);

}  // namespace util
