#include <gtest/gtest.h>

#include <string>

#include "Basekit/xml/xml_holder.h"
#include "Basekit/xml/xml_text.h"

namespace {

TEST(MaskSecrets, EachCredentialNameIsMaskedInScalarAndListFormAndNothingElse) {
    for (const std::string name : {"Password", "Hvi_AuthPassword", "Hvi_AuthUser", "Hvi_AuthDomain"}) {
        SCOPED_TRACE(name);
        const std::string others = "<User value=\"bob\"/><L><value Val=\"c\"/></L>";
        EXPECT_EQ(
            xml::MaskSecrets("<InputArguments><" + name + " value=\"s3cr&amp;t\"/>" + others + "</InputArguments>"),
            "<InputArguments><" + name + " value=\"****\"/>" + others + "</InputArguments>");
        EXPECT_EQ(xml::MaskSecrets("<InputArguments><" + name + "><value Val=\"a\"/><value Val='b'/></" + name + ">" +
                                   others + "</InputArguments>"),
                  "<InputArguments><" + name + "><value Val=\"****\"/><value Val='****'/></" + name + ">" + others +
                      "</InputArguments>");
    }
}

TEST(MaskSecrets, CredentialValuesAreMaskedAndNothingElseChanges) {
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        // each name, scalar form; the other arguments and attributes untouched
        {"<InputArguments><Password value=\"p@ss\"/><User value=\"bob\"/></InputArguments>",
         "<InputArguments><Password value=\"****\"/><User value=\"bob\"/></InputArguments>"},
        {"<InputArguments><Hvi_AuthPassword value='x' kind='k'/></InputArguments>",
         "<InputArguments><Hvi_AuthPassword value='****' kind='k'/></InputArguments>"},
        {"<InputArguments><Hvi_AuthUser  value = \"DOM\\u\" /></InputArguments>",
         "<InputArguments><Hvi_AuthUser  value = \"****\" /></InputArguments>"},
        {"<InputArguments><Hvi_AuthDomain value=\"corp\"></Hvi_AuthDomain><Domain value=\"corp\"/></InputArguments>",
         "<InputArguments><Hvi_AuthDomain value=\"****\"></Hvi_AuthDomain><Domain value=\"corp\"/></InputArguments>"},
        // list form: every item of the argument
        {"<InputArguments><Password><value Val=\"a\"/><item Val='b'/></Password><Paths><value Val=\"c\"/></Paths>"
         "</InputArguments>",
         "<InputArguments><Password><value Val=\"****\"/><item Val='****'/></Password><Paths><value Val=\"c\"/>"
         "</Paths></InputArguments>"},
        // after a secret closes, its siblings are not masked
        {"<a><Password value=\"1\"/><Next value=\"2\"/><Password value=\"3\"></Password><Next value=\"4\"/></a>",
         "<a><Password value=\"****\"/><Next value=\"2\"/><Password value=\"****\"></Password><Next value=\"4\"/></a>"},
        // names are exact; empty values stay empty-looking but masked
        {"<a><password value=\"x\"/><PasswordX value=\"y\"/><Password value=\"\"/></a>",
         "<a><password value=\"x\"/><PasswordX value=\"y\"/><Password value=\"****\"/></a>"},
        // a cut text: the open value is masked to its end
        {"<InputArguments><Password value=\"abc", "<InputArguments><Password value=\"****"},
        {"<InputArguments><Password value=abc/>", "<InputArguments><Password value=****/>"},
        // no document at all
        {"", ""},
        {"plain text with Password value=\"x\"", "plain text with Password value=\"x\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(xml::MaskSecrets(c.text), c.masked);
    }
}

TEST(MaskSecrets, EveryBlankTheParserReadsSeparatesAsItDoes) {
    for (const char blank : {' ', '\t', '\n', '\v', '\f', '\r'}) {
        SCOPED_TRACE(static_cast<int>(blank));
        const std::string b(1, blank);
        const std::string text = "<InputArguments><Password" + b + "value" + b + "=" + b + "'s3cret'" + b + "/>" +
                                 "<Hvi_AuthUser" + b + "value=s3cret" + b + "/></InputArguments>";
        // The parser reads both as credentials...
        const auto args = xml::GetChildElement(xml::DocumentToNode(xml::ParseDocument(text)), "InputArguments");
        ASSERT_EQ(xml::GetAttribute(xml::GetChildElement(args, "Password"), "value"), "s3cret");
        // ...so both are masked, and nothing else changes.
        EXPECT_EQ(xml::MaskSecrets(text), "<InputArguments><Password" + b + "value" + b + "=" + b + "'****'" + b +
                                              "/><Hvi_AuthUser" + b + "value=****" + b + "/></InputArguments>");
        std::u16string wide(text.begin(), text.end());
        EXPECT_EQ(xml::MaskSecretsW(wide).find(u"s3cret"), std::u16string::npos);
    }
}

TEST(MaskSecrets, WideTextIsMaskedTheSameWay) {
    EXPECT_EQ(
        xml::MaskSecretsW(u"<InputArguments><Hvi_AuthUser value=\"\u00E9ve\"/><N value=\"\u00E9\"/></InputArguments>"),
        u"<InputArguments><Hvi_AuthUser value=\"****\"/><N value=\"\u00E9\"/></InputArguments>");
}

}  // namespace
