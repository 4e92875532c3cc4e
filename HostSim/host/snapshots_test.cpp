// The virtual system snapshot service of the sample host: the checkpoints its
// methods make, apply, clear, destroy and convert, and the jobs they run.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HostSim/cim/cimxml.h"
#include "HostSim/host/sample_host_test.h"

namespace hostsim {
namespace {

using cim::CimType;
using cim::ObjectPtr;
using cim::Value;

constexpr char16_t kService[] =
    u"Msvm_VirtualSystemSnapshotService.CreationClassName=\"Msvm_VirtualSystemSnapshotService\",Name=\"vssss\","
    u"SystemCreationClassName=\"Msvm_ComputerSystem\",SystemName=\"HV-HOST01\"";
constexpr char16_t kAlpha[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";
constexpr char16_t kBeta[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\"";
constexpr char16_t kAlphaSettings[] =
    u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";
constexpr char16_t kBetaSettings[] =
    u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\"";
// Gamma comes from the sample host with a checkpoint already taken, so tests can use the
// checkpoint below without making one.
constexpr char16_t kGammaSettings[] =
    u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\"";
constexpr char16_t kGammaCheckpoint[] =
    u"Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:0F1E2D3C-4B5A-4697-8877-665544332211\"";
constexpr char16_t kAlphaImage[] = u"C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha.vhdx";
constexpr char16_t kBetaImage[] = u"C:\\VMs\\Beta\\Virtual Hard Disks\\Beta.vhdx";
constexpr char16_t kImageService[] =
    u"Msvm_ImageManagementService.CreationClassName=\"Msvm_ImageManagementService\",Name=\"vhdsvc\","
    u"SystemCreationClassName=\"Msvm_ComputerSystem\",SystemName=\"HV-HOST01\"";

// The parameters that name a machine or a checkpoint are references, not strings, so the path is
// given the reference type.
Value Ref(const std::u16string& path) { return Value::Text(path, CimType::Reference); }
Value Type(std::uint64_t type) { return Value::Unsigned(CimType::UInt16, type); }

class SnapshotServiceTest : public SampleHostTest {
protected:
    // Checks two results: the HRESULT of the call, and the method's own ReturnValue, which by
    // default must say that a job was started. A refusal is an expected ReturnValue with an
    // HRESULT of kOk. The answer is returned so that the caller can follow its Job.
    ObjectPtr Run(const char16_t* method, std::vector<std::pair<const char16_t*, Value>> args,
                  std::uint32_t expected = method_result::kJobStarted) {
        ObjectPtr out;
        EXPECT_EQ(Call(kService, method, std::move(args), out), wbem::kOk) << Narrow(method);
        if (out) {
            EXPECT_EQ(ReturnValue(out), expected) << Narrow(method);
        }
        return out;
    }
    // What the job of a method's answer is associated with, of the class.
    std::vector<ObjectPtr> Made(const ObjectPtr& out, const char16_t* cls) {
        // The job's path is in the answer, and the objects it made are associated with that job.
        // For a job that failed the tests expect an empty list here.
        return Associated(Text(out, u"Job"), cls);
    }
    std::vector<ObjectPtr> Associated(const std::u16string& path, const char16_t* cls) {
        return Query(kV2, u"associators of {" + path + u"} where resultClass = " + cls);
    }
    // Takes a checkpoint through CreateSnapshot and returns the new settings object, or null when
    // the job made none. In these tests type 2 gives a standard checkpoint and 32768 a recovery
    // one.
    ObjectPtr Checkpoint(const char16_t* vm, std::uint64_t type, const std::u16string& settings = {}) {
        std::vector<std::pair<const char16_t*, Value>> args{{u"AffectedSystem", Ref(vm)},
                                                            {u"SnapshotType", Type(type)}};
        // Without settings the parameter is left out, rather than passed as an empty text.
        if (!settings.empty()) args.emplace_back(u"SnapshotSettings", Value::Text(settings));
        const std::vector<ObjectPtr> made = Made(Run(u"CreateSnapshot", args), u"Msvm_VirtualSystemSettingData");
        EXPECT_EQ(made.size(), 1u);
        return made.empty() ? nullptr : made[0];
    }
    // The first image of each virtual hard disk among the settings' resources.
    std::vector<std::u16string> Images(const std::u16string& settings) {
        // Works for a machine's settings and for a checkpoint's alike, so a test can compare the
        // image the machine writes to with the one the checkpoint kept. A disk without an image
        // makes at(0) throw.
        std::vector<std::u16string> images;
        for (const auto& disk : Associated(settings, u"Msvm_StorageAllocationSettingData"))
            images.push_back(std::get<std::u16string>(disk->Find(u"HostResource")->Elements().at(0)));
        return images;
    }
    // For array properties of strings. An element of another type makes std::get throw, which
    // fails the test.
    std::vector<std::u16string> Texts(const ObjectPtr& o, const char16_t* name) {
        std::vector<std::u16string> texts;
        for (const auto& e : o->Find(name)->Elements()) texts.push_back(std::get<std::u16string>(e));
        return texts;
    }
    // Asks the host directly rather than through Prop, because Prop counts an object that is not
    // found as a test failure, and here that is a valid answer.
    bool Exists(const std::u16string& path) {
        ObjectPtr found;
        return host_->GetObject(kV2, path, found) == wbem::kOk;
    }
    // What the image service answers of an image: its type and parent, or
    // nothing when it has no image there.
    std::optional<std::pair<std::u16string, std::u16string>> ImageOf(const std::u16string& path) {
        ObjectPtr out;
        EXPECT_EQ(Call(kImageService, u"GetVirtualHardDiskSettingData", {{u"Path", Value::Text(path)}}, out),
                  wbem::kOk);
        // This method answers with 0 when it has the data at once. Any other value is taken to
        // mean that there is no such image.
        if (!out || ReturnValue(out) != 0) return std::nullopt;
        cim::InstanceText parsed;
        std::string error;
        // The setting data is an instance written as text inside a string property, so it has to
        // be parsed before its properties can be read.
        EXPECT_TRUE(cim::ReadInstanceText(Text(out, u"SettingData"), parsed, error)) << error;
        std::pair<std::u16string, std::u16string> typeAndParent;
        // A property without a value leaves its half of the pair empty. An image with no parent
        // thus gives an empty second text, which is where a walk up the chain ends.
        for (const auto& p : parsed.properties) {
            if (p.name == u"Type" && !p.texts.empty()) typeAndParent.first = p.texts[0];
            if (p.name == u"ParentPath" && !p.texts.empty()) typeAndParent.second = p.texts[0];
        }
        return typeAndParent;
    }
    // Every image that any settings name exists, with every image of its chain;
    // and no differencing image is left on the drive but those.
    void ExpectEveryImageExists(const char* step) {
        // Puts the step's name on each failure below, since one test calls this many times.
        SCOPED_TRACE(step);
        std::set<std::string> chains;
        // Covers the disks of all machines and checkpoints, as an image may be named by a
        // checkpoint alone.
        for (const auto& disk : Query(kV2, u"SELECT * FROM Msvm_StorageAllocationSettingData")) {
            const Value* named = disk->Find(u"HostResource");
            // Passes over storage of another subtype and disks that name no image, since these
            // have no chain to follow.
            if (Text(disk, u"ResourceSubType") != u"Microsoft:Hyper-V:Virtual Hard Disk" || !named ||
                !named->IsArray() || named->Elements().empty())
                continue;
            std::u16string image = std::get<std::u16string>(named->Elements().front());
            // Follows the parents up to the base image. With Beta on a differencing image over
            // Beta.vhdx, the first round finds the differencing image, the second the base, whose
            // empty parent ends the loop. The limit of 16 ends it for a chain that runs in a
            // circle.
            for (int depth = 0; !image.empty() && depth < 16; ++depth) {
                const auto found = ImageOf(image);
                EXPECT_TRUE(found) << Narrow(image) << " named by " << Narrow(disk->Path());
                if (!found) break;
                // The host's path is turned into the file's path under the test's root,
                // normalized, so that it compares equal to what the directory walk below gives.
                chains.insert(std::filesystem::path(FileOf(image)).lexically_normal().string());
                image = found->second;
            }
        }
        for (const auto& e : std::filesystem::recursive_directory_iterator(root_))
            if (e.path().extension() == ".avhdx") {
                // Just the differencing files are held to this. A base image that no settings name
                // may stay on the drive.
                EXPECT_TRUE(chains.count(e.path().lexically_normal().string())) << "left over: " << e.path();
            }
    }
    // The text of a settings instance with one property. The level is written as a single digit,
    // so it must be from 0 to 9.
    static std::u16string Consistency(int level) {
        return u"<INSTANCE CLASSNAME=\"Msvm_VirtualSystemSnapshotSettingData\"><PROPERTY NAME=\"ConsistencyLevel\" "
               u"TYPE=\"uint8\"><VALUE>" +
               std::u16string(1, static_cast<char16_t>(u'0' + level)) + u"</VALUE></PROPERTY></INSTANCE>";
    }
};

TEST_F(SnapshotServiceTest, ACheckpointCopiesTheMachineAndMovesItsDisksOntoADifferencingImage) {
    // Alpha runs, and the checkpoint is a recovery one with level 1, so this covers the saved
    // state and the settings text as well.
    const ObjectPtr checkpoint = Checkpoint(kAlpha, 32768, Consistency(1));
    ASSERT_TRUE(checkpoint);
    // One id serves three times: as the checkpoint's ConfigurationID, in its InstanceID, and in
    // the file name of the image the machine moves to.
    const std::u16string id = Text(checkpoint, u"ConfigurationID");
    EXPECT_EQ(Text(checkpoint, u"InstanceID"), u"Microsoft:" + id);
    EXPECT_EQ(Text(checkpoint, u"VirtualSystemType"), u"Microsoft:Hyper-V:Snapshot:Recovery");
    EXPECT_EQ(Text(checkpoint, u"VirtualSystemIdentifier"), u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D");
    EXPECT_EQ(Text(checkpoint, u"Parent"), u"<null>") << "Alpha had no checkpoint";
    EXPECT_NE(Text(checkpoint, u"CreationTime"), u"<null>");
    EXPECT_TRUE(Text(checkpoint, u"ElementName").starts_with(u"Alpha - ("));
    EXPECT_EQ(Text(checkpoint, u"IsSaved"), u"TRUE") << "Alpha runs";

    // Its machine lists it; the machine's settings descend from it.
    const auto listed = Associated(kAlpha, u"Msvm_VirtualSystemSettingData");
    // The machine's own settings and the checkpoint are objects of one class, hence two.
    EXPECT_EQ(listed.size(), 2u);
    // The tree hangs the other way round from what one may expect: the new checkpoint becomes the
    // parent of the machine's current settings.
    EXPECT_EQ(Prop(kAlphaSettings, u"Parent"), checkpoint->Path());

    // Copies of every resource, the chain controller, drive and image among the copies.
    const auto copies = Associated(checkpoint->Path(), u"CIM_ResourceAllocationSettingData");
    // Compared by count with the machine's own resources, so a resource that was not copied shows
    // whatever its kind.
    EXPECT_EQ(copies.size(), Associated(kAlphaSettings, u"CIM_ResourceAllocationSettingData").size());
    for (const auto& copy : copies) {
        // Each copy has its id under the checkpoint's. The id has a single backslash after the
        // checkpoint's part, while the Parent below is an object path, where the same backslash is
        // written twice.
        EXPECT_TRUE(Text(copy, u"InstanceID").starts_with(u"Microsoft:" + id + u"\\")) << Narrow(copy->Path());
        const std::u16string parent = Text(copy, u"Parent");
        if (parent != u"<null>") {
            // A parent that still pointed at Alpha's own controller or drive would tie the copy to
            // the live machine, and this check would fail.
            EXPECT_NE(parent.find(u"Microsoft:" + id + u"\\\\"), std::u16string::npos) << Narrow(parent);
        }
    }
    // The checkpoint keeps the image as it was, and the machine goes on with a new one named after
    // the checkpoint's id. What the machine writes from then on stays out of the checkpoint.
    EXPECT_EQ(Images(checkpoint->Path()), (std::vector<std::u16string>{kAlphaImage}));
    EXPECT_EQ(Images(kAlphaSettings),
              (std::vector<std::u16string>{u"C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha_" + id + u".avhdx"}));

    // A second checkpoint descends from the first; the next image replaces the first differencing one.
    const ObjectPtr second = Checkpoint(kAlpha, 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(Text(second, u"Parent"), checkpoint->Path());
    EXPECT_EQ(Text(second, u"VirtualSystemType"), u"Microsoft:Hyper-V:Snapshot:Realized");
    // The name is made from the base name and the newest id. The first checkpoint's id is not kept
    // in it, so names do not grow with the number of checkpoints.
    EXPECT_EQ(Images(kAlphaSettings), (std::vector<std::u16string>{u"C:\\VMs\\Alpha\\Virtual Hard Disks\\Alpha_" +
                                                                   Text(second, u"ConfigurationID") + u".avhdx"}));
}

TEST_F(SnapshotServiceTest, WhatTheServiceRefuses) {
    struct Case {
        const char* what;
        const char16_t* method;
        std::vector<std::pair<const char16_t*, Value>> args;
        std::uint32_t expected;
    };
    // A well-formed path of the right class that names no machine, so the refusal is for the
    // missing object and not for the path's form.
    const std::u16string nobody = u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"nobody\"";
    // 32773 stands for a parameter that is wrong or absent, 32775 for an object in a state that
    // does not allow the call. A machine's own settings have the same class as a checkpoint, so
    // DestroySnapshot must tell them apart by more than the class.
    const Case cases[] = {
        {"no such machine", u"CreateSnapshot", {{u"AffectedSystem", Ref(nobody)}, {u"SnapshotType", Type(2)}}, 32773},
        {"another snapshot type",
         u"CreateSnapshot",
         {{u"AffectedSystem", Ref(kAlpha)}, {u"SnapshotType", Type(1)}},
         32773},
        {"settings of another class",
         u"CreateSnapshot",
         {{u"AffectedSystem", Ref(kAlpha)},
          {u"SnapshotType", Type(2)},
          {u"SnapshotSettings", Value::Text(u"<INSTANCE CLASSNAME=\"Msvm_ComputerSystem\"/>")}},
         32773},
        {"settings that are no CIM-XML",
         u"CreateSnapshot",
         {{u"AffectedSystem", Ref(kAlpha)}, {u"SnapshotType", Type(2)}, {u"SnapshotSettings", Value::Text(u"<x")}},
         32773},
        {"a machine's own settings", u"DestroySnapshot", {{u"AffectedSnapshot", Ref(kAlphaSettings)}}, 32773},
        {"no checkpoint", u"DestroySnapshotTree", {}, 32773},
        {"a running machine", u"ApplySnapshot", {{u"Snapshot", Ref(kGammaCheckpoint)}}, 32775},
        {"a standard checkpoint", u"ConvertToReferencePoint", {{u"AffectedSnapshot", Ref(kGammaCheckpoint)}}, 32775},
    };
    // Sets Gamma to running by its property, so that ApplySnapshot on its checkpoint meets a
    // running machine. This has to come before the cases.
    ASSERT_EQ(host_->SetProperty(kV2,
                                 u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"C3D4E5F6-"
                                 u"A7B8-4C9D-8E0F-2A3B4C5D6E7F\"",
                                 u"EnabledState", Value::Unsigned(CimType::UInt16, 2)),
              wbem::kOk);
    for (const auto& c : cases) {
        // Run checks the expected value itself. The assertion after it is needed because Text
        // reads through the answer.
        ObjectPtr out = Run(c.method, c.args, c.expected);
        ASSERT_TRUE(out) << c.what;
        // These refusals come in the answer to the call, so no job is started for them.
        EXPECT_EQ(Text(out, u"Job"), u"<null>") << c.what;
    }
    // Alpha still lists its own settings alone: none of the refused CreateSnapshot calls left a
    // checkpoint.
    EXPECT_EQ(Associated(kAlpha, u"Msvm_VirtualSystemSettingData").size(), 1u);
}

TEST_F(SnapshotServiceTest, ConvertingARecoveryCheckpointGivesAReferencePointWithAnIdPerDisk) {
    // The level given here must turn up on the reference point further down.
    const ObjectPtr checkpoint = Checkpoint(kAlpha, 32768, Consistency(1));
    ASSERT_TRUE(checkpoint);
    // Converting runs as a job, and the reference point is found through that job.
    const ObjectPtr out = Run(u"ConvertToReferencePoint", {{u"AffectedSnapshot", Ref(checkpoint->Path())}});
    const auto points = Made(out, u"Msvm_VirtualSystemReferencePoint");
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(Text(points[0], u"VirtualSystemIdentifier"), u"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D");
    EXPECT_EQ(Text(points[0], u"ConsistencyLevel"), u"1");
    // The point takes its name from the checkpoint, whose object was read before the conversion
    // and can still be compared after it.
    EXPECT_EQ(Text(points[0], u"ElementName"), Text(checkpoint, u"ElementName"));
    // The two arrays hold one entry for each disk, and Alpha has one disk, so each must have
    // exactly one element.
    const auto rct = Texts(points[0], u"ResilientChangeTrackingIdentifiers");
    const auto disks = Texts(points[0], u"VirtualDiskIdentifiers");
    ASSERT_EQ(rct.size(), 1u);
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_TRUE(rct[0].starts_with(u"rctX:"));
    EXPECT_NE(rct[0], disks[0]);

    // The checkpoint is gone with its copies; the machine is back on its image and has no parent.
    EXPECT_FALSE(Exists(checkpoint->Path()));
    // The ids of the copies start with the checkpoint's InstanceID, so one prefix finds a leftover
    // disk of it.
    EXPECT_TRUE(Query(kV2, u"SELECT * FROM Msvm_StorageAllocationSettingData WHERE InstanceID LIKE '" +
                               Text(checkpoint, u"InstanceID") + u"%'")
                    .empty());
    EXPECT_EQ(Images(kAlphaSettings), (std::vector<std::u16string>{kAlphaImage}));
    EXPECT_EQ(Prop(kAlphaSettings, u"Parent"), u"<null>");

    // A second conversion of another checkpoint gives new ids.
    const ObjectPtr again = Checkpoint(kAlpha, 32768);
    const auto next = Made(Run(u"ConvertToReferencePoint", {{u"AffectedSnapshot", Ref(again->Path())}}),
                           u"Msvm_VirtualSystemReferencePoint");
    ASSERT_EQ(next.size(), 1u);
    // The id marks a point in time of the disk, so the same disk gets a new one at each
    // conversion.
    EXPECT_NE(Texts(next[0], u"ResilientChangeTrackingIdentifiers"), rct);
    EXPECT_EQ(Text(next[0], u"ConsistencyLevel"), u"0");
}

TEST_F(SnapshotServiceTest, ApplyClearAndDestroy) {
    // Beta is off: apply its first checkpoint after taking a second.
    const ObjectPtr first = Checkpoint(kBeta, 2);
    // The second checkpoint descends from the first, and Beta's settings from the second, until
    // the apply below moves them.
    const ObjectPtr second = Checkpoint(kBeta, 2);
    ASSERT_TRUE(first && second);
    Run(u"ApplySnapshot", {{u"Snapshot", Ref(first->Path())}});
    // The apply moves the settings' Parent back to the first checkpoint. The second stays in the
    // tree as another child of it.
    EXPECT_EQ(Prop(kBetaSettings, u"Parent"), first->Path());

    // IsSaved is set by hand so that the FALSE read below is the work of ClearSnapshotState and
    // not the state the checkpoint was made in.
    ASSERT_EQ(host_->SetProperty(kV2, first->Path(), u"IsSaved", Value::Boolean(true)), wbem::kOk);
    Run(u"ClearSnapshotState", {{u"SnapshotSettingData", Ref(first->Path())}});
    EXPECT_EQ(Prop(first->Path().c_str(), u"IsSaved"), u"FALSE");

    // A tree goes whole; what descended from it descends from its parent.
    Run(u"DestroySnapshotTree", {{u"SnapshotSettingData", Ref(first->Path())}});
    EXPECT_FALSE(Exists(first->Path()));
    // The second goes though just the first was named, because it descends from it.
    EXPECT_FALSE(Exists(second->Path()));
    // The first checkpoint had no parent, so nothing is left for Beta's settings to descend from.
    EXPECT_EQ(Prop(kBetaSettings, u"Parent"), u"<null>");
    EXPECT_EQ(Associated(kBeta, u"Msvm_VirtualSystemSettingData").size(), 1u);

    // One checkpoint goes alone: Gamma's settings descend from nothing then.
    Run(u"DestroySnapshot", {{u"AffectedSnapshot", Ref(kGammaCheckpoint)}});
    EXPECT_FALSE(Exists(kGammaCheckpoint));
    EXPECT_EQ(Prop(kGammaSettings, u"Parent"), u"<null>");
    EXPECT_TRUE(Query(kV2,
                      u"SELECT * FROM CIM_ResourceAllocationSettingData WHERE InstanceID LIKE "
                      u"'Microsoft:0F1E2D3C-4B5A-4697-8877-665544332211%'")
                    .empty());
    // The counterpart of the query above: the checkpoint's copies are gone, and Gamma's own
    // resources are still there.
    EXPECT_FALSE(Query(kV2,
                       u"SELECT * FROM CIM_ResourceAllocationSettingData WHERE InstanceID LIKE "
                       u"'Microsoft:C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F%'")
                     .empty());
}

// The images under a machine's checkpoints as the host keeps them: each
// checkpoint puts the machine on a differencing image over the one it had, an
// apply on a new one over the checkpoint's, and a removal or a conversion
// merges into the image the checkpoint kept; at every step each image named
// exists with its chain, and no differencing image is left over.
TEST_F(SnapshotServiceTest, EveryImageAMachineNamesExistsWithItsChain) {
    // Checks the sample host as loaded, so that a failure at a later step is the work of that
    // step.
    ExpectEveryImageExists("the sample host");
    const ObjectPtr first = Checkpoint(kBeta, 2);
    ASSERT_TRUE(first);
    const std::vector<std::u16string> onFirst = Images(kBetaSettings);
    ASSERT_EQ(onFirst.size(), 1u);
    // Type 4 is a differencing image. Its parent is the base image Beta was on, which the
    // checkpoint now keeps.
    EXPECT_EQ(ImageOf(onFirst[0]),
              std::make_optional(std::make_pair(std::u16string(u"4"), std::u16string(kBetaImage))));
    EXPECT_EQ(Images(first->Path()), (std::vector<std::u16string>{kBetaImage}));
    ExpectEveryImageExists("a checkpoint");

    const ObjectPtr second = Checkpoint(kBeta, 2);
    ASSERT_TRUE(second);
    const std::vector<std::u16string> onSecond = Images(kBetaSettings);
    // The chain is three long now: the machine's image, the first differencing image, the base.
    // The second checkpoint keeps the middle one.
    EXPECT_EQ(ImageOf(onSecond.at(0))->second, onFirst[0]);
    ExpectEveryImageExists("a second checkpoint");

    // Applying the first: a new image over Beta's base; the one the machine had goes.
    Run(u"ApplySnapshot", {{u"Snapshot", Ref(first->Path())}});
    const std::vector<std::u16string> applied = Images(kBetaSettings);
    ASSERT_EQ(applied.size(), 1u);
    // The machine does not go back to an image it had. It gets a fresh one over the base, so the
    // first checkpoint stays unchanged and can be applied again.
    EXPECT_NE(applied[0], onSecond[0]);
    EXPECT_EQ(ImageOf(applied[0])->second, kBetaImage);
    // Just the machine named this image, and it has moved off it. The middle image stays, because
    // the second checkpoint still names it.
    EXPECT_FALSE(ImageOf(onSecond[0])) << "nothing names it";
    ExpectEveryImageExists("an apply");

    // The second goes: what it kept is named by nothing and descends from the base, which the first keeps.
    Run(u"DestroySnapshot", {{u"AffectedSnapshot", Ref(second->Path())}});
    // The middle image lost its last user with the second checkpoint. The machine's image is
    // untouched by this, as it sits directly on the base.
    EXPECT_FALSE(ImageOf(onFirst[0]));
    ExpectEveryImageExists("removing the later checkpoint");

    // The last goes: the machine's image merges into the base, and the machine is back on it.
    Run(u"DestroySnapshot", {{u"AffectedSnapshot", Ref(first->Path())}});
    // With no checkpoint left to keep the base unchanged, the machine's settings name the base
    // again and the differencing file is gone.
    EXPECT_EQ(Images(kBetaSettings), (std::vector<std::u16string>{kBetaImage}));
    EXPECT_FALSE(ImageOf(applied[0]));
    ExpectEveryImageExists("removing the last checkpoint");

    // A tree of two on Alpha goes whole, and a recovery checkpoint converted merges back too.
    const ObjectPtr top = Checkpoint(kAlpha, 2);
    // The second checkpoint's object is not kept, since the tree is removed by its top. The order
    // of the two operands matters: the top is checked before another is taken.
    ASSERT_TRUE(top && Checkpoint(kAlpha, 2));
    ExpectEveryImageExists("a tree");
    // Two differencing images have to go in one call, and Alpha ends on its base image as if no
    // checkpoint had been taken.
    Run(u"DestroySnapshotTree", {{u"SnapshotSettingData", Ref(top->Path())}});
    EXPECT_EQ(Images(kAlphaSettings), (std::vector<std::u16string>{kAlphaImage}));
    ExpectEveryImageExists("removing the tree");
    const ObjectPtr recovery = Checkpoint(kAlpha, 32768);
    ASSERT_TRUE(recovery);
    Run(u"ConvertToReferencePoint", {{u"AffectedSnapshot", Ref(recovery->Path())}});
    EXPECT_EQ(Images(kAlphaSettings), (std::vector<std::u16string>{kAlphaImage}));
    ExpectEveryImageExists("a conversion");
}

// A machine whose image is not on the host gets no checkpoint: the job fails.
TEST_F(SnapshotServiceTest, ACheckpointOverAMissingImageFails) {
    // Deletes the file behind the host's back. Beta's settings go on naming the image, and that is
    // the state under test.
    std::filesystem::remove(FileOf(kBetaImage));
    // The call is not refused: it answers that a job was started, and the missing image shows in
    // the job's state and error text.
    const ObjectPtr out = Run(u"CreateSnapshot", {{u"AffectedSystem", Ref(kBeta)}, {u"SnapshotType", Type(2)}});
    EXPECT_EQ(Prop(Text(out, u"Job").c_str(), u"JobState"), u"10");
    EXPECT_EQ(Prop(Text(out, u"Job").c_str(), u"ErrorDescription"), u"The parent virtual hard disk cannot be found.");
    EXPECT_TRUE(Made(out, u"Msvm_VirtualSystemSettingData").empty());
    // The failed job must not have moved the machine onto a new image.
    EXPECT_EQ(Images(kBetaSettings), (std::vector<std::u16string>{kBetaImage}));
}

TEST_F(SnapshotServiceTest, AJobThatFailsMakesNoCheckpoint) {
    JobScriptRule rule;
    rule.method = u"CreateSnapshot";
    // The job first shows as running and then ends in the exception state with the given error
    // code. The rule goes in before the call, since it has to be there when the job starts.
    rule.script.steps = {{job_state::kRunning, 50, 1, 0}};
    rule.script.finalState = job_state::kException;
    rule.script.errorCode = 32768;
    host_->SetJobScript(rule);
    const ObjectPtr out = Run(u"CreateSnapshot", {{u"AffectedSystem", Ref(kAlpha)}, {u"SnapshotType", Type(2)}});
    std::u16string state;
    // Asks at most ten times while the job reads as running, state 4. A job that never left that
    // state would fail the check for 10 below.
    for (int i = 0; i < 10 && (state.empty() || state == u"4"); ++i)
        state = Prop(Text(out, u"Job").c_str(), u"JobState");
    EXPECT_EQ(state, u"10");
    EXPECT_TRUE(Made(out, u"Msvm_VirtualSystemSettingData").empty());
    // Neither a checkpoint nor a move of the disk may show: the machine is still on the image it
    // had before the call.
    EXPECT_EQ(Images(kAlphaSettings), (std::vector<std::u16string>{kAlphaImage}));
}

}  // namespace
}  // namespace hostsim
