#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "KorvoHvWmiProxy/common/bus_type.h"
#include "KorvoHvWmiProxy/common/text_box.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace {

TEST(BusType, TheIntegerFormWinsAndTheBooleanFormPicksIdeOrScsi) {
    const struct {
        const char16_t* arguments;
        int bus;
    } cases[] = {
        {u"<BusType value='3'/><IsIdeBus value='true'/>", 3},
        {u"<IsIdeBus value='false'/>", wmiproxy::EHvBusType::SCSI},
        {u"<IsIdeBus value='FALSE'/>", wmiproxy::EHvBusType::SCSI},
        {u"<IsIdeBus value='0'/>", wmiproxy::EHvBusType::SCSI},
        {u"<IsIdeBus value='true'/>", wmiproxy::EHvBusType::IDE},
        {u"<IsIdeBus value='yes'/>", wmiproxy::EHvBusType::IDE},
        {u"<IsIdeBus value=''/>", wmiproxy::EHvBusType::IDE},
        {u"<BusType value='7'/>", 7},
    };
    for (const auto& c : cases) {
        const wrap::CInvokeInputArgs in(std::u16string(u"<InputArguments>") + c.arguments + u"</InputArguments>");
        EXPECT_EQ(wmiproxy::EHvBusType::Parse(in, "%arg%"), c.bus);
    }
    // The pattern names the arguments.
    const wrap::CInvokeInputArgs prefixed(u"<InputArguments><DiskBusType value='2'/></InputArguments>");
    EXPECT_EQ(wmiproxy::EHvBusType::Parse(prefixed, "Disk%arg%"), 2);
}

TEST(BusType, FailuresAreTarnExceptionsWithTheParsersLocation) {
    const wrap::CInvokeInputArgs none(u"<InputArguments><Other value='1'/></InputArguments>");
    try {
        wmiproxy::EHvBusType::Parse(none, "%arg%");
        ADD_FAILURE() << "no failure";
    } catch (const tarn::exception& e) {
        EXPECT_EQ(e.Message(), "Failed to retrieve bus type from command input using '%arg%' argument name pattern");
        EXPECT_EQ(e.Location().rfind("bus_type.cpp:", 0), 0u) << e.Location();
        EXPECT_EQ(e.Trace().size(), 1u);
    }
    // Another error of the getters becomes a tarn::exception carrying its text.
    const wrap::CInvokeInputArgs letters(u"<InputArguments><BusType value='x'/></InputArguments>");
    try {
        wmiproxy::EHvBusType::Parse(letters, "%arg%");
        ADD_FAILURE() << "no failure";
    } catch (const tarn::exception& e) {
        EXPECT_NE(e.Message().find("Given string: [x]."), std::string::npos) << e.Message();
        EXPECT_NE(e.Message().find("Failed to retrieve value of the integer attribute 'BusType'."), std::string::npos);
    }
}

std::string Printed(const util::CTextBox& box) {
    std::ostringstream out;
    box.Print(out);
    return out.str();
}

TEST(TextBox, FramesTheTitleAndBodyAtTheWidth) {
    const std::string dashes(76, '-');
    util::CTextBox bare(78, "KorvoHvWmiProxy");
    bare.AddTrailer("Press Ctrl+C to stop");
    EXPECT_EQ(Printed(bare), "." + dashes + ".\n| KorvoHvWmiProxy" + std::string(59, ' ') + " |\n'" + dashes +
                                 "'\nPress Ctrl+C to stop\n\n");

    util::CTextBox body(78, "KorvoHvWmiProxy");
    body.AddLine("Pipe: x");
    body.AddLine(std::string(80, 'a'));
    const std::string text = Printed(body);
    EXPECT_EQ(text, "." + dashes + ".\n| KorvoHvWmiProxy" + std::string(59, ' ') + " |\n|" + dashes + "|\n| Pipe: x" +
                        std::string(67, ' ') + " |\n| " + std::string(74, 'a') + " |\n'" + dashes + "'\n\n");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line) && !line.empty();) EXPECT_EQ(line.size(), 78u) << line;
}

TEST(TextBox, NarrowWidthsAreRaisedAndLongTitlesKeepTheFrame) {
    util::CTextBox narrow(10, "T");
    EXPECT_EQ(Printed(narrow), ".--------------.\n| T            |\n'--------------'\n\n");
    // A title between width - 4 and twice that loses its head; a longer one is also cut to the frame.
    util::CTextBox head(16, "0123456789ABCDEFG");
    EXPECT_EQ(Printed(head).substr(17, 17), "| CDEFG        |\n");
    util::CTextBox huge(16, std::string(40, 'x'));
    EXPECT_EQ(Printed(huge).substr(17, 17), "| xxxxxxxxxxxx |\n");
}

}  // namespace
