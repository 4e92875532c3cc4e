#pragma once
// The frame of one request or reply on the pipe between the service host and a
// child tool: one pipe message each, integers little-endian.
//
//   offset  size  field
//        0     8  magic 0xFFAA
//        8     4  textFieldSize: 4 + n
//       12     4  dataSize: B
//       16     4  textLength: n
//       20     n  the text in UTF-8, no terminating zero
//   20 + n     B  the data block
//
//   auto frame = wrap::WritePipeMessage(u"cmd:Ping xml:<InputArguments/>", {});
//   auto data = boost::make_shared<wrap::pipe_bytes_t>();
//   std::u16string text = wrap::ReadPipeMessage(*frame, data);
//
// Both functions work only on their arguments and may run on any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/shared_ptr.hpp>

#include "Basekit/runtime/array.h"

namespace wrap {

using pipe_bytes_t = cnt::array_t<std::uint8_t>;
using pipe_bytes_ptr = boost::shared_ptr<pipe_bytes_t>;

constexpr std::uint64_t kPipeMessageMagic = 0xFFAA;
// The fixed fields in front of the text: magic, textFieldSize, dataSize, textLength.
constexpr std::size_t kPipeMessageHeaderSize = 20;

// A new frame of the text and the data block (null: none). Text that is no
// UTF-16 fails with the conversion's failure; a text or data block of 4 GiB or
// more with "Unable to cast value from [%1] to [%2]. Value: [%3]".
pipe_bytes_ptr WritePipeMessage(const std::u16string& text, const pipe_bytes_ptr& data);
// The same for a text already in UTF-8, the prefix and the text one after the
// other (a printed answer after "xml:", not copied into one text first).
pipe_bytes_ptr WritePipeMessageUtf8(std::string_view prefix, std::string_view text, const pipe_bytes_ptr& data);
// The same frame without a data block made of `text` itself: the header and the
// prefix go in front of it, in its own buffer (an answer of many MiB is not
// copied into a new one).
void FramePipeMessageUtf8(std::string_view prefix, std::string& text);

// The text of a frame; the data block (when not null) receives the frame's data
// bytes, and is left as it was when the frame carries none. A frame whose
// magic is not 0xFFAA, whose textLength + 4 differs from textFieldSize, or
// whose length differs from 16 + textFieldSize + dataSize (counted in 64 bits)
// fails with "Invalid pipeline request" before anything else is read; a frame
// shorter than its fixed fields with the stream's short-read text; a text that
// is no UTF-8 with the conversion's failure. Nothing is read outside the frame.
std::u16string ReadPipeMessage(const std::uint8_t* frame, std::size_t size, const pipe_bytes_ptr& data);
std::u16string ReadPipeMessage(const pipe_bytes_t& frame, const pipe_bytes_ptr& data);
// The same text as it is in the frame, UTF-8, with the same checks and failures.
std::string_view ReadPipeMessageUtf8(const std::uint8_t* frame, std::size_t size, const pipe_bytes_ptr& data);

// The reply texts of a call: "xml:" and the output document, or "err:" and the
// failure's message, each prefix compared without regard to case.
// Returns the text after "xml:"; throws exc::runtime_exc_t with the text after
// "err:" as its message, or "Unknown type of response: '%1'." with the whole reply.
std::u16string ParsePipeReply(const std::u16string& reply);
// The same for a reply in UTF-8: the text after "xml:", or the same failures.
std::string_view ParsePipeReplyUtf8(std::string_view reply);

}  // namespace wrap
