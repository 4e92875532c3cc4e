// The stream form of exceptions: golden bytes, round trips, an independent
// decoder of what the writer produced, and malformed input.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <thread>

#include "Basekit/runtime/buf_reader.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/mem_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Goes through the virtual serialize, so a derived exception passed by base reference writes its
// extra fields too.
Bytes Serialize(const exc::exc_base_t& e) {
    CMemWriter writer;
    e.serialize(writer);
    return writer.bytes();
}

// Reads a T from the bytes and also checks that the reader stopped exactly at the end, so a class
// that reads too little fails even when its fields look right.
template <class T>
T Deserialize(const Bytes& bytes, std::uint64_t maxLength = 1 << 20) {
    CBufReader reader(std::make_shared<Bytes>(bytes), maxLength);
    T e;
    e.deserialize(reader);
    EXPECT_EQ(reader.position(), bytes.size()) << "bytes left over";
    return e;
}

// A decoder written from the format description alone, sharing no code with
// the reader under test.
struct Decoded {
    struct Entry {
        std::string text;
        std::uint8_t flag;
    };
    std::vector<Entry> entries;
    std::vector<std::pair<std::string, std::string>> properties;
    std::vector<std::pair<std::int32_t, std::string>> events;
    // Tells a stream without a code from one whose code is 0.
    bool hasCode = false;
    std::int32_t code = 0;
};

// Walks the bytes with its own position and checks the bounds before each read, so a faulty stream
// ends in an exception, not in a read past the end.
class HandDecoder {
public:
    explicit HandDecoder(const Bytes& b) : b_(b) {}
    std::int32_t I32() {
        if (pos_ + 4 > b_.size()) throw std::out_of_range("int32");
        // The lowest byte comes first. The top byte is made unsigned before the shift, because as
        // an int it could be shifted into the sign bit.
        std::uint32_t v = b_[pos_] | (b_[pos_ + 1] << 8) | (b_[pos_ + 2] << 16) | (std::uint32_t(b_[pos_ + 3]) << 24);
        pos_ += 4;
        return static_cast<std::int32_t>(v);
    }
    std::string Text() {
        const auto n = static_cast<std::size_t>(I32());
        if (pos_ + n > b_.size()) throw std::out_of_range("text");
        std::string s(reinterpret_cast<const char*>(b_.data()) + pos_, n);
        pos_ += n;
        return s;
    }
    std::uint8_t U8() {
        if (pos_ >= b_.size()) throw std::out_of_range("u8");
        return b_[pos_++];
    }
    Decoded All() {
        Decoded d;
        for (std::int32_t n = I32(); n > 0; --n) {
            // The text is taken in its own statement because the flag byte follows it in the
            // stream.
            std::string t = Text();
            d.entries.push_back({t, U8()});
        }
        for (std::int32_t n = I32(); n > 0; --n) {
            // The key has to be read before the call below: function arguments have no fixed order
            // of evaluation, so two reads in one call could swap key and value.
            std::string k = Text();
            d.properties.emplace_back(k, Text());
        }
        for (std::int32_t n = I32(); n > 0; --n) {
            std::int32_t kind = I32();
            d.events.emplace_back(kind, Text());
        }
        // Nothing in the stream says whether a code follows. Four bytes left after the events are
        // read as the code; a root exception ends here.
        if (pos_ != b_.size()) {
            d.hasCode = true;
            d.code = I32();
        }
        if (pos_ != b_.size()) throw std::runtime_error("trailing bytes");
        return d;
    }

private:
    // Only a reference is kept, so the bytes must outlive the decoder. A temporary passed in lasts
    // just to the end of the full expression.
    const Bytes& b_;
    std::size_t pos_ = 0;
};

TEST(ExcStream, SingleEntryRootIsEighteenGoldenBytes) {
    // One entry (4 bytes), text length 1 (4), "x" (1), the flag (1), then no properties (4) and no
    // events (4): 18 bytes.
    const Bytes golden = {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x78,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Serialize(exc::exc_base_t("x")), golden);
    auto back = Deserialize<exc::exc_base_t>(golden);
    ASSERT_EQ(back.entries().size(), 1u);
    EXPECT_EQ(back.entries()[0].text, "x");
    EXPECT_FALSE(back.entries()[0].is_trace);
    EXPECT_STREQ(back.what(), "x");
}

// Builds an exception that touches each part of the stream: non-ASCII and empty texts, a trace
// entry, keys added out of order, and events with and without text.
exc::runtime_exc_t RichException() {
    exc::runtime_exc_t e("first");
    e.add_trace("second \xC3\xA9");
    e.add_message("");
    // A negative code has its top bit set, so a slip in handling the sign would show.
    e.set_code(-2147467259);
    e.trace_data().properties()["zeta"] = "1";
    e.trace_data().properties()["alpha"] = "two";
    e.trace_data().add_event(6);
    e.trace_data().add_event(1, "with text");
    return e;
}

TEST(ExcStream, HandDecoderReadsWhatTheWriterProduced) {
    // The serialized bytes are a temporary, which lives until All() has returned its own copies.
    const Decoded d = HandDecoder(Serialize(RichException())).All();
    ASSERT_EQ(d.entries.size(), 3u);
    EXPECT_EQ(d.entries[0].text, "first");
    EXPECT_EQ(d.entries[0].flag, 0);
    EXPECT_EQ(d.entries[1].text, "second \xC3\xA9");
    EXPECT_EQ(d.entries[1].flag, 1);
    EXPECT_EQ(d.entries[2].text, "");
    // Properties in key order, events in insertion order, the code last.
    ASSERT_EQ(d.properties.size(), 2u);
    EXPECT_EQ(d.properties[0], (std::pair<std::string, std::string>("alpha", "two")));
    EXPECT_EQ(d.properties[1], (std::pair<std::string, std::string>("zeta", "1")));
    ASSERT_EQ(d.events.size(), 2u);
    EXPECT_EQ(d.events[0], (std::pair<std::int32_t, std::string>(6, "")));
    EXPECT_EQ(d.events[1], (std::pair<std::int32_t, std::string>(1, "with text")));
    EXPECT_TRUE(d.hasCode);
    EXPECT_EQ(d.code, -2147467259);
}

TEST(ExcStream, EveryClassReadsBackEqual) {
    const exc::runtime_exc_t runtime = RichException();
    auto r = Deserialize<exc::runtime_exc_t>(Serialize(runtime));
    EXPECT_STREQ(r.what(), runtime.what());
    EXPECT_EQ(r.code(), runtime.code());
    EXPECT_EQ(r.trace_data().to_text(), runtime.trace_data().to_text());
    // Writing the copy again and comparing bytes covers all that the stream carries, including the
    // entry flags and the order of events.
    EXPECT_EQ(Serialize(r), Serialize(runtime));

    const exc::win_sys_exc_t win("Failed to open [%1].", "C:\\x", ERROR_ACCESS_DENIED);
    auto w = Deserialize<exc::win_sys_exc_t>(Serialize(win));
    EXPECT_STREQ(w.what(), win.what());
    // ERROR_ACCESS_DENIED is 5.
    EXPECT_EQ(w.code(), 5);

    const exc::com_exc_t com(E_ACCESSDENIED, "Call failed.");
    auto c = Deserialize<exc::com_exc_t>(Serialize(com));
    EXPECT_STREQ(c.what(), com.what());
    EXPECT_EQ(c.code(), E_ACCESSDENIED);
}

TEST(ExcStream, CodeClassesAddFourBytes) {
    exc::exc_base_t root("m");
    exc::runtime_exc_t runtime("m");
    // Four different bytes make the order visible: the low byte 0x04 must come first.
    runtime.set_code(0x01020304);
    const Bytes r = Serialize(runtime);
    const Bytes b = Serialize(root);
    ASSERT_EQ(r.size(), b.size() + 4);
    // The derived stream must begin with the whole root stream, so the code can only stand at the
    // end.
    EXPECT_TRUE(std::equal(b.begin(), b.end(), r.begin()));
    EXPECT_EQ(Bytes(r.end() - 4, r.end()), (Bytes{0x04, 0x03, 0x02, 0x01}));
}

TEST(ExcStream, ReadingKeepsOrResetsTheThreadId) {
    const Bytes runtimeBytes = Serialize(exc::runtime_exc_t("r"));
    const Bytes winBytes = Serialize(exc::win_sys_exc_t("w", ERROR_FILE_NOT_FOUND));
    exc::runtime_exc_t runtime;  // created here, read on another thread
    exc::win_sys_exc_t win;
    std::uint32_t reader = 0;
    // Both objects are created on the test's thread and filled on another one. The join ends that
    // thread before its results are read, so no lock is needed.
    std::thread([&] {
        reader = GetCurrentThreadId();
        CBufReader r1(std::make_shared<Bytes>(runtimeBytes), 100);
        runtime.deserialize(r1);
        CBufReader r2(std::make_shared<Bytes>(winBytes), 100);
        win.deserialize(r2);
    }).join();
    // The runtime exception keeps the id of the thread that created it, while the win_sys one
    // takes the id of the thread that read it.
    EXPECT_EQ(runtime.thread_id(), GetCurrentThreadId());
    EXPECT_EQ(win.thread_id(), reader);
}

TEST(ExcStream, TextsEndAtTheirFirstNul) {
    // The explicit length is needed; without it the string would end at the NUL.
    const std::string withNul("ab\0cd", 5);
    exc::exc_base_t e(withNul);
    const Bytes bytes = Serialize(e);
    // The decoder goes by the length prefix and sees all five bytes. The reader passes over the
    // same five but keeps only "ab".
    EXPECT_EQ(HandDecoder(bytes).All().entries[0].text, withNul);  // written whole
    EXPECT_EQ(Deserialize<exc::exc_base_t>(bytes).entries()[0].text, "ab");
}

// A stream built by hand: entries, then properties and events as given.
Bytes Build(std::vector<std::pair<std::string, std::string>> props,
            std::vector<std::pair<std::int32_t, std::string>> events) {
    CMemWriter w;
    // Writes the length and the bytes, the same form the exceptions use for their texts.
    auto text = [&](const std::string& s) {
        w.WriteInt32(static_cast<std::int32_t>(s.size()));
        w.Write(s.data(), s.size());
    };
    // Each built stream has exactly one entry, "m", flagged as trace, so what() of the result is
    // "--tr:m".
    w.WriteInt32(1);
    text("m");
    w.WriteUInt8(7);  // any non-zero flag is a trace entry
    w.WriteInt32(static_cast<std::int32_t>(props.size()));
    for (auto& [k, v] : props) {
        text(k);
        text(v);
    }
    w.WriteInt32(static_cast<std::int32_t>(events.size()));
    for (auto& [kind, t] : events) {
        w.WriteInt32(kind);
        text(t);
    }
    return w.bytes();
}

// The sink is a plain function pointer, so the lambda installed as sink cannot capture and needs a
// global to collect into.
std::vector<std::string> g_warnings;

TEST(ExcStream, UnknownEventKindsAreDroppedWithAWarning) {
    g_warnings.clear();
    exc::set_default_warning_sink([](const std::string& t) { g_warnings.push_back(t); });
    // Kinds 0 and 8 lie just outside the range 1 to 7. Kind 3 has no named constant but is inside
    // the range, so it must be kept without a warning.
    auto e = Deserialize<exc::exc_base_t>(Build({}, {{0, "zero"}, {3, "three"}, {8, ""}}));
    // The sink is removed before the first ASSERT, which could leave the test early and keep it
    // installed for later tests.
    exc::set_default_warning_sink(nullptr);
    ASSERT_EQ(e.trace_data().events().size(), 1u);
    EXPECT_EQ(e.trace_data().events()[0].kind, 3);
    EXPECT_EQ(e.trace_data().events()[0].text, "three");
    EXPECT_EQ(g_warnings, (std::vector<std::string>{"Unexpected trace event: [0]. Info: zero.",
                                                    "Unexpected trace event: [8]. Info: ."}));
    EXPECT_STREQ(e.what(), "--tr:m");
}

TEST(ExcStream, RepeatedPropertyKeepsItsFirstValue) {
    auto e = Deserialize<exc::exc_base_t>(Build({{"k", "first"}, {"k", "second"}, {"a", "x"}}, {}));
    EXPECT_EQ(e.trace_data().properties().at("k"), "first");
    // The repeated key adds no second property, yet its value must still be read or "a" would be
    // lost.
    EXPECT_EQ(e.trace_data().properties().size(), 2u);
}

TEST(ExcStream, TruncatedStreamFailsInTheReaderAndLeavesAHalfReadObject) {
    exc::runtime_exc_t source("one");
    source.add_message("two");
    const Bytes full = Serialize(source);
    // Cut inside the second entry's text.
    const Bytes cut(full.begin(), full.begin() + 4 + 4 + 3 + 1 + 4 + 1);
    // The target starts with contents of its own, so the checks at the end can tell what was
    // replaced and what was left.
    exc::exc_base_t target("old");
    target.trace_data().add_event(5);
    CBufReader reader(std::make_shared<Bytes>(cut), 100);
    try {
        target.deserialize(reader);
        FAIL() << "no exception";
    } catch (const exc::runtime_exc_t& e) {
        // The cut keeps 4 + 4 + 3 + 1 + 4 + 1 = 17 bytes. The second text starts at 16 and needs 3
        // bytes, but only one is there. rfind with position 0 tests for a prefix, since trace
        // entries follow the message.
        EXPECT_EQ(std::string(e.what()).rfind(
                      "Out of the buffer, buffer size '17', struct size '3', buffer pointer '16'.", 0),
                  0u)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("--tr:Failed to extract multi-byte string from buffer ."),
                  std::string::npos);
    }
    // The old entry was cleared and the first new one stored before the reader failed on the
    // second.
    ASSERT_EQ(target.entries().size(), 1u);
    EXPECT_EQ(target.entries()[0].text, "one");
    EXPECT_STREQ(target.what(), "old");             // not rebuilt
    EXPECT_TRUE(target.trace_data().has_event(5));  // old trace data kept
}

TEST(ExcStream, OverlongTextLengthFailsBeforeAnyAllocation) {
    CMemWriter w;
    w.WriteInt32(1);
    // The largest positive length is far above the reader's limit of 1024, so it must be refused
    // for its size, before the reader looks for the bytes.
    w.WriteInt32(0x7FFFFFFF);
    CBufReader reader(std::make_shared<Bytes>(w.bytes()), 1024);
    exc::exc_base_t e;
    try {
        e.deserialize(reader);
        FAIL() << "no exception";
    } catch (const exc::runtime_exc_t& x) {
        EXPECT_EQ(x.entries()[0].text, "Invalid length of the string '2147483647'.");
    }
}

TEST(ExcStream, NegativeCountsMeanNothing) {
    CMemWriter w;
    // The three counts stand for entries, properties and events. Each loop must run zero times,
    // and Deserialize also checks that all 12 bytes were consumed.
    w.WriteInt32(-5);
    w.WriteInt32(-1);
    w.WriteInt32(-1);
    auto e = Deserialize<exc::exc_base_t>(w.bytes());
    EXPECT_TRUE(e.entries().empty());
    EXPECT_TRUE(e.trace_data().empty());
}

TEST(MemWriter, GrowsInWholeMebibytesAndReportsBytesWritten) {
    CMemWriter w;
    EXPECT_EQ(w.size(), 0u);
    w.WriteInt32(1);
    EXPECT_EQ(w.size(), 4u);
    // The first four bytes already reserve a whole mebibyte, 1048576 bytes.
    EXPECT_EQ(w.capacity(), 1048576u);
    std::vector<std::uint8_t> big(1048576, 0xAB);
    w.Write(big.data(), big.size());
    // 4 + 1048576 bytes are four more than one mebibyte, so the capacity has to grow to two.
    EXPECT_EQ(w.size(), 1048580u);
    EXPECT_EQ(w.capacity(), 2u * 1048576u);
    // The big block starts right behind the four bytes of the integer.
    EXPECT_EQ(w.data()[4], 0xAB);
}

}  // namespace
