/*
 * Gives the host tests a fixture that copies the sample host's drive files into a temporary
 * directory for each test, starts a host on it with a manual clock and loads the sample objects.
 * The helpers go through the host's own calls: a query is read out through its cursor, a method
 * gets its in-parameters from the class definition, and properties come back as text to compare. A
 * subclass with a SetUp of its own calls this one first, as `host_` does not exist before it.
 */
#pragma once
// Tests of the simulated host: the sample host in the test's process, with a
// test clock, and the calls of its queries, objects and methods.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "HostSim/cim/path.h"
#include "HostSim/host/host.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/textcodec/textcodec.h"

namespace hostsim {

constexpr char16_t kV2[] = u"root\\virtualization\\v2";

// Test texts in messages, as UTF-8.
inline std::string Narrow(std::u16string_view s) {
    return pal::textcodec::Utf16ToUtf8(s, pal::textcodec::BadInput::Replace).text;
}

class SampleHostTest : public ::testing::Test {
protected:
    using ObjectPtr = cim::ObjectPtr;
    using Value = cim::Value;

    // The sample host on a host root of its own, with the files on its drives.
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id, suite and test name together keep tests that run at the same time in
        // different processes off each other's files.
        root_ = std::filesystem::temp_directory_path() /
                ("sample-host-" + std::to_string(::getpid()) + "-" + test->test_suite_name() + "." + test->name());
        std::filesystem::remove_all(root_);
        // Each entry under `files` stands for a drive, and the first character of its name is the
        // drive letter.
        for (const auto& drive : std::filesystem::directory_iterator(SampleHostFixtureDir() + "/files")) {
            const std::string target = pal::hostroot::Drive(drive.path().filename().string().at(0), root_.string());
            std::filesystem::create_directories(target);
            std::filesystem::copy(drive.path(), target, std::filesystem::copy_options::recursive);
        }
        HostOptions options;
        options.clock = &clock_;
        options.root = root_.string();
        host_ = std::make_unique<Host>(options);
        std::string error;
        ASSERT_TRUE(host_->LoadFixtureDir(SampleHostFixtureDir(), error)) << error;
    }

    void TearDown() override {
        // The host goes before the directory it works on. The removal takes an error code, so a
        // failure there does not throw.
        host_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // The file of a drive path of the sample host ("C:\VMs\...").
    std::string FileOf(std::u16string_view path) const {
        // For `C:\VMs\a.vhdx` the first character picks the drive's directory, substr(3) drops
        // `C:\`, and the loop turns the other backslashes into slashes.
        std::string file = pal::hostroot::Drive(static_cast<char>(path.at(0)), root_.string()) + "/" +
                           Narrow(path.substr(3));
        for (char& c : file)
            if (c == '\\') c = '/';
        return file;
    }

    std::vector<ObjectPtr> Query(const char16_t* ns, std::u16string_view wql, HRESULT expected = wbem::kOk) {
        std::shared_ptr<Cursor> cursor;
        EXPECT_EQ(host_->ExecQuery(ns, wql, cursor), expected);
        std::vector<ObjectPtr> all;
        if (!cursor) return all;
        std::vector<ObjectPtr> batch;
        while (host_->Next(*cursor, 25, kInfinite, batch) == wbem::kOk)
            all.insert(all.end(), batch.begin(), batch.end());
        // The call that ends the loop can still have brought objects. Of 30, the first 25 come
        // with kOk and the last 5 with another result, and they are added here.
        all.insert(all.end(), batch.begin(), batch.end());
        return all;
    }

    std::u16string Text(const ObjectPtr& o, const char16_t* name) {
        Value v;
        EXPECT_EQ(o->Get(name, v), wbem::kOk);
        // A null property reads `<null>`, which keeps it apart from an empty text.
        return v.IsNull() ? u"<null>" : (cim::IsTextType(v.Type()) ? v.AsText() : cim::ScalarText(v.Get(), v.Type()));
    }

    std::u16string Prop(const char16_t* path, const char16_t* name) {
        ObjectPtr o;
        EXPECT_EQ(host_->GetObject(kV2, path, o), wbem::kOk);
        return o ? Text(o, name) : u"";
    }

    // Calls a method with in-parameters set from (name, value) pairs.
    HRESULT Call(const char16_t* path, const char16_t* method, std::vector<std::pair<const char16_t*, Value>> args,
                 ObjectPtr& out, const char16_t* ns = kV2) {
        cim::ObjectPath p;
        cim::ParsePath(path, p);
        ObjectPtr cls;
        EXPECT_EQ(host_->GetObject(ns, p.className, cls), wbem::kOk);
        const cim::MethodDef* m = cls ? cls->Def()->FindMethod(method) : nullptr;
        // A method without in-parameters gets a null object, so `args` has to be empty for it.
        cim::MutableObjectPtr in = m && m->in ? std::make_shared<cim::Object>(m->in, cim::Genus::Instance) : nullptr;
        for (auto& [name, value] : args) EXPECT_EQ(in->Put(name, value), wbem::kOk);
        return host_->ExecMethod(ns, path, method, in.get(), out);
    }

    std::uint32_t ReturnValue(const ObjectPtr& out) {
        Value v;
        EXPECT_EQ(out->Get(u"ReturnValue", v), wbem::kOk);
        return static_cast<std::uint32_t>(v.AsUnsigned());
    }

    // The host holds a pointer to the clock. Members are destroyed in reverse order, so the clock,
    // declared first, outlives the host.
    ManualClock clock_;
    std::filesystem::path root_;
    std::unique_ptr<Host> host_;
};

}  // namespace hostsim
