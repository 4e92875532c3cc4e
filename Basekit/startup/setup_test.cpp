#include "Basekit/startup/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Basekit/logging/log.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/logging/receivers/log_open.h"
#include "Basekit/logging/receivers/receivers.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/module/module.h"
#include "Basekit/win/osver/os_version.h"
#include "Pal/modules/version_image.h"
#include "Pal/registry/registry_store.h"
#include "Pal/sysinfo/hostfacts.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr char16_t kRoleKey[] = u"SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded";

std::string SampleHostFile(const char* name) {
    return (fs::path(__FILE__).parent_path() / "../../HostSim/fixtures/sample-host" / name).string();
}

void Import(const std::string& body) {
    std::string err;
    ASSERT_EQ(pal::registry::ImportRegText("Windows Registry Editor Version 5.00\r\n\r\n" + body, &err), 0) << err;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The lines of a log text, each without its time stamp, thread and section prefix.
std::vector<std::string> Texts(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto bar = line.find("| ");
        out.push_back(bar == std::string::npos ? line : line.substr(bar + 2));
    }
    return out;
}

// Index of the first text that starts with `prefix` (after any indentation), or -1.
int Find(const std::vector<std::string>& texts, const std::string& prefix) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto start = texts[i].find_first_not_of(' ');
        if (start != std::string::npos && texts[i].compare(start, prefix.size(), prefix) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

std::string Joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const auto& t : texts) all += t + "\n";
    return all;
}

// ---- a program's start, in a process of its own ----

// The service host's start-up steps; writes what they gave to the file named first.
KORVO_TEST_CHILD(start_up) {
    logging::receiver::install_receivers();
    const setup::args_t line = setup::GetCommandLineArgs();
    const std::string path =
        setup::GetLogInitializer(u"Svc.KorvoViDuzaviveded.log").Init(line, win::GetCurrentModule());
    setup::ReadRpcPortSettings(kRoleKey, line, 6163);
    std::ofstream out(args.at(0));
    out << path << "\n" << setup::GetRpcPortSettings().Port << "\n" << logging::verbose.load() << "\n" << line.size();
    return 0;
}

class StartUp : public ::testing::Test {
protected:
    StartUp() {
        std::string err;
        EXPECT_EQ(pal::registry::ImportRegFile(SampleHostFile("registry-os.reg"), &err), 0) << err;
        EXPECT_EQ(pal::sysinfo::PublishProcessorDescription(), 0);
    }
    std::vector<std::string> Run(const std::vector<std::string>& args) {
        const std::string out = root_.Path() + "/result.txt";
        std::vector<std::string> all{out};
        all.insert(all.end(), args.begin(), args.end());
        korvo::test::ChildProcess child("start_up", all);
        EXPECT_EQ(child.Wait(), 0);
        std::vector<std::string> result;
        std::istringstream in(ReadFile(out));
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    korvo::test::ScopedHostRoot root_;
};

TEST_F(StartUp, TheReportIsWrittenToTheLogNamedOnTheCommandLine) {
    const std::vector<std::string> result = Run({"-log", "C:\\Logs\\service.log", "-VERBOSE", "-port", "7000"});
    ASSERT_EQ(result.size(), 4u);
    EXPECT_EQ(result[0], "C:\\Logs\\service.log") << "Init returns the log path";
    EXPECT_EQ(result[1], "7000");
    EXPECT_EQ(result[2], "1") << "-verbose in capitals";
    EXPECT_EQ(result[3], "9") << "program, child switch, role, result file and five arguments";

    const std::vector<std::string> texts = Texts(ReadFile(root_.Path() + "/C/Logs/service.log"));
    const std::string all = Joined(texts);
    const int separator = Find(texts, std::string(77, '='));
    const int open = Find(texts, "{");
    const int close = Find(texts, "}");
    ASSERT_GE(separator, 0) << all;
    EXPECT_EQ(texts[separator - 1], "") << "an empty line before the separator";
    ASSERT_GT(open, separator) << all;
    ASSERT_GT(close, open) << all;

    const std::vector<std::string> header(texts.begin() + open + 1, texts.begin() + close);
    char16_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    const VS_FIXEDFILEINFO version = win::GetModuleVersion(std::u16string(self, n));
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    MEMORYSTATUSEX memory{};
    memory.dwLength = sizeof(memory);
    ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
    const std::vector<std::string> expected = {
        "Path to the executable module: " + util::WideToUtf8(std::u16string(self, n)),
        "Module architecture: 64-bit",
        "Module version: " + util::WideToUtf8(win::FormatVersion(version.dwFileVersionMS, version.dwFileVersionLS)),
        "Build edition: standard",
        "Comments: " + util::WideToUtf8(win::GetModuleComments(std::u16string(self, n))),
        "UTC Time: ",
        "OS version: Microsoft Windows Server 2022 (21H2, 64-bit) (10.0.20348)",
        "Processors num: " + std::to_string(si.dwNumberOfProcessors),
        "Active processors mask: " + std::to_string(static_cast<std::uint64_t>(si.dwActiveProcessorMask)),
        "Processor 0: ",
        "Installed memory, MB: " + std::to_string(memory.ullTotalPhys >> 20),
        "PID: ",
    };
    int last = -1;
    for (const std::string& e : expected) {
        const int at = Find(header, e);
        EXPECT_GT(at, last) << e << "\n" << all;
        last = std::max(last, at);
    }
    EXPECT_EQ(Find(header, "Path to this module"), -1) << "the program reports itself";
    EXPECT_EQ(Find(header, "Processor " + std::to_string(si.dwNumberOfProcessors) + ":"), -1);
    EXPECT_NE(Find(header, "Processor " + std::to_string(si.dwNumberOfProcessors - 1) + ": "), -1);
    const int time = Find(header, "UTC Time: ");
    ASSERT_GE(time, 0);
    const std::string& t = header[time];
    EXPECT_EQ(t.size(), std::string("  UTC Time: 12:34:56. UTC offset: +0000.").size()) << t;
    EXPECT_GT(Find(texts, "Port settings were obtained from command line. Port: '7000'."), close) << all;
}

TEST_F(StartUp, WithoutALogSwitchTheLogFolderHoldsTheBaseName) {
    const std::vector<std::string> result = Run({"-log"});
    ASSERT_EQ(result.size(), 4u);
    EXPECT_EQ(result[0], util::WideToAnsi(logging::make_log_file_path(u"Svc.KorvoViDuzaviveded.log")))
        << "a -log with nothing after it is ignored";
    EXPECT_EQ(result[1], "6163");
    EXPECT_EQ(result[2], "0");
}

// ---- the parts, in this process ----

class Report : public ::testing::Test {
protected:
    Report() {
        pal::sysinfo::ForgetHostFacts();
        win::testing::ResetOsVersionCaches();
    }
    ~Report() override {
        pal::sysinfo::ForgetHostFacts();
        win::testing::ResetOsVersionCaches();
    }
    korvo::test::ScopedHostRoot root_;
};

TEST_F(Report, AFailingGroupIsLoggedAndTheOthersGoOn) {
    const fs::path dir = fs::path(root_.Path()) / "C" / "Plugins";
    fs::create_directories(dir);
    ASSERT_TRUE(pal::modules::WriteImage((dir / "bare.dll").string(), nullptr));
    win::SModuleInfo other;
    other.handle = reinterpret_cast<HMODULE>(0x1000);
    other.path = u"C:\\Plugins\\bare.dll";
    other.release = [] {};
    // Processor 0 has no description: its line is left out.
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    for (DWORD i = 1; i < si.dwNumberOfProcessors; ++i)
        Import("[HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\" + std::to_string(i) +
               "]\r\n\"ProcessorNameString\"=\"Test CPU " + std::to_string(i) + "\"\r\n");

    logging::scoped_log_capture_t capture;
    setup::WriteStartupReport("Report header", other);
    const std::vector<std::string> texts = Texts(capture.text());
    const std::string all = Joined(texts);
    const int open = Find(texts, "{");
    ASSERT_GE(open, 0) << all;
    EXPECT_EQ(texts[open + 1], "  Report header");
    EXPECT_EQ(texts[open + 2], "  Path to this module: C:\\Plugins\\bare.dll");
    EXPECT_NE(Find(texts, "Module architecture: 64-bit"), -1);
    EXPECT_EQ(Find(texts, "Build edition"), -1) << "the rest of the failed group is left out";
    const int error = Find(texts, "ERR |");
    ASSERT_GE(error, 0) << all;
    EXPECT_LT(error, open) << "the error line comes as it happens, before the header block";
    std::string errorText;
    for (int i = error; i < static_cast<int>(texts.size()) && (i == error || texts[i].rfind(">>  |", 0) == 0); ++i)
        errorText += texts[i] + "\n";
    EXPECT_NE(errorText.find("ERR |The specified resource type cannot be found in the image file."), std::string::npos)
        << errorText;
    EXPECT_NE(errorText.find(">>  |Size of the version resource is unknown."), std::string::npos) << errorText;
    EXPECT_NE(Find(texts, "UTC Time: "), -1);
    EXPECT_NE(Find(texts, "OS version: Microsoft Windows Server 2022"), -1);
    EXPECT_EQ(Find(texts, "Processor 0:"), -1);
    for (DWORD i = 1; i < si.dwNumberOfProcessors; ++i)
        EXPECT_NE(Find(texts, "Processor " + std::to_string(i) + ": Test CPU " + std::to_string(i)), -1) << all;
    EXPECT_NE(Find(texts, "PID: " + std::to_string(GetCurrentProcessId())), -1);
}

TEST(LogInitializer, TheFirstCallNamesIt) {
    setup::CLogInitializer& first = setup::GetLogInitializer(u"first.log");
    EXPECT_EQ(&setup::GetLogInitializer(u"second.log"), &first);
    EXPECT_EQ(first.BaseName(), u"first.log");
}

// ---- the port ----

struct PortCase {
    const char* name;
    const char* registry;  // value line under the role's key; null: no key
    std::vector<std::u16string> args;
    std::uint32_t port;
    std::vector<std::string> lines;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class Port : public ::testing::TestWithParam<PortCase> {
protected:
    korvo::test::ScopedHostRoot root_;
};

TEST_P(Port, FollowsTheRegistryThenTheCommandLine) {
    const PortCase& c = GetParam();
    if (c.registry)
        Import("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded]\r\n" + std::string(c.registry));
    logging::scoped_log_capture_t capture;
    setup::GetRpcPortSettings() = {};
    setup::ReadRpcPortSettings(kRoleKey, c.args, 6163);
    EXPECT_TRUE(setup::GetRpcPortSettings().IsSet);
    EXPECT_EQ(setup::GetRpcPortSettings().Port, c.port);
    std::vector<std::string> lines;
    for (const auto& t : Texts(capture.text())) lines.push_back(t);
    EXPECT_EQ(lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Port,
    ::testing::Values(PortCase{"RegistryWinsAndTheCommandLineIsNotRead",
                               "\"Port\"=dword:00001964\r\n",
                               {u"p", u"-port", u"7000"},
                               6500,
                               {"Port settings were read from registry. Port: '6500'."}},
                      PortCase{"CommandLineSwitchInCapitals",
                               nullptr,
                               {u"p", u"-PORT", u"7000"},
                               7000,
                               {"Port settings were obtained from command line. Port: '7000'."}},
                      PortCase{"RegistryKeyWithoutPort",
                               "\"Other\"=dword:00000001\r\n",
                               {u"p", u"-port", u"7001"},
                               7001,
                               {"Port settings were obtained from command line. Port: '7001'."}},
                      PortCase{"RegistryValueTooLarge",
                               "\"Port\"=dword:00011170\r\n",
                               {u"p"},
                               6163,
                               {"Invalid port value was read from registry, setting '70000' is skipped."}},
                      PortCase{"RegistryValueAllBitsSet",
                               "\"Port\"=dword:ffffffff\r\n",
                               {u"p", u"-port", u"7002"},
                               7002,
                               {"Invalid port value was read from registry, setting '-1' is skipped.",
                                "Port settings were obtained from command line. Port: '7002'."}},
                      PortCase{"RegistryZeroIsAPort",
                               "\"Port\"=dword:00000000\r\n",
                               {u"p"},
                               0,
                               {"Port settings were read from registry. Port: '0'."}},
                      PortCase{"CommandLineTooLarge",
                               nullptr,
                               {u"p", u"-port", u"70000"},
                               6163,
                               {"Invalid port value was read from command line, setting '70000' is skipped."}},
                      PortCase{"CommandLineNegative",
                               nullptr,
                               {u"p", u"-port", u"-5"},
                               6163,
                               {"Invalid port value was read from command line, setting '-5' is skipped."}},
                      PortCase{"CommandLineLeadingDigits",
                               nullptr,
                               {u"p", u"-port", u"12ab"},
                               12,
                               {"Port settings were obtained from command line. Port: '12ab'."}},
                      PortCase{"CommandLineHighestPort",
                               nullptr,
                               {u"p", u"-port", u"65535"},
                               65535,
                               {"Port settings were obtained from command line. Port: '65535'."}},
                      PortCase{"SwitchAsLastArgument", nullptr, {u"p", u"-port"}, 6163, {}},
                      PortCase{"OnlyTheFirstSwitchCounts",
                               nullptr,
                               {u"p", u"-port", u"70000", u"-port", u"7003"},
                               6163,
                               {"Invalid port value was read from command line, setting '70000' is skipped."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortSettings, AValueWithoutDigitsFailsWithTheKeyName) {
    korvo::test::ScopedHostRoot root;
    try {
        setup::ReadRpcPortSettings(kRoleKey, {u"p", u"-port", u"abc"}, 6163);
        ADD_FAILURE() << "no failure";
    } catch (const exc::exc_base_t& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("Cannot convert string value to signed integer. Given string: [abc]."), std::string::npos)
            << text;
        EXPECT_NE(text.find("--tr:Failed to initialize RPC server settings. Key name: "
                            "[SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded]."),
                  std::string::npos)
            << text;
    }
}

}  // namespace
