/*
 * Checks how call arguments are read, written and printed, mostly by comparing exact XML and exact
 * failure texts. Literal documents go through the parsing constructors into the getters, and what
 * the writers build is printed and compared whole, so the order of elements and the form of quotes
 * count. Two fixtures add surroundings: one a host root for the credential key, the other a
 * directory where xmllint and Python read or write the same format. The last tests run the same
 * steps on an answer kept as text and on its parsed document and require equal bytes, so the
 * document path serves as the reference for the text path.
 */
#include "Basekit/invoke/invoke_args.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/crypto/xor/xor_cipher.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/unicode.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;

using wrap::CInvokeInputArgs;
using wrap::CInvokeOutputArgs;
using wrap::CInvokeOutputArgsBuilder;

// Prints the given document itself, not through the object's own Print, so a test that uses it
// sees what the writers left in `document`. An object that holds a kept text has a null `document`
// and can't be printed this way.
std::string Print(const boost::shared_ptr<TiXmlDocument>& doc) { return xml::PrintDocument(doc.get()); }

// The parsing constructors take UTF-16 while printed documents and files are UTF-8, so text passes
// through here before it is parsed again.
std::u16string W(const std::string& utf8) { return util::Utf8ToWide(utf8); }

// Shared by several tests, with one oddity per argument: OperationId occurs twice to show that the
// first wins, Count has a leading blank and trailing letters, NoValue lacks the attribute "value",
// and the items of Paths__ARRAY have three different element names. The second item of
// BadItems__ARRAY has no "Val", which makes the whole list fail.
const std::u16string kInput =
    u"<InputArguments>"
    u"<OperationId value='{6f0f3c5e-1b2a-4c3d-8e9f-0a1b2c3d4e5f}'/>"
    u"<OperationId value='{00000000-0000-0000-0000-000000000001}'/>"
    u"<Count value=' 42abc'/><Letters value='abc'/><Big value='18446744073709551615'/>"
    u"<NoLog value='TRUE'/><Zero value='0'/><No value='no'/><Empty value=''/>"
    u"<Name value='caf\u00E9 &amp; &lt;tea&gt;'/><NoValue other='x'/>"
    u"<Paths__ARRAY><value Val='C:\\a'/><item Val='D:\\b'/><x Val=''/></Paths__ARRAY>"
    u"<NoItems__ARRAY/><BadItems__ARRAY><value Val='1'/><value other='2'/></BadItems__ARRAY>"
    u"</InputArguments>";

TEST(InvokeInputArgs, ScalarGettersReadTheFirstElementOfTheName) {
    const CInvokeInputArgs in(kInput);
    EXPECT_EQ(util::GuidToString(in.GetGuid("OperationId")), "{6f0f3c5e-1b2a-4c3d-8e9f-0a1b2c3d4e5f}");
    // The text is " 42abc": the blank before the number is skipped and reading stops at the first
    // letter.
    EXPECT_EQ(in.GetInt("Count"), 42);
    // The largest 64-bit value, 2^64 - 1, must come through without saturating or turning
    // negative.
    EXPECT_EQ(in.GetUInt64("Big"), 18446744073709551615ull);
    EXPECT_EQ(in.GetWString("Name"), u"caf\u00E9 & <tea>");
    EXPECT_EQ(in.GetString("Name"), "caf\xC3\xA9 & <tea>");
    EXPECT_EQ(in.GetWString("Empty"), u"");
    // Looking for an absent argument gives a null node and no failure; GetArgument is the one that
    // fails. The second lookup differs from an existing name in case alone, so it finds nothing
    // either.
    EXPECT_EQ(in.FindArgument("Missing").node, nullptr);
    EXPECT_EQ(in.FindArgument("operationid").node, nullptr);
}

TEST(InvokeInputArgs, BooleansFollowTheBooleanRule) {
    const CInvokeInputArgs in(kInput);
    const struct {
        // Of these values "0" alone reads as false. "no", the empty text and arbitrary text such
        // as that of Name all read as true, so a caller can't switch an option off with "no".
        const char* name;
        bool value;
    } cases[] = {{"NoLog", true}, {"Zero", false}, {"No", true}, {"Empty", true}, {"Name", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(in.GetBool(c.name), c.value);
        EXPECT_EQ(in.GetBoolOrFalse(c.name), c.value);
    }
    // An absent argument and one without the attribute "value" both give false here, where GetBool
    // fails. An attribute that is present but empty is another matter: it reads as true, as the
    // case Empty above shows.
    EXPECT_FALSE(in.GetBoolOrFalse("Missing"));
    EXPECT_FALSE(in.GetBoolOrFalse("NoValue"));
}

TEST(InvokeInputArgs, FailuresCarryTheCauseAndTheGettersEntry) {
    const CInvokeInputArgs in(kInput);
    // Both texts end in a line break because the getter's trace entry follows on a line of its
    // own. GetValueText and GetArgument add no entry, so their cases below cut that last character
    // off again.
    const std::string absent = "Value of the argument 'Missing' is not defined.\n";
    const std::string noValue = "Attribute value is not specified. Attribute: [value].\n";
    // Each case holds a call that must fail and its complete text: the cause first, then the entry
    // of the getter that was called. The cause is the same for different getters; the entry tells
    // which kind of value was wanted and for which argument.
    const struct {
        const char* what;
        std::function<void()> call;
        std::string text;
    } cases[] = {
        {"unicode", [&] { in.GetWString("Missing"); },
         absent + "--tr:Failed to retrieve value of the unicode attribute 'Missing'."},
        {"multibyte", [&] { in.GetString("NoValue"); },
         noValue + "--tr:Failed to retrieve value of the multibyte attribute 'NoValue'."},
        {"integer of letters", [&] { in.GetInt("Letters"); },
         "Cannot convert string value to signed integer. Given string: [abc].\n"
         "--tr:Failed to retrieve value of the integer attribute 'Letters'."},
        {"UInt64 of letters", [&] { in.GetUInt64("Letters"); },
         "Cannot convert string value to unsigned integer. Given string: [abc].\n"
         "--tr:Failed to retrieve value of the UInt64 attribute 'Letters'."},
        {"boolean", [&] { in.GetBool("Missing"); },
         absent + "--tr:Failed to retrieve value of the boolean attribute 'Missing'."},
        {"list without Val", [&] { in.GetWStringList("BadItems__ARRAY"); },
         "Attribute value is not specified. Attribute: [Val].\n"
         "--tr:Failed to retrieve value of the multibyte array attribute 'BadItems__ARRAY'."},
        {"list absent", [&] { in.GetWStringList("Missing"); },
         absent + "--tr:Failed to retrieve value of the multibyte array attribute 'Missing'."},
        {"secured", [&] { in.GetCipheredWString("NoValue"); },
         noValue + "--tr:Failed to retrieve value of the secured unicode attribute 'NoValue'."},
        {"value text", [&] { in.GetValueText("NoValue"); }, noValue.substr(0, noValue.size() - 1)},
        {"argument", [&] { in.GetArgument("Missing"); }, absent.substr(0, absent.size() - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(WhatOf(c.call), c.text);
    }
    // The conversion message and the last line are checked separately, so whatever stands between
    // them is left open. Taking the part after the last line break gives the getter's entry, which
    // comes last.
    const std::string guid = WhatOf([&] { in.GetGuid("Name"); });
    EXPECT_NE(guid.find("Failed to convert string [caf\xC3\xA9 & <tea>] to UUID."), std::string::npos) << guid;
    EXPECT_EQ(guid.substr(guid.rfind('\n') + 1), "--tr:Failed to retrieve value of the GUID attribute 'Name'.");
}

TEST(InvokeInputArgs, ADocumentWithoutTheRootFailsAtLookupAndReadsFalse) {
    CInvokeInputArgs in;
    // Replaces `document` alone, after the constructor has set `root` for an InputArguments
    // element. That the lookups below still fail shows that the readers search for the root from
    // `document` and don't rely on the stored `root`.
    in.document = xml::ParseDocument("<Other><NoLog value='true'/></Other>");
    // NoLog is "true" in this document but stands under another root, so the lookup fails and the
    // failure becomes false.
    EXPECT_FALSE(in.GetBoolOrFalse("NoLog"));
    EXPECT_EQ(WhatOf([&] { in.FindArgument("NoLog"); }),
              "There is no node with the specified name: [InputArguments].\n"
              "--tr:Failed to find argument node 'NoLog'.");
    // Every level the failure passes through appends its entry: first the missing root, then the
    // lookup of the argument, then the boolean getter. The direct lookup above ends one entry
    // earlier.
    EXPECT_EQ(WhatOf([&] { in.GetBool("NoLog"); }),
              "There is no node with the specified name: [InputArguments].\n"
              "--tr:Failed to find argument node 'NoLog'.\n"
              "--tr:Failed to retrieve value of the boolean attribute 'NoLog'.");
}

TEST(InvokeInputArgs, ParsingConstructorsRequireXmlAndTheirRoot) {
    // Two kinds of failure are told apart. Well-formed text with the wrong root gives just the
    // message about the missing node, while text that can't be parsed gives the parser's error and
    // code and an entry quoting the source.
    const struct {
        std::function<void()> construct;
        std::string text;
    } cases[] = {
        {[] { CInvokeInputArgs(u"<OutputArguments/>"); },
         "There is no node with the specified name: [InputArguments]."},
        {[] { CInvokeOutputArgsBuilder(u"<InputArguments/>"); },
         "There is no node with the specified name: [OutputArguments]."},
        {[] { CInvokeInputArgs(u""); },
         "XML error: [Error document empty.]. Error code: [12].\n"
         "--tr:Failed to parse XML content. Source content: []."},
        {[] { CInvokeOutputArgs(u"<OutputArguments>"); },
         "XML error: [Error reading Element value.]. Error code: [5].\n"
         "--tr:Failed to parse XML content. Source content: [<OutputArguments>]."},
    };
    for (const auto& c : cases) EXPECT_EQ(WhatOf(c.construct), c.text);
    // The reader of received output looks the root up when it reads.
    const CInvokeOutputArgs received(u"<Other/>");
    // Construction from a document with another root succeeded, so the failure appears at the
    // first read and carries the entries of both the lookup and the getter.
    EXPECT_EQ(WhatOf([&] { received.GetWString("A"); }),
              "There is no node with the specified name: [OutputArguments].\n"
              "--tr:Failed to find argument node 'A'.\n"
              "--tr:Failed to retrieve value of the unicode attribute 'A'.");
}

TEST(InvokeInputArgs, ListsReadEveryItemWhateverItsElementsName) {
    const CInvokeInputArgs in(kInput);
    // Items count by their position under the argument and their "Val", not by element name. The
    // third one has an empty "Val" and is kept as an empty string; dropping it would shift or
    // shorten the list for the caller.
    EXPECT_EQ(in.GetWStringList("Paths__ARRAY"), (std::vector<std::u16string>{u"C:\\a", u"D:\\b", u""}));
    EXPECT_TRUE(in.GetWStringList("NoItems__ARRAY").empty());
}

TEST(InvokeInputArgs, WrittenListsReplaceTheItemsOfEveryElementOfTheName) {
    CInvokeInputArgs in(u"<InputArguments><L><value Val='old'/></L><X value='1'/><L/></InputArguments>");
    // The name L occurs twice, once with an old item and once empty. Both elements must end up
    // with the same two items, and X between them must keep its place.
    in.SetWStringList("L", {u"a", u"b"});
    in.SetWStringList("New", {u"c"});
    // No items still leaves an element behind, so a reader gets an empty list instead of the
    // failure for an absent argument.
    in.SetWStringList("None", {});
    EXPECT_EQ(Print(in.document),
              "<InputArguments><L><value Val=\"a\" /><value Val=\"b\" /></L><X value=\"1\" />"
              "<L><value Val=\"a\" /><value Val=\"b\" /></L><New><value Val=\"c\" /></New><None /></InputArguments>");
    EXPECT_EQ(in.GetWStringList("L"), (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_TRUE(in.GetWStringList("None").empty());
}

TEST(InvokeInputArgs, ScalarWritersWorkOnInputDocumentsToo) {
    CInvokeInputArgs in(u"<InputArguments><Hvi_RequestId value='1'/></InputArguments>");
    // The first call finds its argument and overwrites the value in place; the second finds none
    // and appends a new element at the end.
    in.SetWString("Hvi_RequestId", u"00000100000000ab");
    in.SetWString("Other", u"x");
    EXPECT_EQ(Print(in.document),
              "<InputArguments><Hvi_RequestId value=\"00000100000000ab\" /><Other value=\"x\" /></InputArguments>");
}

TEST(InvokeOutputArgs, BuilderWritesScalarsListsAndReplacesOnlyTheFirst) {
    CInvokeOutputArgsBuilder out;
    out.AddWString("Name", u"one");
    out.AddWString("Name", u"two");
    // Two elements are called Name at this point. The first changes from "one" to "three" and the
    // second keeps "two", which matches the readers, since they take the first as well.
    out.SetWString("Name", u"three");
    out.SetWString("Added", u"new");
    out.AddString("Utf8", "caf\xC3\xA9");
    out.AddBool("IsEnabled", false);
    // Prints as a bare element without children, which is how a reader tells an empty list from
    // one that was not sent.
    out.AddWStringList("Empty__ARRAY", {});
    out.AddStringList("S__ARRAY", {"a", "b"});
    out.AddUInt64List("N__ARRAY", {0, 18446744073709551615ull});
    out.AddBoolList("B__ARRAY", {true, false});
    EXPECT_EQ(Print(out.document),
              "<OutputArguments><Name value=\"three\" /><Name value=\"two\" /><Added value=\"new\" />"
              "<Utf8 value=\"caf\xC3\xA9\" /><IsEnabled value=\"false\" /><Empty__ARRAY />"
              "<S__ARRAY><child value=\"a\" /><child value=\"b\" /></S__ARRAY>"
              "<N__ARRAY><child value=\"0\" /><child value=\"18446744073709551615\" /></N__ARRAY>"
              "<B__ARRAY><child value=\"true\" /><child value=\"false\" /></B__ARRAY></OutputArguments>");
    EXPECT_EQ(out.GetWString("Name"), u"three");
    EXPECT_FALSE(out.GetBool("IsEnabled"));
    EXPECT_EQ(WhatOf([&] { out.GetArgument("Missing"); }), "There is no node with the specified name: [Missing].");

    // The empty list read back as an input list is empty.
    const std::u16string printed = W(Print(out.document));
    std::u16string asInput = printed;
    // Turns the output document into an input document by renaming the root in its opening tag,
    // found from the front, and in its closing tag, found from the back. 15 is the length of
    // "OutputArguments". The other lists would not survive this: their items carry "value", while
    // GetWStringList wants "Val".
    asInput.replace(asInput.find(u"OutputArguments"), 15, u"InputArguments");
    asInput.replace(asInput.rfind(u"OutputArguments"), 15, u"InputArguments");
    EXPECT_TRUE(CInvokeInputArgs(asInput).GetWStringList("Empty__ARRAY").empty());
}

TEST(InvokeOutputArgs, AResponseNestsTheOtherDocumentsRootTwoLevelsDown) {
    auto inner = boost::make_shared<CInvokeOutputArgsBuilder>();
    inner->AddWString("Path", u"C:\\x");
    inner->AddWStringList("L__ARRAY", {u"1"});
    CInvokeOutputArgsBuilder out;
    out.AddBool("Done", true);
    // The copy brings the other document's root element along, so an inner argument ends up below
    // Response and a second OutputArguments, not directly below Response.
    out.AddResponse(inner);
    EXPECT_EQ(Print(out.document),
              "<OutputArguments><Done value=\"true\" /><Response><OutputArguments><Path value=\"C:\\x\" />"
              "<L__ARRAY><child value=\"1\" /></L__ARRAY></OutputArguments></Response></OutputArguments>");
    // A copy: the inner document is not changed by the outer one.
    out.root.node->FirstChildElement("Response")->FirstChildElement()->Clear();
    EXPECT_EQ(inner->GetWString("Path"), u"C:\\x");

    // A null pointer has to end in an ordinary failure with this text, not in a dereference.
    EXPECT_EQ(WhatOf([&] { out.AddResponse(nullptr); }), "XML node is null");
    const CInvokeOutputArgs received(W(Print(out.document)));
    EXPECT_EQ(received.GetWString("Done"), u"true");
    EXPECT_EQ(received.FindArgument("Path").node, nullptr);
}

TEST(InvokeOutputArgs, BuilderGettersReadGuidsAndBooleans) {
    const CInvokeOutputArgsBuilder out(
        u"<OutputArguments><Id value='6f0f3c5e-1b2a-4c3d-8e9f-0a1b2c3d4e5f'/><Ok value='FALSE'/></OutputArguments>");
    // The identifier is written without braces in the document and is accepted all the same; the
    // text form made from it has them.
    EXPECT_EQ(util::GuidToString(out.GetGuid("Id")), "{6f0f3c5e-1b2a-4c3d-8e9f-0a1b2c3d4e5f}");
    EXPECT_FALSE(out.GetBool("Ok"));
}

// The rendering of whole documents for the log lines.
TEST(InvokeArgsMap, RendersScalarsAndListsAndSkipsWhatIsNoElement) {
    const CInvokeInputArgs in(
        u"<InputArguments><Scalar value='x'/><Pair__ARRAY><value Val='a'/><value Val='b'/></Pair__ARRAY>"
        u"<Empty__ARRAY/><Both__ARRAY><value value='v' Val='V'/></Both__ARRAY>"
        u"<Neither__ARRAY><value Val='a'/><value other='o'/></Neither__ARRAY>"
        u"<!-- a comment --><Mixed__ARRAY><!-- c --><value Val='m'/></Mixed__ARRAY>"
        u"<Twice value='1'/><Twice value='2'/><Bare/></InputArguments>");
    // Both__ARRAY shows that "value" wins over "Val" when an item has both. An item with neither
    // becomes a placeholder, where GetWStringList would fail. Twice yields the later value, the
    // opposite of the getters, which take the first. Bare has no "value" and no children, so it is
    // rendered like an empty list.
    const std::map<std::u16string, std::u16string> expected = {
        {u"Scalar", u"x"},
        {u"Pair__ARRAY", u"{ a, b }"},
        {u"Empty__ARRAY", u"{  }"},
        {u"Both__ARRAY", u"{ v }"},
        {u"Neither__ARRAY", u"{ a, <<unknown attribute format>> }"},
        {u"Mixed__ARRAY", u"{ m }"},
        {u"Twice", u"2"},
        {u"Bare", u"{  }"},
    };
    EXPECT_EQ(in.GetNameValueMap(), expected);
    EXPECT_TRUE(in.GetStringList("Empty__ARRAY").empty());

    CInvokeOutputArgsBuilder out;
    out.AddWString("Hvi_RequestId", u"00ff");
    // Output lists carry "value" per item instead of "Val", and the map must render them in the
    // same way as input lists.
    out.AddStringList("Names", {"a", "b"});
    EXPECT_EQ(out.GetNameValueMap(),
              (std::map<std::u16string, std::u16string>{{u"Hvi_RequestId", u"00ff"}, {u"Names", u"{ a, b }"}}));
}

TEST(InvokeInputArgs, UnsignedGettersSaturateAndTheDefaultCoversEveryFailure) {
    const CInvokeInputArgs in(
        u"<InputArguments><Max value='4294967295'/><Over value='99999999999'/><Minus value='-1'/>"
        u"<Lead value=' 17xyz'/><Letters value='abc'/><NoValue other='1'/>"
        u"<Names__ARRAY><value Val='caf\u00E9'/><value Val='b'/></Names__ARRAY></InputArguments>");
    // Three different texts give the same number, 2^32 - 1: the exact maximum, a larger number
    // that saturates, and "-1", which wraps around. A caller can't tell them apart from the
    // result.
    EXPECT_EQ(in.GetUInt("Max"), 4294967295u);
    EXPECT_EQ(in.GetUInt("Over"), 4294967295u);
    EXPECT_EQ(in.GetUInt("Minus"), 4294967295u);
    EXPECT_EQ(in.GetUInt("Lead"), 17u);
    const std::string what = WhatOf([&] { in.GetUInt("Letters"); });
    EXPECT_NE(what.find("Cannot convert string value to unsigned integer. Given string: [abc]."), std::string::npos)
        << what;
    EXPECT_NE(what.find("Failed to retrieve value of the unsigned int attribute 'Letters'."), std::string::npos);

    // The readable " 17xyz" gives 17, so the default must not replace a value that merely has
    // trailing letters. The loop below covers the three ways to get the default: absent argument,
    // no number in the text, and no attribute "value".
    EXPECT_EQ(in.GetUIntOrDefault("Lead", 5), 17u);
    for (const char* name : {"Absent", "Letters", "NoValue"}) EXPECT_EQ(in.GetUIntOrDefault(name, 5), 5u) << name;

    EXPECT_EQ(in.GetStringList("Names__ARRAY"), (std::vector<std::string>{"caf\xc3\xa9", "b"}));
    const std::string missing = WhatOf([&] { in.GetStringList("Absent"); });
    EXPECT_NE(missing.find("Failed to retrieve value of the multibyte array attribute 'Absent'."), std::string::npos);
}

TEST(InvokeOutputArgs, NumberAndEscapedWritersUseTheirTextForms) {
    CInvokeOutputArgsBuilder out;
    // The two integer writers treat the top bit in opposite ways. The list takes signed items and
    // writes -1 as 4294967295, while AddUInt takes an unsigned value and writes 0xFFFFFFFF as -1
    // and 0x80000000 as -2147483648. Readers depend on these forms, so neither can be aligned with
    // the other.
    out.AddIntList("Ids", {3, -1});
    out.AddUInt("AllBits", 0xFFFFFFFFu);
    out.AddUInt("Top", 0x80000000u);
    out.AddUInt("Small", 7);
    // In the escaped form a tilde is doubled, a double quote becomes "~=" and a line break "~n".
    // Other control characters become "~c" and two decimal digits, so hexadecimal 1b turns into
    // "~c27".
    out.AddEscapedStringList("Texts", {u"a~b\"c\n", u"\u0001\u001b", u""});
    EXPECT_EQ(Print(out.document),
              "<OutputArguments><Ids><child value=\"3\" /><child value=\"4294967295\" /></Ids>"
              "<AllBits value=\"-1\" /><Top value=\"-2147483648\" /><Small value=\"7\" />"
              "<Texts><child value=\"a~~b~=c~n\" /><child value=\"~c01~c27\" /><child value=\"\" /></Texts>"
              "</OutputArguments>");
}

// The host root is a member, so it is in place before the test body starts and stays until the
// body has ended, covering each read that needs the process's key.
class InvokeCredentials : public ::testing::Test {
protected:
    korvo::test::ScopedHostRoot root_;  // no key configured: the built-in one
};

TEST_F(InvokeCredentials, CipheredArgumentsAreReadWithTheProcessKey) {
    // Encrypts with the built-in key directly, while the getter deciphers with the key of the
    // process. The two agree because the fixture configures no other.
    const cryptlib::CXorCipher cipher(cryptlib::kDefaultCredentialKey);
    CInvokeInputArgs in;
    in.AddWString("User", cipher.Encrypt(u"DOMAIN\\op\u00E9rator"));
    in.AddWString("Password", cipher.Encrypt(u"p@ss w\u00F6rd"));
    // The byte 0xFF can't occur in UTF-8, so deciphering succeeds and the conversion after it
    // fails. The text depends on the key; with another one it would decipher to some other byte.
    in.AddWString("NotUtf8", u"ug==");  // deciphers to the byte 0xFF
    EXPECT_EQ(in.GetCipheredWString("User"), u"DOMAIN\\op\u00E9rator");
    EXPECT_EQ(in.GetCipheredWString("Password"), u"p@ss w\u00F6rd");
    const std::string what = WhatOf([&] { in.GetCipheredWString("NotUtf8"); });
    // The message shows asterisks where other conversion failures quote the source, so a
    // deciphered credential doesn't reach the failure text or a log made from it.
    EXPECT_NE(what.find("\nMultibyte UTF8 string cannot be converted to unicode string. Source string: [****].\n"),
              std::string::npos)
        << what;
    EXPECT_EQ(what.substr(what.rfind('\n') + 1),
              "--tr:Failed to retrieve value of the secured unicode attribute 'NotUtf8'.");
}

// ---- the format read and written by others ----

class InvokeXmlInterop : public ::testing::Test {
protected:
    // Binary mode keeps the bytes as given, without translated line ends. The stream is a
    // temporary that is closed at the end of its statement, so the file is complete before another
    // program is given the path.
    std::string WriteFile(const std::string& name, const std::string& content) {
        const std::string path = (std::filesystem::path(root_.Path()) / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Error output is merged into the result so that a failing tool explains itself in the test
    // log. For the same reason a mere warning from a tool would break the tests that compare the
    // result exactly. A nonzero exit code fails the test but doesn't stop it.
    std::string Run(const std::string& command) {
        std::string out;
        EXPECT_EQ(korvo::test::RunCommand(command + " 2>&1", out), 0) << command << "\n" << out;
        return out;
    }

    korvo::test::ScopedHostRoot root_;
};

// Values that the printer must escape, and text beyond ASCII.
const std::vector<std::u16string> kAwkward = {u"a \"quoted\" & 'single' <tag>", u"line\nbreak\ttab",
                                              u"caf\u00E9 \u4E2D \U0001F600", u""};

// One line per element in document order: depth, name, then name=hex(value)
// per attribute in order.
const char kPythonDump[] = R"(
import sys, xml.etree.ElementTree as ET
def walk(e, depth):
    attrs = ' '.join(k + '=' + v.encode('utf-8').hex() for k, v in e.attrib.items())
    print(depth, e.tag, attrs)
    for c in e:
        walk(c, depth + 1)
walk(ET.parse(sys.argv[1]).getroot(), 0)
)";

std::string Hex(const std::u16string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : util::WideToUtf8(text)) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Two independent XML readers judge the printed form, so a mistake that our own printer and parser
// share would still be noticed.
TEST_F(InvokeXmlInterop, PrintedDocumentsReadBackWithXmllintAndElementTree) {
    auto inner = boost::make_shared<CInvokeOutputArgsBuilder>();
    inner->AddWString("Inner", kAwkward[0]);
    CInvokeOutputArgsBuilder out;
    for (std::size_t i = 0; i < kAwkward.size(); ++i) out.AddWString("V" + std::to_string(i), kAwkward[i]);
    out.AddWStringList("L__ARRAY", kAwkward);
    out.AddResponse(inner);
    const std::string file = WriteFile("out.xml", Print(out.document));

    // With --noout the tool prints nothing for a well-formed file; the check is the exit code that
    // Run tests.
    Run("xmllint --noout '" + file + "'");
    // xmllint's own reading of one value.
    EXPECT_EQ(Run("xmllint --xpath 'string(/OutputArguments/V2/@value)' '" + file + "'"),
              util::WideToUtf8(kAwkward[2]) + "\n");

    // The blank after the name is intended: the script prints depth, name and attributes separated
    // by blanks, and here the attributes are an empty string.
    std::string expected = "0 OutputArguments \n";
    for (std::size_t i = 0; i < kAwkward.size(); ++i)
        expected += "1 V" + std::to_string(i) + " value=" + Hex(kAwkward[i]) + "\n";
    expected += "1 L__ARRAY \n";
    for (const auto& v : kAwkward) expected += "2 child value=" + Hex(v) + "\n";
    // The leading numbers are depths: Response is 1, the copied root 2 and its argument 3.
    expected += "1 Response \n2 OutputArguments \n3 Inner value=" + Hex(kAwkward[0]) + "\n";
    const std::string script = WriteFile("dump.py", kPythonDump);
    EXPECT_EQ(Run("python3 '" + script + "' '" + file + "'"), expected);
}

TEST_F(InvokeXmlInterop, ADocumentWrittenByElementTreeIsReadByTheGetters) {
    // The values arrive as hex on the command line, so quotes, line breaks and characters beyond
    // ASCII in them never meet the shell.
    const std::string script = WriteFile("write.py", R"(
import sys, xml.etree.ElementTree as ET
values = [bytes.fromhex(h).decode('utf-8') for h in sys.argv[2:]]
root = ET.Element('InputArguments')
for i, v in enumerate(values):
    ET.SubElement(root, 'V%d' % i, value=v)
ET.SubElement(root, 'Count', value='-17')
ET.SubElement(root, 'NoLog', value='True')
lst = ET.SubElement(root, 'L__ARRAY')
for v in values:
    ET.SubElement(lst, 'value', Val=v)
ET.ElementTree(root).write(sys.argv[1], encoding='utf-8', xml_declaration=True)
)");
    const std::string file = (std::filesystem::path(root_.Path()) / "in.xml").string();
    std::string command = "python3 '" + script + "' '" + file + "'";
    // The quotes matter for the last value, which is empty: without them the shell would drop it
    // and the script would write one argument and one item fewer.
    for (const auto& v : kAwkward) command += " '" + Hex(v) + "'";
    Run(command);
    std::ifstream stream(file, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // Makes sure that the file really starts with an XML declaration, so that reading past one is
    // part of the test. The declaration names UTF-8 although the parser is given UTF-16 text, and
    // it must be accepted anyway.
    ASSERT_EQ(content.rfind("<?xml", 0), 0u) << content;

    const CInvokeInputArgs in(W(content));
    for (std::size_t i = 0; i < kAwkward.size(); ++i) EXPECT_EQ(in.GetWString("V" + std::to_string(i)), kAwkward[i]);
    EXPECT_EQ(in.GetInt("Count"), -17);
    EXPECT_TRUE(in.GetBool("NoLog"));
    EXPECT_EQ(in.GetWStringList("L__ARRAY"), kAwkward);
}

// An answer kept as the text another process printed reads, changes and
// prints as the document parsed from that text does, byte for byte; whatever
// the text cannot serve makes the document first.
TEST(OutputArgsKeptAsPrinted, ReadsChangesAndPrintsAsItsDocument) {
    // Exactly what the printer writes, including the blank before "/>". Quoted is in single quotes
    // because its value contains a double quote, and Bare has no value at all. Any departure from
    // the form would make FromPrinted refuse the text.
    const std::string text =
        "<OutputArguments><Hvi_RequestId value=\"00000000000a0001\" /><Hvi_State value=\"Succeeded\" />"
        "<Quoted value='say &quot;&lt;hi&gt;&quot; &amp; it&apos;s&#x09;' /><Bare />"
        "<WmiConfig__ARRAY><child value=\"a\" /></WmiConfig__ARRAY></OutputArguments>";
    using Step = std::function<void(CInvokeOutputArgsBuilder&)>;
    // Each step is applied to the kept text and to a parsed document, and stillKept tells whether
    // the text was enough. Setting a value on Bare is not possible in the text, since there is no
    // old value to replace, so the document is made.
    const struct {
        const char* what;
        Step step;
        bool stillKept;
    } cases[] = {
        {"nothing", [](CInvokeOutputArgsBuilder&) {}, true},
        {"a value set", [](CInvokeOutputArgsBuilder& o) { o.SetWString("Hvi_RequestId", u"00000000000000a1"); }, true},
        {"a value set to quotes",
         [](CInvokeOutputArgsBuilder& o) { o.SetWString("Hvi_State", u"it's \"x\" <&>\u00E9"); }, true},
        {"two values set, the last twice",
         [](CInvokeOutputArgsBuilder& o) {
             // Sets the values against their order in the text and one of them twice, with new
             // lengths. The last value must win, and one replacement must not displace the other.
             o.SetWString("Quoted", u"q");
             o.SetWString("Hvi_RequestId", u"1");
             o.SetWString("Hvi_RequestId", u"2");
         },
         true},
        {"a value set where there is none", [](CInvokeOutputArgsBuilder& o) { o.SetWString("Bare", u"v"); }, false},
        {"a new argument", [](CInvokeOutputArgsBuilder& o) { o.AddString("Extra", "e"); }, false},
        {"an element read", [](CInvokeOutputArgsBuilder& o) { (void)o.GetArgument("WmiConfig__ARRAY"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // FromPrinted empties the string it accepts, so each case needs a copy of its own.
        std::string taken = text;
        auto kept = CInvokeOutputArgsBuilder::FromPrinted(taken);
        ASSERT_TRUE(kept);
        EXPECT_TRUE(taken.empty());
        EXPECT_TRUE(kept->IsPrinted());
        CInvokeOutputArgsBuilder parsed(xml::ParseDocument(text));
        c.step(*kept);
        c.step(parsed);
        // Has to come before the readers at the end of the loop, because reading Bare is something
        // the text can't serve.
        EXPECT_EQ(kept->IsPrinted(), c.stillKept);
        EXPECT_EQ(kept->Print(), xml::PrintDocument(parsed.document.get()));
        for (const char* name : {"Hvi_RequestId", "Hvi_State", "Quoted", "Missing"}) {
            EXPECT_EQ(kept->HasArgument(name), parsed.HasArgument(name)) << name;
            if (parsed.HasArgument(name)) {
                EXPECT_EQ(kept->GetWString(name), parsed.GetWString(name)) << name;
            }
        }
        // Also where the text cannot serve the reader.
        auto bare = [](const CInvokeOutputArgsBuilder& o) {
            // Turns a failure into text, so that both objects must agree on the value where Bare
            // has one and on the whole failure message where it has none.
            try {
                return util::WideToUtf8(o.GetWString("Bare"));
            } catch (const std::exception& e) {
                return std::string("failed: ") + e.what();
            }
        };
        EXPECT_EQ(bare(*kept), bare(parsed));
    }
    // A copy shares the text, not the values set on it afterwards.
    std::string taken = text;
    const auto kept = CInvokeOutputArgsBuilder::FromPrinted(taken);
    CInvokeOutputArgsBuilder copy = *kept;
    copy.SetWString("Hvi_State", u"Failed");
    EXPECT_EQ(kept->Print(), text);
    EXPECT_EQ(copy.GetWString("Hvi_State"), u"Failed");
    // Any other text stays with its owner, to be parsed.
    for (std::string other :
         {std::string("<InputArguments />"), std::string("<OutputArguments><a b='x' /></OutputArguments>"),
          std::string("<OutputArguments/>")}) {
        // None of the three is in the accepted form: the first has the wrong root, the second has
        // single quotes around a value without a double quote, and the third lacks the blank
        // before "/>". The refused text must be left unchanged, since its owner still has to parse
        // it.
        const std::string before = other;
        EXPECT_FALSE(CInvokeOutputArgsBuilder::FromPrinted(other)) << before;
        EXPECT_EQ(other, before);
    }
}

// Arguments written straight into the kept text print as the same arguments
// added to the document and printed, whatever came before them.
TEST(OutputArgsKeptAsPrinted, StringsWrittenAsTextPrintAsTheirDocument) {
    // Every byte value except zero, in one string. The counter is an int because a char could not
    // reach 256 and end the loop.
    std::string every;
    for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
    // Long values cross the printer's blocks and its buffer at every kind of byte.
    std::string dense;
    while (dense.size() < 70000) dense += "<a b=\"c&amp;d\" e='f'/>\x01\xC3\xA9\xF0\x9F\x98\x80plain text here";
    // IllFormed holds a byte that UTF-8 never uses, a lead byte without its continuation and an
    // encoded surrogate. IllFormedLate is correct for at least 70000 bytes and breaks off in its
    // last character, so the fault appears when most of the value has already been handled.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"Empty", ""},
        {"Quote", "say \"hi\""},
        {"Apostrophe", "it's"},
        {"Every", every},
        {"IllFormed", "a\xFF\xC3z\xED\xA0\x80"},
        {"Dense", dense},
        {"IllFormedLate", dense + "\xC3"},
        {"Plain", std::string(40000, 'x') + "<"},
    };
    using Start = std::function<CInvokeOutputArgsBuilder()>;
    const std::string printed = "<OutputArguments><Hvi_RequestId value=\"1\" /><Bare /></OutputArguments>";
    // The four states an object can be in before text is appended. Each function is called twice
    // per round, so the two objects compared below share nothing.
    const struct {
        const char* what;
        Start start;
    } starts[] = {
        {"an empty document", [] { return CInvokeOutputArgsBuilder(); }},
        {"a document with arguments",
         [] {
             CInvokeOutputArgsBuilder o;
             o.AddWString("Hvi_RequestId", u"00000000000a0001");
             o.AddWStringList("List", {u"a", u"b"});
             return o;
         }},
        {"a kept text",
         [&] {
             std::string text = printed;
             return *CInvokeOutputArgsBuilder::FromPrinted(text);
         }},
        {"a kept text with a value set",
         [&] {
             std::string text = printed;
             CInvokeOutputArgsBuilder o = *CInvokeOutputArgsBuilder::FromPrinted(text);
             // A value is set but not yet part of the text when the new arguments arrive, so it
             // must be written in and not lost. It contains both kinds of quotes, which makes its
             // escaping count too.
             o.SetWString("Hvi_RequestId", u"'\"");
             return o;
         }},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.what);
        CInvokeOutputArgsBuilder written = start.start();
        CInvokeOutputArgsBuilder added = start.start();
        std::vector<std::pair<std::string, std::string_view>> arguments;
        // The views point into `values`, which outlives them. The loop must bind by reference:
        // with a copy per round, every view would refer to a string that is already gone.
        for (const auto& [name, value] : values) arguments.emplace_back(name, value);
        written.AddStrings(arguments);
        for (const auto& [name, value] : values) added.AddString(name, value);
        // Holds for all four starts, including those that began as a document: AddStrings prints
        // it first and goes on with the text.
        EXPECT_TRUE(written.IsPrinted());
        EXPECT_EQ(written.Print(), xml::PrintDocument(added.document.get()));
        for (const auto& [name, value] : values) EXPECT_EQ(written.GetWString(name), added.GetWString(name)) << name;
        // A value set and a new argument go on as text.
        written.SetWString("Quote", u"q");
        // No start has this name, so the value is appended, and the text is still kept afterwards.
        // AddString on a kept text makes the document instead, as the cases of the test above
        // show.
        written.SetWString("Hvi_State", u"Succeeded");
        added.SetWString("Quote", u"q");
        added.SetWString("Hvi_State", u"Succeeded");
        EXPECT_TRUE(written.IsPrinted());
        const std::string expected = xml::PrintDocument(added.document.get());
        EXPECT_EQ(written.Print(), expected);
        // The general parser reads the text as the document.
        EXPECT_EQ(xml::PrintDocument(xml::ParseDocument(written.Print()).get()), expected);
        // Comes last because this form of Print may hand the text over and leave the object
        // without it.
        EXPECT_EQ(std::move(written).Print(), expected);
    }
    // A copy that shares the kept text keeps it as it was.
    std::string text = printed;
    // Three objects in a row: `kept` shares its text with `copy`, which must take a text of its
    // own before it appends. `moved` then shares that new text with `copy`, so printing it as an
    // rvalue has to copy the text instead of taking it, and `copy` can still read Extra at the
    // end.
    const CInvokeOutputArgsBuilder kept = *CInvokeOutputArgsBuilder::FromPrinted(text);
    CInvokeOutputArgsBuilder copy = kept;
    copy.AddStrings({{"Extra", "e"}});
    CInvokeOutputArgsBuilder moved = copy;
    EXPECT_EQ(kept.Print(), printed);
    EXPECT_EQ(std::move(moved).Print(),
              "<OutputArguments><Hvi_RequestId value=\"1\" /><Bare /><Extra value=\"e\" /></OutputArguments>");
    EXPECT_EQ(copy.GetWString("Extra"), u"e");
}

}  // namespace
