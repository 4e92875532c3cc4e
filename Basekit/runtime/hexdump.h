#pragma once
// Bytes as lower-case hexadecimal text, and text of hexadecimal byte pairs back
// to bytes. (Integers as hexadecimal text are in number_hex.h and numbers.h.)
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Basekit/runtime/array.h"

namespace util {

// Exactly two digits, high half first.
std::string ByteToHex(std::uint8_t byte);

// The digit of a value 0 to 15; other values throw exc::runtime_exc_t
// "Unable to convert numeric to hex digit: [v]." with v read as a signed 8-bit number.
char HexDigit(std::uint8_t value);

// Two digits per byte, one blank between bytes; the empty text for none.
std::string BytesToHexDump(std::size_t length, const void* data);

// Reads pairs of hexadecimal digits, skipping blanks, into a zero-filled array
// of (text length / 2 + 2) bytes, so the bytes are always followed by a zero
// byte (two when the text has an even length) and read as a NUL-terminated
// text. A final lone character is read as a decimal digit. A pair that is no
// number throws the signed-integer message of ParseInt32.
std::shared_ptr<cnt::array_t<char>> ParseHexByteString(const std::string& text);

}  // namespace util
