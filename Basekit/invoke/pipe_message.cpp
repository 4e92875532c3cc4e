/*
 * Builds and takes apart the frames that travel on the pipe, and splits a reply text at its
 * prefix. For frames the UTF-8 functions do the work, and the UTF-16 ones convert and call them.
 * PutHeader and ReadPipeMessageUtf8 both rely on the same field offsets, so a change of layout has
 * to be made in both. Nothing is kept between calls.
 */
#include "Basekit/invoke/pipe_message.h"

#include <boost/make_shared.hpp>
#include <cstring>

#include "Basekit/exc/numeric_cast.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"

namespace wrap {

namespace {

// Leaves out textLength, because textFieldSize already counts those 4 bytes along with the text.
constexpr std::size_t kFixedFieldsSize = 16;  // magic, textFieldSize, dataSize
constexpr char kInvalidFrame[] = "Invalid pipeline request";

// Writes byte by byte, so neither the host's byte order nor the alignment of `at` matters: 0xFFAA
// in 8 bytes becomes AA FF and six zeros.
void PutLe(std::uint8_t* at, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t GetLe(const std::uint8_t* at, std::size_t bytes) {
    std::uint64_t value = 0;
    // Widened before the shift, since a promoted byte is only an int and could not be shifted by
    // 32 or more.
    for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    return value;
}

// A fixed field at `offset`, with the binary stream's text for a frame that ends before it.
std::uint64_t ReadField(const std::uint8_t* frame, std::size_t size, std::size_t offset, std::size_t bytes) {
    // The offset is compared first, so the subtraction cannot wrap. With 10 bytes, offset 8 and a
    // field of 4, two bytes are left and the message reports 2 against 4.
    if (offset >= size || size - offset < bytes)
        throw exc::runtime_exc_t(
            "Failed to retrieve value from the binary stream: received less bytes (%1) than expected (%2).",
            std::to_string(offset >= size ? 0 : size - offset), std::to_string(bytes));
    return GetLe(frame + offset, bytes);
}

// Only the text is folded, and only its ASCII letters, so `prefix` must be given in lower case.
bool StartsWithNoCase(const std::u16string& text, const char16_t* prefix) {
    for (std::size_t i = 0; prefix[i]; ++i) {
        if (i >= text.size()) return false;
        char16_t c = text[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The fixed fields of a frame of a text of `length` bytes and a data block of `dataBytes`.
void PutHeader(std::uint8_t* header, std::uint64_t length, std::size_t dataBytes) {
    const std::uint32_t textLength = util::NumericCastToUInt32(length);
    // Added in 64 bits, so it cannot wrap before the cast: a length of 4294967292 passes the line
    // above but fails here. All casts come before the first write, so a failure leaves the header
    // untouched.
    const std::uint32_t textFieldSize = util::NumericCastToUInt32(std::uint64_t{4} + length);
    const std::uint32_t dataSize = util::NumericCastToUInt32(dataBytes);
    PutLe(header, kPipeMessageMagic, 8);
    PutLe(header + 8, textFieldSize, 4);
    PutLe(header + 12, dataSize, 4);
    PutLe(header + 16, textLength, 4);
}

}  // namespace

pipe_bytes_ptr WritePipeMessage(const std::u16string& text, const pipe_bytes_ptr& data) {
    return WritePipeMessageUtf8({}, util::WideToUtf8(text), data);
}

// A prefix of up to 16 bytes goes in together with the header, so the text is shifted only once. A
// longer one is first put in front of the text and then counted as part of it, which gives the
// same frame.
void FramePipeMessageUtf8(std::string_view prefix, std::string& text) {
    char front[kPipeMessageHeaderSize + 16];
    if (prefix.size() > sizeof front - kPipeMessageHeaderSize) {
        text.insert(0, prefix);
        prefix = {};
    }
    // Must run before the header is inserted, because text.size() would otherwise count the header
    // too.
    PutHeader(reinterpret_cast<std::uint8_t*>(front), std::uint64_t{prefix.size()} + text.size(), 0);
    if (!prefix.empty()) std::memcpy(front + kPipeMessageHeaderSize, prefix.data(), prefix.size());
    text.insert(0, front, kPipeMessageHeaderSize + prefix.size());
}

pipe_bytes_ptr WritePipeMessageUtf8(std::string_view prefix, std::string_view text, const pipe_bytes_ptr& data) {
    const std::size_t dataBytes = data ? data->size() : 0;
    std::uint8_t header[kPipeMessageHeaderSize];
    PutHeader(header, std::uint64_t{prefix.size()} + text.size(), dataBytes);
    // The frame's parts copied in one after the other, into room reserved once.
    auto frame = boost::make_shared<pipe_bytes_t>();
    // For "xml:", a text of 10 bytes and 3 data bytes this is 20 + 4 + 10 + 3 = 37.
    frame->reserve(sizeof header + prefix.size() + text.size() + dataBytes);
    frame->append(header, header + sizeof header);
    const auto bytes = [](std::string_view part) { return reinterpret_cast<const std::uint8_t*>(part.data()); };
    frame->append(bytes(prefix), bytes(prefix) + prefix.size());
    frame->append(bytes(text), bytes(text) + text.size());
    // The test also covers a null `data`, for which dataBytes is 0.
    if (dataBytes) frame->append(data->data(), data->data() + dataBytes);
    return frame;
}

std::u16string ReadPipeMessage(const std::uint8_t* frame, std::size_t size, const pipe_bytes_ptr& data) {
    return util::Utf8ToWide(ReadPipeMessageUtf8(frame, size, data));
}

// The returned view points into `frame`, which must outlive it. The data block is written only
// after all checks have passed, so a refused frame leaves it unchanged.
std::string_view ReadPipeMessageUtf8(const std::uint8_t* frame, std::size_t size, const pipe_bytes_ptr& data) {
    if (ReadField(frame, size, 0, 8) != kPipeMessageMagic) throw exc::runtime_exc_t(kInvalidFrame);
    const std::uint64_t textFieldSize = ReadField(frame, size, 8, 4);
    const std::uint64_t dataSize = ReadField(frame, size, 12, 4);
    // Every size is checked against the frame before a byte of the text is taken.
    if (kFixedFieldsSize + textFieldSize + dataSize != size) throw exc::runtime_exc_t(kInvalidFrame);
    const std::uint64_t textLength = ReadField(frame, size, 16, 4);
    // With the size check above this gives size = 20 + textLength + dataSize, which keeps the text
    // and the data copy inside the frame. A text of 5 bytes with 3 data bytes has textFieldSize 9
    // and size 28.
    if (textLength + 4 != textFieldSize) throw exc::runtime_exc_t(kInvalidFrame);
    const std::string_view utf8(reinterpret_cast<const char*>(frame) + kPipeMessageHeaderSize,
                                static_cast<std::size_t>(textLength));
    // Text that is no UTF-8 fails as its strict conversion does.
    if (!util::IsUtf8(utf8)) (void)util::Utf8ToWideStrict(utf8, "pipe message text");
    if (dataSize != 0 && data) {
        data->clear();
        data->resize(static_cast<std::size_t>(dataSize));
        std::memcpy(data->data(), frame + kPipeMessageHeaderSize + textLength, static_cast<std::size_t>(dataSize));
    }
    return utf8;
}

std::u16string ReadPipeMessage(const pipe_bytes_t& frame, const pipe_bytes_ptr& data) {
    return ReadPipeMessage(frame.data(), frame.size(), data);
}

// Setting bit 0x20 turns an ASCII capital into its small letter, 'X' 0x58 into 'x' 0x78. The colon
// is compared as it is. The result is a view into `reply`, not a copy.
std::string_view ParsePipeReplyUtf8(std::string_view reply) {
    // The prefixes are ASCII: a reply that does not start with "xml:" fails as its UTF-16 form does.
    if (reply.size() >= 4 && (reply[0] | 0x20) == 'x' && (reply[1] | 0x20) == 'm' && (reply[2] | 0x20) == 'l' &&
        reply[3] == ':')
        return reply.substr(4);
    (void)ParsePipeReply(util::Utf8ToWide(reply));
    // ParsePipeReply throws for each reply that lacks "xml:", so this line only makes sure that
    // the function cannot end without a result.
    throw exc::runtime_exc_t("Unknown type of response: '%1'.", std::string(reply));
}

// "XML:<a/>" returns "<a/>", while "ERR:no disk" throws with the message "no disk".
std::u16string ParsePipeReply(const std::u16string& reply) {
    if (StartsWithNoCase(reply, u"xml:")) return reply.substr(4);
    if (StartsWithNoCase(reply, u"err:")) throw exc::runtime_exc_t(util::WideToAnsiNoThrow(reply.substr(4)));
    throw exc::runtime_exc_t("Unknown type of response: '%1'.", util::WideToAnsiNoThrow(reply));
}

}  // namespace wrap
