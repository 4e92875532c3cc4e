// Arbitrary bytes through the message factories of the deserialisation
// context. The first byte picks the message class (generic or exception) and
// whether the sequence is 0; the rest is the body. Every read either gives a
// message or ends in the system's own exception; sizes the input claims but
// does not carry never cause an allocation ahead of the bytes.
#include <cstddef>
#include <cstdint>

#include <boost/make_shared.hpp>

#include "Basekit/io/message/deserialization_context.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static io::message::CMessageDeserializationContext context;
    const io::message::SMessageHeader header{data[0] & 1, (data[0] & 2) ? 7u : 0u};
    auto bytes = boost::make_shared<io::byte_array_t>();
    for (std::size_t i = 1; i < size; ++i) bytes->push_back(data[i]);
    io::mem_stream_t stream(bytes);
    auto pool = boost::make_shared<io::block::bufs_pool_t>(4, 8, 1, 1 << 16);
    fuzz::Expecting([&] {
        auto factory = context.GetFactory(static_cast<std::uint32_t>(header.class_id));
        auto message = factory->Deserialize(header, stream, pool);
        if (message) (void)message->ToString();
        if (auto generic = boost::dynamic_pointer_cast<io::message::CGenericMessage>(message))
            for (const auto& [key, item] : generic->items()) (void)item->ToString();
    });
    return 0;
}
