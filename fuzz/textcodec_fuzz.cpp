// The text codec on arbitrary input, checked against the C library's iconv:
// what iconv converts strictly, the codec converts to the same units and
// accepts; what iconv refuses, the codec refuses, and replaces into text that
// iconv accepts. The buffer forms agree with the string forms.
#include <iconv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "Pal/textcodec/textcodec.h"

namespace {

using pal::textcodec::BadInput;

void Check(bool ok) {
    if (!ok) std::abort();
}

// Strict conversion by iconv; nothing when the input is ill-formed.
std::optional<std::string> Iconv(const char* from, const char* to, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    Check(cd != reinterpret_cast<iconv_t>(-1));
    std::string out(in.size() * 2 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    char* dst = out.data();
    std::size_t dstLeft = out.size();
    const std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1) || srcLeft != 0) return std::nullopt;
    out.resize(out.size() - dstLeft);
    return out;
}

std::string LeBytes(const std::u16string& units) {
    std::string out;
    for (char16_t u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

std::u16string LeUnits(const std::string& bytes) {
    std::u16string out(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return out;
}

// The buffer form into a buffer of the string form's size, whole and cut short.
template <class Unit, class In, class Into>
void CheckBuffers(const In& in, const std::basic_string<Unit>& replaced, Into into) {
    std::basic_string<Unit> out(replaced.size(), Unit('#'));
    Check(into(in, BadInput::Replace, out.data(), out.size()).size == replaced.size() && out == replaced);
    if (replaced.empty()) return;
    std::basic_string<Unit> cut(replaced.size(), Unit('#'));
    Check(into(in, BadInput::Replace, cut.data(), cut.size() / 2).size == replaced.size());
    Check(cut.substr(0, cut.size() / 2) == replaced.substr(0, cut.size() / 2));
    Check(cut.substr(cut.size() / 2) == std::basic_string<Unit>(cut.size() - cut.size() / 2, Unit('#')));
}

void FromUtf8(const std::string& bytes) {
    const auto refused = pal::textcodec::Utf8ToUtf16(bytes, BadInput::Refuse);
    const auto replaced = pal::textcodec::Utf8ToUtf16(bytes, BadInput::Replace);
    CheckBuffers(bytes, replaced.text, pal::textcodec::Utf8ToUtf16Into);
    const auto reference = Iconv("UTF-8", "UTF-16LE", bytes);
    Check(refused.ok == reference.has_value());
    Check(pal::textcodec::IsUtf8(bytes) == refused.ok);
    Check(replaced.ok && replaced.firstBad == refused.firstBad);
    if (reference) {
        Check(LeBytes(refused.text) == *reference && replaced.text == refused.text);
        Check(pal::textcodec::Utf16ToUtf8(refused.text, BadInput::Refuse).text == bytes);
    } else {
        Check(refused.text.empty() && refused.firstBad < bytes.size());
        // Everything before the first ill-formed sequence is well-formed.
        Check(Iconv("UTF-8", "UTF-16LE", bytes.substr(0, refused.firstBad)).has_value());
        Check(Iconv("UTF-16LE", "UTF-8", LeBytes(replaced.text)).has_value());
    }
}

void FromUtf16(const std::string& bytes) {
    const std::u16string units = LeUnits(bytes);
    const auto refused = pal::textcodec::Utf16ToUtf8(units, BadInput::Refuse);
    const auto replaced = pal::textcodec::Utf16ToUtf8(units, BadInput::Replace);
    CheckBuffers(units, replaced.text, pal::textcodec::Utf16ToUtf8Into);
    const auto reference = Iconv("UTF-16LE", "UTF-8", LeBytes(units));
    Check(refused.ok == reference.has_value());
    Check(pal::textcodec::IsUtf16(units) == refused.ok);
    Check(replaced.ok && replaced.firstBad == refused.firstBad);
    if (reference) {
        Check(refused.text == *reference && replaced.text == refused.text);
        Check(pal::textcodec::Utf8ToUtf16(refused.text, BadInput::Refuse).text == units);
    } else {
        Check(refused.text.empty() && refused.firstBad < units.size());
        Check(Iconv("UTF-8", "UTF-16LE", replaced.text).has_value());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1)
        FromUtf16(bytes);
    else
        FromUtf8(bytes);
    return 0;
}
