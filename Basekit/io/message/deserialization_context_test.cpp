/*
 * Feeds hand-written bodies to the factories and checks the resulting messages, the exact error
 * texts and the class names. Read goes through the registry as a receiver would, while the failure
 * table calls the factory directly. The last test takes an exception through its whole path:
 * serialized to bytes, wrapped in a message, written, read back and deserialized.
 */
#include "Basekit/io/message/deserialization_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/runtime/buf_reader.h"
#include "Basekit/runtime/exc_base.h"
#include "Basekit/runtime/mem_writer.h"
#include "tests/support/test_support.h"

namespace {

using namespace io::message;
using korvo::test::WhatOf;

io::block::bufs_pool_ptr Pool() { return boost::make_shared<io::block::bufs_pool_t>(8, 64, 1, 1 << 20); }

// Gives null for a class without a factory. The header is passed separately because the body bytes
// do not contain it.
message_ptr Read(const SMessageHeader& header, const std::vector<std::uint8_t>& body) {
    CMessageDeserializationContext context;
    auto factory = context.GetFactory(static_cast<std::uint32_t>(header.class_id));
    if (!factory) return {};
    auto bytes = boost::make_shared<io::byte_array_t>();
    for (std::uint8_t b : body) bytes->push_back(b);
    io::mem_stream_t in(bytes);
    return factory->Deserialize(header, in, Pool());
}

// The layout is that of CGenericMessage::Write without items: marker, length, identifier and item
// count. The length of 8 covers the identifier and the count, not the marker or itself, so the
// message takes 13 bytes.
const std::vector<std::uint8_t> kEmptyGeneric = {0xEE, 0x08, 0, 0, 0, 0x0F, 0x71, 0x83, 0x77, 0, 0, 0, 0};

TEST(MessageFactory, ReadsGenericAndExceptionMessages) {
    const auto generic = boost::dynamic_pointer_cast<CGenericMessage>(Read({0, 0}, kEmptyGeneric));
    ASSERT_TRUE(generic);
    EXPECT_TRUE(generic->items().empty());

    // A count of 3 is followed by three bytes. The 42 comes from the header, as the body of an
    // exception message holds no sequence number.
    const auto exception = boost::dynamic_pointer_cast<CExceptionMessage>(
        Read({1, 42}, {3, 0, 0, 0, 0x61, 0x62, 0x63}));
    ASSERT_TRUE(exception);
    EXPECT_EQ(exception->GetHeader().class_id, 1);
    EXPECT_EQ(exception->GetHeader().sequence, 42u);
    EXPECT_EQ(std::string(exception->bytes()->begin(), exception->bytes()->end()), "abc");
    EXPECT_EQ(exception->ToString(), "Class: Exception message, Sequence: 42");

    CMessageDeserializationContext context;
    // Pointer equality: both classes are served by the same factory object, not by two alike.
    EXPECT_EQ(context.GetFactory(0), context.GetFactory(1));
    EXPECT_FALSE(context.GetFactory(2));
}

TEST(MessageFactory, FailuresCarryTheFactoryTrace) {
    const std::string trace = "\n--tr:Failed to deserialize generic message";
    struct Case {
        SMessageHeader header;
        std::vector<std::uint8_t> body;
        std::string what;
    };
    // One row for each check, in the order they are met. Sequence 7 and class 5 are refused before
    // the body is read, so a valid body does not help them. A zero length fails ahead of the
    // identifier. The last two rows cut an exception message short, first in its bytes (1 of 3)
    // and then within the count itself (2 of 4).
    const Case cases[] = {
        {{0, 7}, kEmptyGeneric, "Invalid generic message sequence number: 7" + trace},
        {{5, 0}, kEmptyGeneric, "Invalid message class: Unknown message class (5)" + trace},
        {{0, 0}, {0xEE, 0, 0, 0, 0}, "Failed to read from stream" + trace},
        {{1, 1},
         {3, 0, 0, 0, 0x61},
         "Failed to retrieve value from the binary stream: received less bytes (1) than expected (3)." + trace},
        {{1, 1},
         {3, 0},
         "Failed to retrieve value from the binary stream: received less bytes (2) than expected (4)." + trace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Called without the registry, which would return null for class 5 and so hide the
        // factory's own error.
        CGenericMessageFactory factory;
        auto bytes = boost::make_shared<io::byte_array_t>();
        for (std::uint8_t b : c.body) bytes->push_back(b);
        io::mem_stream_t in(bytes);
        EXPECT_EQ(WhatOf([&] { factory.Deserialize(c.header, in, Pool()); }), c.what);
    }
}

TEST(MessageFactory, ClassNamesAndHeaderTexts) {
    // 108 lies just past the last known id and -1 below the first; both must reach the default
    // text, which shows the id with its sign.
    const std::pair<std::int32_t, const char*> names[] = {
        {0, "Generic message"},
        {1, "Exception message"},
        {100, "NAS Main extent message"},
        {101, "NAS Main Meta extent message"},
        {102, "NAS Main Data extent message"},
        {103, "NAS Secondary extent message"},
        {104, "NAS Secondary Meta extent message"},
        {105, "NAS Secondary Data extent message"},
        {106, "NAS Proxy message"},
        {107, "NAS Master message"},
        {108, "Unknown message class (108)"},
        {-1, "Unknown message class (-1)"},
    };
    for (const auto& [id, name] : names) EXPECT_EQ(GetMessageClassName(id), name);
    EXPECT_EQ(IMessage::DescribeHeader({1, 42}), "Class: Exception message, Sequence: 42");
    EXPECT_EQ(CGenericMessage().ToString(), "Class: Generic message, Sequence: 0");
}

TEST(MessageFactory, AnExceptionTravelsInItsStreamFormAndComesBackEqual) {
    // Text, trace and error code are all set, so the form that travels holds more than a bare
    // message.
    exc::exc_base_t original("Disk [a.vhdx] is gone");
    original.add_trace("Failed to attach disk");
    original.add_error_code(0x80070002);
    CMemWriter writer;
    original.serialize(writer);
    auto bytes = boost::make_shared<cnt::array_t<std::uint8_t>>();
    for (std::uint8_t b : writer.bytes()) bytes->push_back(b);

    io::mem_stream_t wire;
    // Write puts out the count and the bytes but no header, which is why the header with sequence
    // 9 is supplied again when reading.
    CExceptionMessage(bytes, 9).Write(wire, Pool());
    const auto written = wire.get_buffer();
    const auto back = boost::dynamic_pointer_cast<CExceptionMessage>(
        Read({1, 9}, std::vector<std::uint8_t>(written->begin(), written->end())));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetHeader().sequence, 9u);

    // The bytes are copied into a std::vector because the reader takes a shared vector, not the
    // message's array type.
    CBufReader reader(std::make_shared<std::vector<std::uint8_t>>(back->bytes()->begin(), back->bytes()->end()),
                      1 << 20);
    exc::exc_base_t copy;
    copy.deserialize(reader);
    EXPECT_EQ(std::string(copy.what()), std::string(original.what()));
    EXPECT_EQ(copy.entries().size(), original.entries().size());
}

}  // namespace
