// Arbitrary bytes as a frame of the tool pipe, and its text through the reply
// parsing: only the texts of a refused frame or reply may come out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/make_shared.hpp>

#include "Basekit/invoke/pipe_message.h"
#include "Basekit/runtime/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto block = boost::make_shared<wrap::pipe_bytes_t>();
    std::u16string text;
    try {
        text = wrap::ReadPipeMessage(data, size, block);
    } catch (const exc::exc_base_t&) {
        return 0;
    }
    // What was read is exactly the frame: the text and the data block fill it.
    if (block->size() > size || size < wrap::kPipeMessageHeaderSize) std::abort();
    // A frame written from what was read reads back the same.
    auto again = boost::make_shared<wrap::pipe_bytes_t>();
    if (wrap::ReadPipeMessage(*wrap::WritePipeMessage(text, block), again) != text) std::abort();
    try {
        wrap::ParsePipeReply(text);
    } catch (const exc::exc_base_t&) {
    }
    return 0;
}
