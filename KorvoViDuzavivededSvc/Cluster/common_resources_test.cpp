#include "KorvoViDuzavivededSvc/Cluster/common_resources.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Pal/hostroot/hostroot.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;
using Bytes = std::vector<std::uint8_t>;

constexpr char kLibrary[] = "FailoverClusters.Common.Resources.dll";
constexpr char kGroupKey[] = "GroupType_VirtualMachine_Text";
constexpr char kConfigKey[] = "VirtualMachineConfiguration_Text";

Bytes Ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Utf16(const std::string& text) {
    Bytes out;
    for (const char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// A resources stream: its header (magic, version, header length, the reader
// type's length prefix) and then the payload.
Bytes Stream(const Bytes& payload) {
    return Bytes{0xCE, 0xCA, 0xEF, 0xBE} + Le32(1) + Le32(0x91) + Bytes{0x6C} +
           Ascii("System.Resources.ResourceReader, mscorlib") + payload;
}

// A stream as a library stores it: its length in front.
Bytes Stored(const Bytes& stream) { return Le32(static_cast<std::uint32_t>(stream.size())) + stream; }

const Bytes kBoth = Stream(Utf16(kGroupKey) + Ascii("\x07xx") + Utf16(kConfigKey) + Utf16("Virtueller Computer"));
const Bytes kGroupOnly = Stream(Utf16(kGroupKey) + Utf16("Gruppe"));
const Bytes kPadding = Ascii("MZ\x90\x00 PE image bytes before the resources ");

// A private host with the user locale set through the environment.
class ClusterTexts : public ::testing::Test {
protected:
    ClusterTexts() {
        for (const char* v : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* old = ::getenv(v);
            saved_.push_back({v, old ? std::optional<std::string>(old) : std::nullopt});
        }
        SetLocale("C.UTF-8");  // the language "en"; also a locale the tools run by the tests know
        impl::cluster::ResetClusterCommonResourcesCache();
    }
    ~ClusterTexts() override {
        impl::cluster::ResetClusterCommonResourcesCache();
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    static void SetLocale(const char* locale) { ::setenv("LC_ALL", locale, 1); }

    std::filesystem::path LanguageFolder(const std::string& language) const {
        return std::filesystem::path(pal::hostroot::Drive('C')) / "Windows" / "Cluster" / language;
    }
    void WriteLibrary(const Bytes& bytes, const std::string& language = "en") const {
        std::filesystem::create_directories(LanguageFolder(language));
        std::ofstream(LanguageFolder(language) / kLibrary, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static Bytes Read() { return *impl::cluster::ReadClusterCommonResources(); }

    korvo::test::ScopedHostRoot root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const std::string kPathEn = "C:\\Windows\\Cluster\\en\\FailoverClusters.Common.Resources.dll";

TEST_F(ClusterTexts, LibraryIsLookedForInTheFolderOfTheLocalesLanguage) {
    const struct {
        const char* locale;
        const char16_t* path;
    } cases[] = {
        {"en_US.UTF-8", u"C:\\Windows\\Cluster\\en\\FailoverClusters.Common.Resources.dll"},
        {"de_DE.UTF-8", u"C:\\Windows\\Cluster\\de\\FailoverClusters.Common.Resources.dll"},
        {"ja", u"C:\\Windows\\Cluster\\ja\\FailoverClusters.Common.Resources.dll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        SetLocale(c.locale);
        EXPECT_EQ(impl::cluster::GetCommonResourcesPath(), c.path);
    }
    SetLocale("de_DE.UTF-8");
    WriteLibrary(kPadding + Stored(kBoth), "de");
    EXPECT_EQ(Read(), kBoth);
}

TEST_F(ClusterTexts, TheFirstStreamHoldingBothKeysIsTaken) {
    const Bytes keysAfterItsEnd = Stream(Utf16(kGroupKey));
    const struct {
        const char* what;
        Bytes library;
    } cases[] = {
        {"the only stream", kPadding + Stored(kBoth) + kPadding},
        {"a stream with one key is passed over", kPadding + Stored(kGroupOnly) + Stored(kBoth)},
        {"keys after a stream's end are not its own", Stored(keysAfterItsEnd) + Utf16(kConfigKey) + Stored(kBoth)},
        {"a zero length moves on by one byte", Le32(0) + Stream({}) + Stored(kBoth)},
        {"the stream ends the file", Stored(kBoth)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        impl::cluster::ResetClusterCommonResourcesCache();
        WriteLibrary(c.library);
        EXPECT_EQ(Read(), kBoth);
    }
}

TEST_F(ClusterTexts, LibrariesWithoutAnAcceptedStreamFailWithTheirReason) {
    const Bytes pastTheEnd = Le32(0xFFFFFFF0u) + kBoth;
    const struct {
        const char* what;
        Bytes library;
        std::string error;
    } cases[] = {
        {"shorter than a header", Bytes(43, 0xCE), "Resource file [" + kPathEn + "] is too short to be parsed."},
        {"empty", {}, "Resource file [" + kPathEn + "] is too short to be parsed."},
        {"no stream", kPadding + Utf16(kGroupKey) + Utf16(kConfigKey),
         "Resource with translations was not found in resource file [" + kPathEn + "]."},
        {"only one key", Stored(kGroupOnly),
         "Resource with translations was not found in resource file [" + kPathEn + "]."},
        {"a length past the end ends the search", pastTheEnd + Stored(kBoth),
         "Resource with translations was not found in resource file [" + kPathEn + "]."},
        {"no room for the length in front", kBoth,
         "Resource with translations was not found in resource file [" + kPathEn + "]."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteLibrary(c.library);
        EXPECT_EQ(WhatOf([] { impl::cluster::ReadClusterCommonResources(); }),
                  c.error + "\nFailed to retrieve cluster common resources.");
    }
}

TEST_F(ClusterTexts, AMissingLibraryFailsUntilItAppearsAndASuccessIsKept) {
    const std::string unable = "Unable to open resource file [" + kPathEn +
                               "].\nFailed to retrieve cluster common resources.";
    EXPECT_EQ(WhatOf([] { impl::cluster::ReadClusterCommonResources(); }), unable);
    // A folder of the library's name is no library either.
    std::filesystem::create_directories(LanguageFolder("en") / kLibrary);
    EXPECT_EQ(WhatOf([] { impl::cluster::ReadClusterCommonResources(); }), unable);
    std::filesystem::remove(LanguageFolder("en") / kLibrary);

    WriteLibrary(Stored(kBoth));
    const impl::cluster::blob_ptr first = impl::cluster::ReadClusterCommonResources();
    EXPECT_EQ(*first, kBoth);
    // Later calls answer the kept bytes without reading the file again.
    std::filesystem::remove(LanguageFolder("en") / kLibrary);
    EXPECT_EQ(impl::cluster::ReadClusterCommonResources(), first);
}

TEST_F(ClusterTexts, ConcurrentFirstCallsAllAnswerTheStream) {
    WriteLibrary(kPadding + Stored(kGroupOnly) + Stored(kBoth));
    std::vector<impl::cluster::blob_ptr> answers(6);
    std::vector<std::thread> threads;
    for (auto& answer : answers)
        threads.emplace_back([&answer] { answer = impl::cluster::ReadClusterCommonResources(); });
    for (auto& t : threads) t.join();
    for (const auto& answer : answers) EXPECT_EQ(*answer, kBoth);
    // One of them is kept for the calls after.
    const impl::cluster::blob_ptr kept = impl::cluster::ReadClusterCommonResources();
    EXPECT_NE(std::find(answers.begin(), answers.end(), kept), answers.end());
}

TEST_F(ClusterTexts, KeysAreFoundAtAnyOffsetAndOnlyWhole) {
    const Bytes group = Utf16(kGroupKey);
    const Bytes config = Utf16(kConfigKey);
    const struct {
        const char* what;
        Bytes bytes;
        bool found;
    } cases[] = {
        {"both", group + config, true}, {"both, odd offset", Ascii("x") + config + Ascii("y") + group, true},
        {"one", group + group, false},  {"the other cut short", group + Bytes(config.begin(), config.end() - 1), false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(impl::cluster::HasTranslationKeys(c.bytes.data(), c.bytes.size()), c.found);
    }
}

// HostSim's script that places a library written from the published layout
// of the resources format: two streams, the first with one key only. It
// prints the stream with both keys in hex.
std::string PlaceLibraryScript() {
    return (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "HostSim" / "fixtures" /
            "place_cluster_resources.py")
        .string();
}

std::string Hex(const Bytes& bytes) {
    std::string out;
    for (const std::uint8_t b : bytes) {
        static const char digits[] = "0123456789abcdef";
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST_F(ClusterTexts, TheScriptsLibraryIsPlacedWhereTheHostLooksAndItsStreamIsFoundWhole) {
    const struct {
        const char* lcAll;  // null: not set
        const char* lang;
        const char* options;
        const char* folder;
    } cases[] = {
        {"C.UTF-8", nullptr, "", "en"},     {"de_DE.UTF-8", "ja_JP.UTF-8", "", "de"},
        {nullptr, "ja_JP.UTF-8", "", "ja"}, {"sr_RS@latin", nullptr, "", "sr"},
        {"POSIX", nullptr, "", "en"},       {"1x", nullptr, "", "en"},
        {nullptr, nullptr, "", "en"},       {"C.UTF-8", nullptr, "--language fr", "fr"},
    };
    const std::filesystem::path cluster = LanguageFolder("en").parent_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " " + (c.lang ? c.lang : "-") + " " + c.options);
        std::filesystem::remove_all(cluster);
        impl::cluster::ResetClusterCommonResourcesCache();
        ::unsetenv("LC_CTYPE");
        for (const auto& [name, value] : {std::pair{"LC_ALL", c.lcAll}, std::pair{"LANG", c.lang}}) {
            if (value)
                ::setenv(name, value, 1);
            else
                ::unsetenv(name);
        }
        const std::string hex = korvo::test::RunTool("python3 '" + PlaceLibraryScript() + "' --root '" + root_.Path() +
                                                     "' " + c.options);
        EXPECT_TRUE(std::filesystem::is_regular_file(LanguageFolder(c.folder) / kLibrary));
        // In that folder only.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cluster), std::filesystem::directory_iterator()),
                  1);
        if (!c.options[0]) {
            // The host looks for it there.
            EXPECT_EQ(Hex(Read()) + "\n", hex);
        }
    }
}

}  // namespace
