/*
 * Checks the child's command line from both ends: the exact text that ToString builds, and the
 * options that Parse reads from an argument list. Windows' own splitter joins the two, so the
 * tests see the arguments as a started program would. No process is started and no pipe opened.
 * The failure tests compare the cause carried in the exception's text.
 */
#include "Basekit/invoke/out_of_proc_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

#include "Basekit/runtime/unicode.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;

// Splits a command line by the Windows rules for quotes and backslashes. The first argument is
// taken as the program name under simpler rules, so callers put a quoted program in front.
std::vector<std::string> SplitBack(const std::string& commandLine) {
    const std::u16string wide = util::Utf8ToWide(commandLine);
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(util::WideToUtf8(argv[i]));
    // The argument array and its strings are one block owned by the caller, so it is released only
    // after the strings have been copied.
    LocalFree(argv);
    return out;
}

TEST(ToolCmdLineOptions, BuildsTheChildsCommandLine) {
    const std::string pipe = "korvo_KorvoHvWmiProxy_{0a1b2c3d-0000-4000-8000-00000000abcd}";
    // The blank in the folder name shows that the quotes hold the value together, and the two
    // bytes of each accented letter show that UTF-8 passes the check for control characters.
    const std::string log = "C:\\Program Files\\Korvo\\Logs\\\xC3\xA9t\xC3\xA9.log";
    struct Case {
        bool cached;
        bool stdio;
        std::string text;
        std::vector<std::string> args;
    };
    // Each case gives the exact text and the arguments it must split into. The stdio case has a
    // pipe name set as well, and expects it to be left out.
    const Case cases[] = {
        {false,
         false,
         " --pipemode  --pipename \"" + pipe + "\" --logname \"" + log + "\" -log \"" + log + "\"",
         {"--pipemode", "--pipename", pipe, "--logname", log, "-log", log}},
        {true,
         false,
         " --pipemode  --pipename \"" + pipe + "\" --logname \"" + log + "\" -log \"" + log + "\" --cachedmode ",
         {"--pipemode", "--pipename", pipe, "--logname", log, "-log", log, "--cachedmode"}},
        {false,
         true,
         " --stdiomode  --logname \"" + log + "\" -log \"" + log + "\"",
         {"--stdiomode", "--logname", log, "-log", log}},
    };
    const std::string program = "C:\\Program Files\\Korvo\\KorvoHvWmiProxy.exe";
    for (const auto& c : cases) {
        wrap::CToolCmdLineOptions options;
        options.pipeName = pipe;
        options.logName = log;
        options.cachedMode = c.cached;
        options.stdioMode = c.stdio;
        EXPECT_EQ(options.ToString(), c.text);
        // The runner's command line: the quoted program, one blank, the options (two blanks before the first).
        const std::string line = "\"" + program + "\" " + options.ToString();
        // The opening quote is at index 0 and the closing one at size + 1, so index size + 2 is
        // the separating blank, followed by the options' own leading blank and the first dash.
        EXPECT_EQ(line.substr(program.size() + 2, 3), "  -");
        std::vector<std::string> expected{program};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        // Equality also shows that the double blanks produce no empty arguments.
        EXPECT_EQ(SplitBack(line), expected);
    }
}

// The child reads back what the runner writes, and the other forms of its options.
TEST(ToolCmdLineOptions, ParseReadsModesNamesAndTheCachedSwitch) {
    struct Case {
        std::vector<std::string> args;  // after the program
        bool stdio;
        std::string pipe;
        std::string log;
        bool cached;
    };
    // Besides the long names, the cases cover a value attached to its short option ("-oy"), two
    // short switches in one ("-pc"), a value after an equals sign and shortened long names. The
    // first names both modes and expects pipe mode to win; the last expects stray values to be
    // ignored.
    const Case cases[] = {
        {{"--pipemode", "--stdiomode", "--pipename", "x", "--logname", "y"}, false, "x", "y", false},
        {{"--stdiomode", "--logname", "y"}, true, "", "y", false},
        {{"-s", "-o", "y"}, true, "", "y", false},
        {{"-s", "-oy"}, true, "", "y", false},
        {{"--pipemode", "--pipename", "x", "--logname", "y", "--cachedmode"}, false, "x", "y", true},
        {{"-pc", "-n", "x", "--logname=y"}, false, "x", "y", true},
        {{"--pipem", "--pipen", "x", "--logn", "y"}, false, "x", "y", false},  // unambiguous abbreviations
        {{"--stdiomode", "--logname", "y", "stray", "values"}, true, "", "y", false},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"KorvoHvWmiProxy.exe"};
        // Only pointers are stored, so the strings of the case must outlive the call to Parse.
        for (const auto& a : c.args) argv.push_back(a.c_str());
        const auto options = wrap::CToolCmdLineOptions::Parse(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(options->stdioMode, c.stdio) << c.args[0];
        EXPECT_EQ(options->pipeName, c.pipe) << c.args[0];
        EXPECT_EQ(options->logName, c.log) << c.args[0];
        EXPECT_EQ(options->cachedMode, c.cached) << c.args[0];
    }

    // The runner's own command line, split as the child's start-up splits it.
    const std::string log = "C:\\Program Files\\Korvo\\Logs\\proxy.log";
    for (const bool cached : {false, true}) {
        wrap::CToolCmdLineOptions written;
        written.pipeName = "korvo_KorvoHvWmiProxy_{0a1b}";
        written.logName = log;
        written.cachedMode = cached;
        // The split result is held in a named variable because the pointers collected below refer
        // to its strings. The line also contains "-log" with a path, which must not disturb the
        // value read from "--logname".
        const std::vector<std::string> args = SplitBack("\"C:\\p\\KorvoHvWmiProxy.exe\" " + written.ToString());
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        const auto read = wrap::CToolCmdLineOptions::Parse(static_cast<int>(argv.size()), argv.data());
        EXPECT_FALSE(read->stdioMode);
        EXPECT_EQ(read->pipeName, written.pipeName);
        EXPECT_EQ(read->logName, log);
        EXPECT_EQ(read->cachedMode, cached);
    }
}

TEST(ToolCmdLineOptions, ParseFailuresCarryTheirCauses) {
    struct Case {
        std::vector<std::string> args;
        std::string what;
    };
    // The first case passes the program name alone. Apart from the text about the missing mode,
    // the expected texts are Boost's own wording, so a library version that words them differently
    // fails here.
    const Case cases[] = {
        {{}, "Tool was not started in pipe or stdio mode."},
        {{"--logname", "y"}, "Tool was not started in pipe or stdio mode."},
        {{"--pipemode", "--logname", "y"}, "boost::bad_any_cast: failed conversion using boost::any_cast"},
        {{"--stdiomode"}, "boost::bad_any_cast: failed conversion using boost::any_cast"},
        {{"--stdiomode", "--logname", "y", "-verbose"}, "unrecognised option '-verbose'"},
        {{"--stdiomode", "--logname", "y", "--logname", "z"}, "'--logname' cannot be specified more than once"},
        {{"--stdiomode", "--logname"}, "the required argument for option '--logname' is missing"},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"KorvoHvWmiProxy.exe"};
        for (const auto& a : c.args) argv.push_back(a.c_str());
        const std::string what = WhatOf(
            [&] { wrap::CToolCmdLineOptions::Parse(static_cast<int>(argv.size()), argv.data()); });
        // Searched for anywhere in the text, so that other text around the cause does not matter.
        EXPECT_NE(what.find(c.what), std::string::npos) << what;
    }
}

TEST(ToolCmdLineOptions, RefusesValuesThatWouldAddOptions) {
    struct Case {
        const char* what;
        std::string pipe;
        std::string log;
        std::string cause;
    };
    // Each case has one bad value, so the cause is unambiguous. Unchecked, the first would produce
    // --logname "C:\a" --cachedmode "b", which turns on a switch nobody set.
    const Case cases[] = {
        {"quote in the log path", "p", "C:\\a\" --cachedmode \"b",
         "The log path holds a double quote or a control character."},
        {"line feed in the log path", "p", "C:\\a\nb", "The log path holds a double quote or a control character."},
        {"tab in the pipe name", "p\tq", "C:\\a", "The pipe name holds a double quote or a control character."},
        {"quote in the pipe name", "p\"", "C:\\a", "The pipe name holds a double quote or a control character."},
        {"log path ending in a backslash", "p", "C:\\logs\\", "The log path ends in a backslash."},
    };
    for (const auto& c : cases) {
        wrap::CToolCmdLineOptions options;
        options.pipeName = c.pipe;
        options.logName = c.log;
        // Pipe mode is the default, and it is needed here: in stdio mode the bad pipe names would
        // not be looked at.
        const std::string what = WhatOf([&] { options.ToString(); });
        // The cause is the first line of the text. The messages name the kind of value without
        // quoting it, so the line feed in the second case cannot cut the comparison short.
        EXPECT_EQ(what.substr(0, what.find('\n')), c.cause) << c.what;
        EXPECT_NE(what.find("Failed to build external tool arguments."), std::string::npos) << c.what << ": " << what;
    }
}

}  // namespace
