#include "Pal/regformat/regfile.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "Pal/regformat/regtext.h"
#include "Pal/textcodec/textcodec.h"

using namespace pal::registry;

namespace {

std::string Le(std::u16string_view s) { return EncodeUtf16Le(s, false); }

RegFile Parse(const std::string& text) {
    RegFile f;
    std::string err;
    EXPECT_TRUE(ParseRegFile(text, f, err)) << err << "\n" << text;
    return f;
}

const std::string kHead = "Windows Registry Editor Version 5.00\r\n\r\n";

}  // namespace

TEST(RegFileReader, ValueForms) {
    struct Case {
        const char* line;
        std::u16string name;
        bool remove;
        DWORD type;
        std::string data;
    };
    const Case cases[] = {
        {R"("Text"="abc")", u"Text", false, REG_SZ, Le(std::u16string(u"abc\0", 4))},
        {R"(@="")", u"", false, REG_SZ, std::string(2, '\0')},
        {R"("Esc \"q\""="C:\\dir\\")", u"Esc \"q\"", false, REG_SZ, Le(std::u16string(u"C:\\dir\\\0", 8))},
        {R"("Dw"=dword:0000000f)", u"Dw", false, REG_DWORD, std::string("\x0f\0\0\0", 4)},
        {R"("Dw"=DWORD:ffffffff)", u"Dw", false, REG_DWORD, std::string("\xff\xff\xff\xff", 4)},
        {R"("Short"=dword:1)", u"Short", false, REG_DWORD, std::string("\x01\0\0\0", 4)},
        {R"("Bin"=hex:01,0a,FF)", u"Bin", false, REG_BINARY, std::string("\x01\x0a\xff", 3)},
        {R"("Empty"=hex:)", u"Empty", false, REG_BINARY, ""},
        {R"("Q"=hex(b):01,00,00,00,00,00,00,00)", u"Q", false, REG_QWORD, std::string("\x01\0\0\0\0\0\0\0", 8)},
        {R"("Exp"=hex(2):25,00,00,00)", u"Exp", false, REG_EXPAND_SZ, std::string("\x25\0\0\0", 4)},
        {R"("None"=hex(0):)", u"None", false, REG_NONE, ""},
        {R"("Big"=hex(ffffffff):00)", u"Big", false, 0xFFFFFFFFu, std::string(1, '\0')},
        {R"("Gone"=-)", u"Gone", true, 0, ""},
        {R"(  "Spaced"  =  "x"  )", u"Spaced", false, REG_SZ, Le(std::u16string(u"x\0", 2))},
    };
    for (const auto& c : cases) {
        RegFile f = Parse(kHead + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\r\n" + c.line + "\r\n");
        ASSERT_EQ(f.keys.size(), 1u) << c.line;
        ASSERT_EQ(f.keys[0].values.size(), 1u) << c.line;
        const auto& v = f.keys[0].values[0];
        EXPECT_EQ(v.name, c.name) << c.line;
        EXPECT_EQ(v.remove, c.remove) << c.line;
        if (!c.remove) {
            EXPECT_EQ(v.type, c.type) << c.line;
            EXPECT_EQ(v.data, c.data) << c.line;
        }
    }
}

TEST(RegFileReader, KeysCommentsContinuationsAndEncodings) {
    std::string text = kHead +
                       "; a comment\r\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\r\n"
                       "\"Long\"=hex:01,02,\\\r\n"
                       "  03,04,\\\r\n"
                       "  05\r\n"
                       "\r\n"
                       "[-hkey_local_machine\\SOFTWARE\\B]\r\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Br]acket]\n"
                       "[HKEY_LOCAL_MACHINE]\r";
    RegFile f = Parse(text);
    ASSERT_EQ(f.keys.size(), 4u);
    EXPECT_EQ(f.keys[0].path, (std::vector<std::u16string>{u"SOFTWARE", u"A"}));
    ASSERT_EQ(f.keys[0].values.size(), 1u);
    EXPECT_EQ(f.keys[0].values[0].data, std::string("\x01\x02\x03\x04\x05", 5));
    EXPECT_TRUE(f.keys[1].remove);
    EXPECT_EQ(f.keys[1].path, (std::vector<std::u16string>{u"SOFTWARE", u"B"}));
    EXPECT_EQ(f.keys[2].path, (std::vector<std::u16string>{u"SOFTWARE", u"Br]acket"}));
    EXPECT_TRUE(f.keys[3].path.empty());

    // The same content as UTF-16LE with its byte-order mark, and UTF-8 with one.
    std::u16string wide = pal::textcodec::Utf8ToUtf16(text, pal::textcodec::BadInput::Replace).text;
    EXPECT_EQ(Parse(EncodeUtf16Le(wide, true)), f);
    EXPECT_EQ(Parse("\xEF\xBB\xBF" + text), f);

    // Names outside ASCII keep their characters.
    RegFile u = Parse(kHead +
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Caf\xC3\xA9]\r\n\"\xE2\x82\xAC\"=\"\xF0\x9F\x98\x80\"\r\n");
    EXPECT_EQ(u.keys[0].path[1], u"Caf\u00e9");
    EXPECT_EQ(u.keys[0].values[0].name, u"\u20ac");
    EXPECT_EQ(u.keys[0].values[0].data, Le(std::u16string(u"\U0001F600\0", 3)));
}

TEST(RegFileReader, RejectsMalformedTextWithTheLine) {
    struct Case {
        std::string text;
        const char* where;
    };
    const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\r\n";
    const Case cases[] = {
        {"", "line 1:"},
        {"REGEDIT4\r\n", "line 1:"},
        {"\xFE\xFF\0W", "line 1:"},
        {kHead + key + "\"v\xC3\"=\"x\"\r\n", "line 1: an encoding other than UTF-16LE or UTF-8"},
        {kHead + "\"v\"=\"x\"\r\n", "line 3: a value before the first key"},
        {kHead + "[HKEY_CURRENT_USER\\X]\r\n", "line 3:"},
        {kHead + "[HKEY_LOCAL_MACHINE\\A\\\\B]\r\n", "line 3:"},
        {kHead + "[HKEY_LOCAL_MACHINE\\A\r\n", "line 3:"},
        {kHead + "[HKEY_LOCAL_MACHINE\\A] x\r\n", "line 3:"},
        {kHead + "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\r\n", "line 3: a key name longer"},
        {kHead + key + "\"v\"\r\n", "line 4:"},
        {kHead + key + "\"v=\"x\"\r\n", "line 4:"},
        {kHead + key + "\"v\"=\"x\r\n", "line 4:"},
        {kHead + key + "\"v\"=\"x\" y\r\n", "line 4:"},
        {kHead + key + "\"v\"=\"a\\n\"\r\n", "line 4: an unknown escape"},
        {kHead + key + "\"v\"=dword:123456789\r\n", "line 4:"},
        {kHead + key + "\"v\"=dword:xyz\r\n", "line 4:"},
        {kHead + key + "\"v\"=hex:1g\r\n", "line 4:"},
        {kHead + key + "\"v\"=hex:123\r\n", "line 4:"},
        {kHead + key + "\"v\"=hex:01,,02\r\n", "line 4:"},
        {kHead + key + "\"v\"=hex(zz):01\r\n", "line 4:"},
        {kHead + key + "\"v\"=hex(2)01\r\n", "line 4:"},
        {kHead + key + "\"v\"=hex:01,\\\r\n  02,\r\n", "line 5:"},
        {kHead + key + "\"v\"=qword:1\r\n", "line 4:"},
        {kHead + key + "\"" + std::string(16384, 'n') + "\"=\"x\"\r\n", "line 4: a value name longer"},
        {kHead + key + std::string("\"a\0b\"=\"x\"\r\n", 11), "line 4: a value name with a zero"},
        {kHead + key + "garbage\r\n", "line 4:"},
    };
    for (const auto& c : cases) {
        RegFile f;
        std::string err;
        EXPECT_FALSE(ParseRegFile(c.text, f, err)) << c.text.substr(0, 120);
        EXPECT_EQ(err.rfind(c.where, 0), 0u) << "got: " << err << "\nfor: " << c.text.substr(0, 120);
    }
}

TEST(RegFileWriter, WritesTheStandardFormsAndReadsBack) {
    RegFile f;
    RegFileKey k;
    k.path = {u"SOFTWARE", u"Korvo"};
    k.values.push_back({u"", false, REG_SZ, Le(std::u16string(u"def\0", 4))});
    k.values.push_back({u"Path", false, REG_SZ, Le(std::u16string(u"C:\\a \"b\"\0", 9))});
    k.values.push_back({u"Port", false, REG_DWORD, std::string("\xeb\x17\0\0", 4)});
    k.values.push_back({u"Raw", false, REG_BINARY, std::string("\x00\xff", 2)});
    // Not a clean string: no terminator, so it is written as hex(1).
    k.values.push_back({u"NoZero", false, REG_SZ, Le(u"ab")});
    k.values.push_back({u"Gone", true, 0, ""});
    f.keys.push_back(k);
    RegFileKey gone;
    gone.path = {u"SOFTWARE", u"Old"};
    gone.remove = true;
    f.keys.push_back(gone);

    std::u16string text;
    std::string err;
    ASSERT_TRUE(FormatRegFile(f, text, err)) << err;
    EXPECT_EQ(pal::textcodec::Utf16ToUtf8(text, pal::textcodec::BadInput::Replace).text,
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo]\r\n"
              "@=\"def\"\r\n"
              "\"Path\"=\"C:\\\\a \\\"b\\\"\"\r\n"
              "\"Port\"=dword:000017eb\r\n"
              "\"Raw\"=hex:00,ff\r\n"
              "\"NoZero\"=hex(1):61,00,62,00\r\n"
              "\"Gone\"=-\r\n"
              "\r\n"
              "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n"
              "\r\n");
    RegFile back;
    ASSERT_TRUE(ParseRegFile(EncodeUtf16Le(text, true), back, err)) << err;
    EXPECT_EQ(back, f);
}

TEST(RegFileWriter, WrapsLongHexAndRefusesLineBreaksInNames) {
    RegFile f;
    RegFileKey k;
    k.path = {u"SOFTWARE"};
    k.values.push_back({u"Blob", false, REG_BINARY, std::string(300, '\x5a')});
    f.keys.push_back(k);
    std::u16string text;
    std::string err;
    ASSERT_TRUE(FormatRegFile(f, text, err));
    std::string utf8 = pal::textcodec::Utf16ToUtf8(text, pal::textcodec::BadInput::Replace).text;
    std::size_t start = 0;
    for (std::size_t end; (end = utf8.find("\r\n", start)) != std::string::npos; start = end + 2)
        EXPECT_LE(end - start, 80u) << utf8.substr(start, end - start);
    RegFile back;
    ASSERT_TRUE(ParseRegFile(utf8, back, err)) << err;
    EXPECT_EQ(back, f);

    f.keys[0].values[0].name = u"two\nlines";
    EXPECT_FALSE(FormatRegFile(f, text, err));
}
