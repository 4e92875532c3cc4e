// Arbitrary bytes read as the stream form of each exception class. Malformed
// input must end in the reader's own exceptions; lengths are bounded by the
// reader and by the input itself.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Basekit/runtime/buf_reader.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/mem_writer.h"

namespace {

template <class T>
void ReadAs(const std::shared_ptr<std::vector<std::uint8_t>>& bytes) {
    CBufReader reader(bytes, 64 * 1024);
    T e;
    try {
        e.deserialize(reader);
    } catch (const exc::runtime_exc_t&) {
        return;  // the reader's own failure
    }
    // What was read writes back and reads again to the same text.
    CMemWriter writer;
    e.serialize(writer);
    auto again = std::make_shared<std::vector<std::uint8_t>>(writer.bytes());
    CBufReader second(again, 64 * 1024);
    T copy;
    copy.deserialize(second);
    if (std::string(copy.what()) != e.what() || second.position() != again->size()) __builtin_trap();
    (void)exc::full_text(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(data, data + size);
    ReadAs<exc::exc_base_t>(bytes);
    ReadAs<exc::runtime_exc_t>(bytes);
    ReadAs<exc::win_sys_exc_t>(bytes);
    ReadAs<exc::com_exc_t>(bytes);
    return 0;
}
