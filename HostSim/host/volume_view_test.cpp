// The Win32_Volume instances of root\cimv2 follow the host root's volume
// table from one query to the next; instances a fixture loaded stay.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "HostSim/host/host.h"
#include "Pal/textcodec/textcodec.h"
#include "Pal/volumetable/volumetable.h"

namespace hostsim {
namespace {

constexpr char16_t kCimV2[] = u"root\\cimv2";

std::string Narrow(const std::u16string& s) {
    return pal::textcodec::Utf16ToUtf8(s, pal::textcodec::BadInput::Replace).text;
}

class VolumeViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvo-view-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        HostOptions options;
        options.root = root_;
        host_ = std::make_unique<Host>(options);
        std::string error;
        ASSERT_TRUE(host_->LoadFixtureDir(SampleHostFixtureDir(), error)) << error;
    }
    void TearDown() override {
        host_.reset();
        std::filesystem::remove_all(root_);
    }
    void Change(const std::function<void(pal::volumetable::Table&)>& change) {
        ASSERT_EQ(pal::volumetable::Update(change, root_), "");
    }
    // Each volume by its DeviceID: the properties as texts ("<null>" for none).
    std::vector<std::vector<std::string>> Volumes(const std::vector<const char16_t*>& properties) {
        std::shared_ptr<Cursor> cursor;
        EXPECT_EQ(host_->ExecQuery(kCimV2, u"SELECT * FROM Win32_Volume", cursor), wbem::kOk);
        std::vector<cim::ObjectPtr> all;
        if (cursor) host_->Next(*cursor, 100, kInfinite, all);
        std::vector<std::vector<std::string>> rows;
        for (const auto& o : all) {
            std::vector<std::string> row;
            for (const char16_t* p : properties) {
                cim::Value v;
                EXPECT_EQ(o->Get(p, v), wbem::kOk);
                row.push_back(
                    v.IsNull() ? "<null>"
                               : Narrow(cim::IsTextType(v.Type()) ? v.AsText() : cim::ScalarText(v.Get(), v.Type())));
            }
            rows.push_back(row);
        }
        return rows;
    }

    std::string root_;
    std::unique_ptr<Host> host_;
};

TEST_F(VolumeViewTest, TheInstancesFollowTheTable) {
    EXPECT_TRUE(Volumes({u"DeviceID"}).empty()) << "an empty table, no volumes";
    std::filesystem::create_directories(root_ + "/X");
    Change([](pal::volumetable::Table& t) {
        pal::volumetable::Volume system;
        system.guid = u"{00000000-0000-4000-8000-000000000001}";
        system.device = 1;
        system.mountPaths = {u"X:\\", u"X:\\Missing\\"};
        system.fileSystem = u"NTFS";
        system.otherFields = {"system=1"};
        EXPECT_EQ(t.Put(system), "");
        pal::volumetable::Volume cd;
        cd.guid = u"{00000000-0000-4000-8000-000000000002}";
        cd.driveType = 5;
        cd.media = false;
        cd.fileSystem = u"CDFS";
        EXPECT_EQ(t.Put(cd), "");
    });
    const auto rows = Volumes(
        {u"DeviceID", u"Name", u"DriveLetter", u"FileSystem", u"DriveType", u"Capacity", u"SystemVolume"});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "\\\\?\\Volume{00000000-0000-4000-8000-000000000001}\\");
    EXPECT_EQ(rows[0][1], "X:\\");
    EXPECT_EQ(rows[0][2], "X:");
    EXPECT_EQ(rows[0][3], "NTFS");
    EXPECT_EQ(rows[0][4], "3");
    EXPECT_NE(rows[0][5], "<null>");
    EXPECT_NE(rows[0][5], "0");
    EXPECT_EQ(rows[0][6], "TRUE");
    // Without media: no file system, no size; without a mount path the
    // device path is its name.
    EXPECT_EQ(rows[1], (std::vector<std::string>{"\\\\?\\Volume{00000000-0000-4000-8000-000000000002}\\",
                                                 "\\\\?\\Volume{00000000-0000-4000-8000-000000000002}\\", "<null>",
                                                 "<null>", "5", "0", "FALSE"}));

    cim::ObjectPtr one;
    EXPECT_EQ(
        host_->GetObject(
            kCimV2, u"Win32_Volume.DeviceID=\"\\\\\\\\?\\\\Volume{00000000-0000-4000-8000-000000000002}\\\\\"", one),
        wbem::kOk);

    // A volume a fixture loaded stays; a volume gone from the table goes.
    std::string error;
    ASSERT_TRUE(
        host_->LoadCimXml("<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><DECLARATION><DECLGROUP><VALUE.OBJECT>"
                          "<INSTANCE CLASSNAME=\"Win32_Volume\"><PROPERTY NAME=\"DeviceID\" TYPE=\"string\">"
                          "<VALUE>loaded</VALUE></PROPERTY></INSTANCE></VALUE.OBJECT></DECLGROUP>"
                          "</DECLARATION></CIM>",
                          kCimV2, error))
        << error;
    Change([](pal::volumetable::Table& t) { EXPECT_TRUE(t.Remove(u"{00000000-0000-4000-8000-000000000002}")); });
    EXPECT_EQ(Volumes({u"DeviceID"}), (std::vector<std::vector<std::string>>{
                                          {"loaded"}, {"\\\\?\\Volume{00000000-0000-4000-8000-000000000001}\\"}}));
}

}  // namespace
}  // namespace hostsim
