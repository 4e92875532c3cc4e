#include "KorvoViDuzavivededSvc/shareprocs/shareprocs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "Basekit/crypto/xor/xor_cipher.h"
#include "Basekit/ctx/basekit_ctx.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/osver/os_version.h"
#include "Basekit/xml/xml_holder.h"
#include "HostSim/vss/state.h"
#include "KorvoViDuzavivededSvc/dispatch/hv_dispatcher.h"
#include "KorvoViDuzavivededSvc/dispatch/procedures.h"
#include "Pal/files/hostpaths.h"
#include "Pal/netapi/shares.h"
#include "Pal/registry/registry_store.h"
#include "Pal/sysinfo/hostfacts.h"
#include "tests/support/test_support.h"

namespace {

namespace sim = hostsim::vss;
using korvo::test::WhatOf;

constexpr char16_t kShare[] = u"\\\\fs1\\vms";
constexpr char16_t kPassword[] = u"s3cret!pw";

std::u16string Cipher(const std::u16string& text) {
    return cryptlib::CXorCipher(cryptlib::CredentialKey()).Encrypt(text);
}

struct Args {
    std::vector<std::pair<std::string, std::u16string>> plain;
    std::vector<std::pair<std::string, std::u16string>> secret;  // obfuscated on the way in
};

wrap::CInvokeInputArgs Input(const Args& args) {
    wrap::CInvokeInputArgs in;
    for (const auto& [name, value] : args.plain) in.AddWString(name, value);
    for (const auto& [name, value] : args.secret) in.AddWString(name, Cipher(value));
    return in;
}

std::string Output(const wrap::CInvokeOutputArgsBuilder& out, const std::string& name) {
    return util::WideToUtf8(out.GetWString(name));
}

// The share check with these credentials: "Result" and "Message".
std::pair<std::string, std::string> Check(const std::u16string& share, const std::u16string& user,
                                          const std::u16string& password) {
    wrap::CInvokeOutputArgsBuilder out;
    hvprocs::HvIsSmbV3CompatibleShare(Input({{{"ShareName", share}}, {{"User", user}, {"Password", password}}}), out);
    return {Output(out, "Result"), Output(out, "Message")};
}

std::string Dword(unsigned value) {
    char text[24];
    std::snprintf(text, sizeof text, "dword:%08x", value);
    return text;
}

class ShareProcedures : public ::testing::Test {
protected:
    ShareProcedures() {
        logging::default_section().info("Test start.");
        static const bool installed = [] {
            pal::netapi::InstallShareAccessCheck();
            return true;
        }();
        (void)installed;
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        pal::netapi::CreateShare(u"fs1", u"vms");
        pal::netapi::RequireShareCredentials(kShare, u"CORP", u"backup", kPassword);
        ResetHostFacts();
    }
    ~ShareProcedures() override {
        pal::files::ClearFaults();
        ResetHostFacts();
        CoUninitialize();
    }

    static void ResetHostFacts() {
        pal::sysinfo::ForgetHostFacts();
        win::testing::ResetOsVersionCaches();
    }

    // The host's Windows: version and product type.
    static void HostWindows(unsigned major, unsigned minor, unsigned build, unsigned productInfo) {
        const std::string text =
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
            "\"CurrentMajorVersionNumber\"=" +
            Dword(major) + "\r\n\"CurrentMinorVersionNumber\"=" + Dword(minor) + "\r\n\"CurrentBuildNumber\"=\"" +
            std::to_string(build) +
            "\"\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\HostSim\\Windows]\r\n\"ProductInfo\"=" +
            Dword(productInfo) + "\r\n";
        std::string error;
        ASSERT_EQ(pal::registry::ImportRegText(text, &error), 0) << error;
        ResetHostFacts();
    }

    static bool CallHoldsCredentials(const std::u16string& path) {
        bool logged = false;
        return static_cast<bool>(CBasekitCtx::Instance()->ShareImpersonation().FindContext(path, logged));
    }

    korvo::test::ScopedHostRoot root_;
    logging::scoped_log_capture_t capture_;
};

TEST_F(ShareProcedures, UserTextSplitsIntoDomainAndName) {
    const struct {
        std::u16string text;
        std::u16string domain;
        std::u16string user;
    } cases[] = {
        {u"CORP\\backup", u"CORP", u"backup"},
        {u"backup", u".", u"backup"},
        {u"CORP\\", u"CORP", u""},
        {u"", u".", u""},
        {u"A\\B\\c", u"A", u"B\\c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(util::WideToUtf8(c.text));
        const auto [domain, user] = SplitDomainUser(c.text);
        EXPECT_EQ(domain, c.domain);
        EXPECT_EQ(user, c.user);
    }
}

TEST_F(ShareProcedures, ShareCheckAnswersFromTheSharesDialect) {
    const std::string dialectTooLow = "Target SMB share '\\\\fs1\\vms' dialect less than 3.0.";
    const struct {
        const char* what;
        pal::files::ShareProtocol protocol;
        DWORD openError;
        std::u16string share;
        std::string result;
        std::string message;
        std::string warning;  // a warning line that must be written
    } cases[] = {
        {"SMB 3.1.1", {}, 0, kShare, "AvailableSmbV3Supported", "", ""},
        {"SMB 3.0", {.major = 3, .minor = 0, .revision = 0}, 0, kShare, "AvailableSmbV3Supported", "", ""},
        {"SMB 2.1", {.major = 2, .minor = 1, .revision = 0}, 0, kShare, "AvailableSmbV3NotSupported", dialectTooLow, ""},
        {"another protocol",
         {.provider = 0x00250000},
         0,
         kShare,
         "AvailableSmbV3NotSupported",
         dialectTooLow,
         "File share \\\\fs1\\vms does not support SMB protocol.   Forcing zero dialect."},
        {"share cannot be opened",
         {},
         ERROR_SHARING_VIOLATION,
         kShare,
         "AvailableSmbV3NotSupported",
         dialectTooLow,
         "Cannot open file share \\\\fs1\\vms for read (error code: 0x00000020).   Forcing zero dialect."},
        {"absent share", {}, 0, u"\\\\fs1\\none", "NotAvailable", "SMB share '\\\\fs1\\none' not found.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capture_.receiver().clear();
        ASSERT_EQ(pal::files::SetShareProtocol(u"fs1", u"vms", c.protocol), 0u);
        pal::files::ClearFaults();
        if (c.openError) pal::files::InjectFault(pal::files::FileOp::Open, kShare, c.openError);
        EXPECT_EQ(Check(c.share, u"CORP\\backup", kPassword), std::make_pair(c.result, c.message));
        if (!c.warning.empty()) {
            EXPECT_NE(capture_.text().find(c.warning), std::string::npos) << capture_.text();
        }
        EXPECT_FALSE(CallHoldsCredentials(c.share)) << "the call's credentials are gone";
    }
}

TEST_F(ShareProcedures, ShareCheckFailuresBecomeAnswers) {
    // Wrong credentials: the share refuses the call's own credentials.
    const auto [result, message] = Check(kShare, u"CORP\\backup", u"wrong");
    EXPECT_EQ(result, "NotAvailable");
    EXPECT_EQ(message.rfind("Failed to get SMB protocol dialect for share '\\\\fs1\\vms': ", 0), 0u) << message;
    EXPECT_NE(capture_.text().find("Failed to get SMB protocol dialect for share '\\\\fs1\\vms'. Forcing SMBv3 not "
                                   "available."),
              std::string::npos);

    // No credentials at all for a share that asks for them.
    EXPECT_EQ(Check(kShare, u"", u"").first, "NotAvailable");

    // A host older than Windows 8 / Windows Server 2012.
    HostWindows(6, 1, 7601, 8);
    EXPECT_EQ(Check(kShare, u"CORP\\backup", kPassword),
              std::make_pair(std::string("AvailableSmbV3NotSupported"),
                             std::string("Source proxy OS version less than Windows 8 / Windows Server 2012")));

    // An argument that cannot be read fails the call.
    wrap::CInvokeOutputArgsBuilder out;
    const std::string what = WhatOf([&] {
        hvprocs::HvIsSmbV3CompatibleShare(Input({{{"ShareName", kShare}}, {{"User", u"CORP\\backup"}}}), out);
    });
    EXPECT_NE(what.find("Value of the argument 'Password' is not defined."), std::string::npos) << what;
}

TEST_F(ShareProcedures, TwoChecksOfOneShareRunUnderTheirOwnCredentials) {
    bool rightAlways = true;
    bool wrongAlways = true;
    std::thread right([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        for (int i = 0; i < 25; ++i)
            rightAlways = Check(kShare, u"CORP\\backup", kPassword).first == "AvailableSmbV3Supported" && rightAlways;
        CoUninitialize();
    });
    std::thread wrong([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        for (int i = 0; i < 25; ++i)
            wrongAlways = Check(kShare, u"CORP\\intruder", u"guess").first == "NotAvailable" && wrongAlways;
        CoUninitialize();
    });
    right.join();
    wrong.join();
    EXPECT_TRUE(rightAlways);
    EXPECT_TRUE(wrongAlways);
}

// ---- the normalised root path ----

class RootPath : public ShareProcedures {
protected:
    static std::string Run(const Args& args) {
        wrap::CInvokeOutputArgsBuilder out;
        hvprocs::HvVssGetNormalizedRootPath(Input(args), out);
        return Output(out, "RootPath");
    }
    static std::size_t Calls(const std::string& name) {
        std::size_t n = 0;
        for (const std::string& line : sim::CallLog()) n += line.rfind(name, 0) == 0;
        return n;
    }
};

TEST_F(RootPath, ComesFromVssOrIsTheFileItselfOnNanoServer) {
    const std::u16string file = u"\\\\fs1\\vms\\vm1\\a.vhdx";
    sim::State extended;
    extended.serverNames["fs1"] = "fs1.corp.example";
    sim::SetState(extended);
    EXPECT_EQ(Run({{{"Filename", file}}}), "\\\\fs1.corp.example\\vms\\");
    EXPECT_EQ(capture_.text().find("Creating share impersonation token"), std::string::npos)
        << "nothing registered without credentials";
    EXPECT_NE(capture_.text().find("Root path for file '\\\\fs1\\vms\\vm1\\a.vhdx' is '\\\\fs1.corp.example\\vms\\'."),
              std::string::npos);

    sim::State plain;
    plain.extendedInterface = false;
    sim::SetState(plain);
    EXPECT_EQ(Run({{{"Filename", file}}, {{"User", u"CORP\\backup"}, {"Password", kPassword}}}), "\\\\fs1\\vms\\");
    EXPECT_FALSE(CallHoldsCredentials(file));

    for (unsigned product : {143u, 144u}) {
        SCOPED_TRACE(product);
        HostWindows(10, 0, 17763, product);
        sim::ClearCallLog();
        EXPECT_EQ(Run({{{"Filename", file}}}), util::WideToUtf8(file));
        EXPECT_EQ(Calls("CreateVssBackupComponents"), 0u);
    }
}

TEST_F(RootPath, VssFailurePassesOnAndTheCredentialsAreGone) {
    sim::SetState({.faults = {{"GetRootAndLogicalPrefixPaths", E_ACCESSDENIED}}});
    const std::string what = WhatOf([] {
        Run({{{"Filename", u"\\\\fs1\\vms\\a.vhdx"}}, {{"User", u"CORP\\backup"}, {"Password", kPassword}}});
    });
    EXPECT_EQ(what.rfind("Failed to get SMB share root path. File name: '\\\\fs1\\vms\\a.vhdx'.", 0), 0u) << what;
    EXPECT_FALSE(CallHoldsCredentials(u"\\\\fs1\\vms\\a.vhdx"));
    EXPECT_NE(capture_.text().find("Getting normalize root path. Failed."), std::string::npos);

    // A user text without a name registers nothing, and the call still ends cleanly.
    sim::SetState({});
    capture_.receiver().clear();
    EXPECT_EQ(Run({{{"Filename", u"\\\\fs1\\vms\\a.vhdx"}}, {{"User", u"CORP\\"}, {"Password", kPassword}}}),
              "\\\\fs1\\vms\\");
    EXPECT_EQ(capture_.text().find("Creating share impersonation token"), std::string::npos);
}

// ---- through the dispatcher ----

TEST_F(ShareProcedures, NoLogLineHoldsThePassword) {
    SServiceRoleFlags flags;
    CHvInvokeDispatcher dispatcher(LocalProcedures(), flags, nullptr);
    const Args args{{{"ShareName", kShare}, {"Filename", u"\\\\fs1\\vms\\a.vhdx"}},
                    {{"User", u"CORP\\backup"}, {"Password", kPassword}}};
    for (const char16_t* name : {u"HvIsSmbV3CompatibleShare", u"HvVssGetNormalizedRootPath"}) {
        wrap::CInvokeOutputArgsBuilder out;
        dispatcher.Invoke(name, Input(args), out);
    }
    // A failing call too.
    wrap::CInvokeOutputArgsBuilder out;
    EXPECT_NE(WhatOf([&] { dispatcher.Invoke(u"HvVssGetNormalizedRootPath", Input({{}, args.secret}), out); }), "");

    const std::string log = capture_.text();
    EXPECT_NE(log.find("HvIsSmbV3CompatibleShare"), std::string::npos);
    EXPECT_EQ(log.find(util::WideToUtf8(kPassword)), std::string::npos) << log;
    EXPECT_EQ(log.find(util::WideToUtf8(Cipher(kPassword))), std::string::npos) << log;
}

}  // namespace
