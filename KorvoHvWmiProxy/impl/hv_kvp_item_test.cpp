// The readers of what a guest writes: key-value item texts, and addresses,
// the latter checked against Python's ipaddress module.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Basekit/runtime/unicode.h"
#include "KorvoHvWmiProxy/impl/hv_methods.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"
#include "tests/support/test_support.h"

namespace {

using impl_test::Catch;
using M = wmiproxy::methods::CHvWmiMethods;

// An item with the given properties, each a PROPERTY element's inner text
// after its NAME.
std::u16string Instance(const std::u16string& properties) {
    return u"<INSTANCE CLASSNAME=\"Msvm_KvpExchangeDataItem\">" + properties + u"</INSTANCE>";
}
std::u16string Property(const std::u16string& name, const std::u16string& value) {
    return u"<PROPERTY NAME=\"" + name + u"\" TYPE=\"string\"><VALUE>" + value + u"</VALUE></PROPERTY>";
}

TEST(KvpItem, NameAndDataAreReadAsWritten) {
    struct Case {
        const char* what;
        std::u16string text;
        std::u16string key;
        std::u16string value;
    };
    const Case cases[] = {
        {"plain", Instance(Property(u"Name", u"OSName") + Property(u"Data", u"Windows")), u"OSName", u"Windows"},
        {"entities",
         Instance(Property(u"Name", u"a&amp;b") + Property(u"Data", u"&lt;x&gt; &quot;&apos; &#65;&#x263A;")), u"a&b",
         u"<x> \"' A\u263A"},
        {"blanks and line breaks", Instance(Property(u"Name", u" k ") + Property(u"Data", u"\r\n  two  spaces\t")),
         u" k ", u"\r\n  two  spaces\t"},
        {"CDATA", Instance(Property(u"Data", u"<![CDATA[<raw> & ]]>")), u"", u"<raw> & "},
        {"a later property of a name wins", Instance(Property(u"Name", u"first") + Property(u"Name", u"second")),
         u"second", u""},
        {"names are compared exactly", Instance(Property(u"name", u"x") + Property(u"DATA", u"y")), u"", u""},
        {"other elements and properties",
         Instance(u"<QUALIFIER NAME=\"Name\"><VALUE>q</VALUE></QUALIFIER><!-- <PROPERTY NAME=\"Name\"> -->"
                  u"<PROPERTY NAME=\"Source\" TYPE=\"uint16\"/><PROPERTY TYPE=\"string\"/>"
                  u"<PROPERTY.ARRAY NAME=\"Name\"><VALUE.ARRAY/></PROPERTY.ARRAY>" +
                  Property(u"Data", u"d")),
         u"", u"d"},
        {"a declaration", u"<?xml version=\"1.0\" encoding=\"utf-16\"?>" + Instance(Property(u"Name", u"n")), u"n",
         u""},
        {"characters beyond the BMP", Instance(Property(u"Name", u"\U0001F600")), u"\U0001F600", u""},
    };
    for (const Case& c : cases) {
        std::u16string key = u"old", value = u"old";
        const auto failure = Catch([&] { M::ParseKvpString(c.text, &key, &value); });
        EXPECT_FALSE(failure.thrown) << c.what << ": " << failure.message;
        EXPECT_EQ(key, c.key) << c.what;
        EXPECT_EQ(value, c.value) << c.what;
    }
}

TEST(KvpItem, TextsThatAreNoItemFailWithTheReadersError) {
    std::u16string deep;
    for (int i = 0; i < 200; ++i) deep += u"<a>";
    struct Case {
        std::u16string text;
        const char* message;  // the start of the failure's message
    };
    const Case cases[] = {
        {u"", "No such node (INSTANCE)"},
        {u"not xml", "<unspecified file>(1): "},
        {u"<INSTANCE>", "<unspecified file>(1): "},
        {Instance(u"") + u"<INSTANCE>", "<unspecified file>(1): "},
        {u"<CLASS NAME=\"Msvm_KvpExchangeDataItem\"/>", "No such node (INSTANCE)"},
        {Instance(u"<PROPERTY NAME=\"Name\" TYPE=\"string\"></PROPERTY>"), "No such node (VALUE)"},
        {Instance(u"<PROPERTY NAME=\"Data\" TYPE=\"string\"/>"), "No such node (VALUE)"},
        {u"<INSTANCE>" + deep, "The key-value item nests elements deeper than 128."},
        {u"<!DOCTYPE x [<!ENTITY a \"b\">]>" + Instance(u""),
         "The key-value item holds markup other than elements, comments and CDATA sections."},
        {Instance(u"<?pi x?>"), "The key-value item holds markup other than elements, comments and CDATA sections."},
        {Instance(u"<1/>"), "The key-value item holds markup other than elements, comments and CDATA sections."},
    };
    for (const Case& c : cases) {
        std::u16string key, value;
        const auto failure = Catch([&] { M::ParseKvpString(c.text, &key, &value); });
        EXPECT_TRUE(failure.tarn) << util::WideToUtf8(c.text);
        EXPECT_EQ(failure.message.rfind(c.message, 0), 0u) << util::WideToUtf8(c.text) << "\n" << failure.message;
    }
    std::u16string out;
    EXPECT_EQ(Catch([&] { M::ParseKvpString(Instance(u""), nullptr, &out); }).message,
              "Input variable 'out_key' can't be NULL");
    EXPECT_EQ(Catch([&] { M::ParseKvpString(Instance(u""), &out, nullptr); }).message,
              "Input variable 'out_value' can't be NULL");
    std::vector<std::u16string> list;
    EXPECT_EQ(Catch([&] { M::ExtractGuestInfo(nullptr, nullptr, nullptr, nullptr, &list); }).message,
              "Input variable 'retKeys' can't be NULL.");
    EXPECT_EQ(Catch([&] { M::ExtractGuestInfo(nullptr, nullptr, nullptr, &list, nullptr); }).message,
              "Input variable 'retValues' can't be NULL.");
}

TEST(KvpItem, AddressListsHoldAnAddressInTheWholeTextOrAnyPiece) {
    const std::pair<const char16_t*, bool> cases[] = {
        {u"10.0.0.5", true},  {u"0.0.0.0;10.0.0.5", true},  {u"10.0.0.5;0.0.0.0", true}, {u"0.0.0.0;;fe80::1", true},
        {u"10.0.0.5;", true}, {u"0.0.0.0", false},          {u"0.0.0.0;*.1;", false},    {u";", false},
        {u"", false},         {u"10.0.0.5,fe80::1", false},
    };
    for (const auto& [list, valid] : cases)
        EXPECT_EQ(M::IsAnyValidIpAddress(list, u";"), valid) << util::WideToUtf8(list);
    EXPECT_TRUE(M::IsAnyValidIpAddress(u"x, 10.0.0.5", u", "));
    EXPECT_FALSE(M::IsAnyValidIpAddress(u"x;10.0.0.5", u""));
}

TEST(KvpItem, AddressesAsPythonReadsThemBarTheRefusedBeginnings) {
    const std::u16string texts[] = {
        u"1.2.3.4",
        u"255.255.255.255",
        u"127.0.0.1",
        u"169.254.1.1",
        u"256.1.1.1",
        u"1.2.3",
        u"1.2.3.4.5",
        u"01.2.3.4",
        u"1.2.3.04",
        u"00.1.2.3",
        u"0x1.2.3.4",
        u" 1.2.3.4",
        u"1.2.3.4 ",
        u"1.2.3.4/24",
        std::u16string(u"1.2.3.4\0x", 9),
        u"\uFF11.2.3.4",
        u"::",
        u"::1",
        u"fe80::1",
        u"fe80::1%4",
        u"fe80::1%eth0",
        u"::ffff:10.0.0.5",
        u"::10.0.0.5",
        u"2001:db8::",
        u"2001:DB8:0:0:8:800:200C:417A",
        u"1:2:3:4:5:6:7:8",
        u"1:2:3:4:5:6:7:8:9",
        u"1::2::3",
        u"12345::",
        u"::1.2.3",
        u"[::1]",
        u"",
        u"localhost",
        u"10.0.0.5;fe80::1",
        u"0.0.0.0",
        u"0.1.2.3",
        u"*.1.2.3",
        u"0.",
        u"*.",
        u"0::1",
    };
    const std::string table = ::testing::TempDir() + "/addresses.txt";
    {
        std::ofstream out(table);
        for (const auto& text : texts) {
            for (unsigned char c : util::WideToUtf8(text)) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", c);
                out << hex;
            }
            out << ' ' << M::IsIpV4Address(text) << ' ' << M::IsIpV6Address(text) << '\n';
        }
    }
    const std::string script =
        "import ipaddress, sys\n"
        "bad = []\n"
        "for line in open(sys.argv[1]):\n"
        "    parts = line.split(' ')\n"
        "    text = bytes.fromhex(parts[0]).decode()\n"
        "    v4 = v6 = 0\n"
        "    if not text.startswith(('0.', '*.')):\n"
        "        try:\n"
        "            v4, v6 = (1, 0) if ipaddress.ip_address(text).version == 4 else (0, 1)\n"
        "        except ValueError:\n"
        "            pass\n"
        "    if (v4, v6) != (int(parts[1]), int(parts[2])):\n"
        "        bad.append(repr(text))\n"
        "print(' '.join(bad))\n"
        "sys.exit(1 if bad else 0)\n";
    const std::string file = ::testing::TempDir() + "/addresses.py";
    std::ofstream(file) << script;
    std::string disagreements;
    EXPECT_EQ(korvo::test::RunCommand("python3 '" + file + "' '" + table + "'", disagreements), 0)
        << "python3 reads these otherwise: " << disagreements;
}

}  // namespace
