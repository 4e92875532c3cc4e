// Attachments to one machine at once, against a private HostSim that refuses
// what a host refuses: of four callers, one succeeds and every other fails
// with the host's refusal in its text, and the machine holds no place twice.
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/runtime/unicode.h"
#include "HostSim/host/host.h"
#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"
#include "Pal/hostroot/hostroot.h"

namespace {

using hostsim::cim::ObjectPtr;
using impl_test::pairs_t;
using wmiproxy::methods::CHvWmiDiskMethods;

// The machine that every caller attaches to. SetUp loads its definition, and Devices reads it back
// by this id.
constexpr char kDelta[] = "D4E5F6A7-B8C9-4DAE-9F01-3B4C5D6E7F80";
// The controller id that all callers of the second test ask for. The machine starts without a SCSI
// controller, so none of them finds it there.
constexpr char kNewScsi[] = "0b1c2d3e-0000-4000-8000-00000000abcd";
constexpr int kCallers = 4;

// Runs one attach command from several threads and then looks at the machine itself. AtOnce
// gathers the failure texts, Devices and Places read what the host now holds, and ExpectOneSuccess
// compares the two.
class DiskAttachRaceTest : public impl_test::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        // Delta: IDE controllers 0 and 1, no DVD drive, no SCSI controller.
        for (const char* variant : {"vm-delta.xml", "vm-storage.xml"})
            Load(impl_test::ReadFile(hostsim::SampleHostFixtureDir() + "/../variants/" + variant));
        // Each add's job runs a while, so that every caller has looked before any adds.
        hostsim::JobScriptRule slow;
        slow.method = u"AddResourceSettings";
        slow.script.steps = {{4, 50, 1, 300}};
        slow.times = 0;
        ASSERT_EQ(Wmi().SetJobScript(slow), hostsim::wbem::kOk);
    }

    // An image file on the host's drive D.
    std::string Image(const std::string& name) {
        // Drive gives the local folder that stands for the host's drive D. The file is written
        // there, while the returned path is the one the host knows, which is what a command has to
        // be given.
        const std::string folder = pal::hostroot::Drive('D', RootPath()) + "/images";
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/" + name) << "fixed 1048576\n";
        return "D:\\images\\" + name;
    }

    // Each caller's command at once, on a thread of its own as the command
    // processors run them; the failure text of each, empty for a success.
    std::vector<std::string> AtOnce(wmiproxy::WmiProxyCommandHandler handler, const std::vector<pairs_t>& inputs) {
        // Sized before any thread starts, so each caller writes to a slot of its own and no lock
        // is needed.
        std::vector<std::string> failures(inputs.size());
        // Counts one arrival per caller and opens for all of them on the last, so thread start-up
        // time doesn't spread the commands out.
        std::latch start(static_cast<std::ptrdiff_t>(inputs.size()));
        std::vector<std::thread> callers;
        for (std::size_t i = 0; i < inputs.size(); ++i)
            callers.emplace_back([&, i] {
                // COM is set up per thread, so each caller does it for itself, and before the
                // latch, to keep that work out of the race.
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                start.arrive_and_wait();
                const impl_test::Outcome outcome = Fail(handler, inputs[i]);
                failures[i] = outcome.thrown ? outcome.message : std::string();
                CoUninitialize();
            });
        // The threads hold references to the locals of this function and to the inputs, so they
        // must all have ended before it returns.
        for (auto& t : callers) t.join();
        return failures;
    }

    // Reads the machine's devices, storage media included, as associators of its settings object.
    // If the query fails, the expectation records it and the list comes back empty.
    std::vector<ObjectPtr> Devices() {
        std::shared_ptr<hostsim::client::Enumerator> e;
        std::vector<ObjectPtr> found;
        EXPECT_EQ(
            Wmi().ExecQuery(impl_test::kV2,
                            u"associators of {Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:" +
                                util::Utf8ToWide(kDelta) + u"\"} where resultClass = CIM_ResourceAllocationSettingData",
                            e),
            hostsim::wbem::kOk);
        if (e) e->Next(1000, hostsim::client::kInfinite, found);
        return found;
    }
    // Any property as comparable text. An absent or null one is empty, and an array becomes its
    // text elements with a semicolon after each, so a single element {id} reads as {id}; with the
    // semicolon.
    static std::string Text(const ObjectPtr& o, const char16_t* name) {
        const auto* v = o->Find(name);
        if (!v || v->IsNull()) return {};
        if (v->IsArray()) {
            std::string joined;
            for (const auto& e : v->Elements())
                if (const auto* t = std::get_if<std::u16string>(&e)) joined += util::WideToUtf8(*t) + ";";
            return joined;
        }
        return util::WideToUtf8(hostsim::cim::IsTextType(v->Type()) ? v->AsText()
                                                                    : hostsim::cim::ScalarText(v->Get(), v->Type()));
    }
    // The places the machine's devices take: each parent's resolved path
    // with the device's address on it (a medium: its drive), and how many
    // devices take each.
    std::map<std::string, int> Places() {
        std::map<std::string, int> places;
        for (const auto& d : Devices()) {
            const std::string parent = Text(d, u"Parent");
            // A device without a parent, such as a controller, takes no place on another one.
            if (parent.empty()) continue;
            const bool medium = d->Def()->IsA(u"CIM_StorageAllocationSettingData");
            ObjectPtr above;
            // The parent is looked up so that two spellings of one object give one key; if that
            // fails, its text is used as it is. Two drives at address 3 of one controller share a
            // key and count as 2, and so do two media in one drive, whatever their addresses.
            const std::string key = (Wmi().GetObject(impl_test::kV2, util::Utf8ToWide(parent), above) ==
                                             hostsim::wbem::kOk
                                         ? util::WideToUtf8(above->Path())
                                         : parent) +
                                    (medium ? " medium" : " port " + Text(d, u"AddressOnParent"));
            ++places[key];
        }
        return places;
    }
    // Checks the outcome from both sides: the callers' answers must show exactly one success, with
    // the refusal code in every other text, and the machine must not hold two devices in one
    // place. The second check would catch a caller that was told of a failure though its device
    // had been added.
    void ExpectOneSuccess(const std::vector<std::string>& failures, const std::string& refusal) {
        int successes = 0;
        for (const auto& f : failures) {
            if (f.empty()) {
                ++successes;
                continue;
            }
            EXPECT_NE(f.find(refusal), std::string::npos) << f;
        }
        EXPECT_EQ(successes, 1);
        for (const auto& [place, count] : Places()) EXPECT_EQ(count, 1) << place;
    }
};

// The machine has no DVD drive, so an attachment needs a drive as well as a medium, and all
// callers find the drive missing. What must remain is one drive with one image in it, not a spare
// drive left by a loser.
TEST_F(DiskAttachRaceTest, IsoImagesAtOnceOnAMachineWithoutADvdDrive) {
    std::vector<pairs_t> inputs;
    for (int i = 0; i < kCallers; ++i)
        inputs.push_back({{"VmId", kDelta}, {"IsoDiskPath", Image("disc" + std::to_string(i) + ".iso")}});
    const auto failures = AtOnce(&CHvWmiDiskMethods::HviAttachISODiskToVm, inputs);
    for (std::size_t i = 0; i < failures.size(); ++i)
        if (!failures[i].empty()) {
            // The text must name the caller's own image, which shows that failures aren't mixed up
            // between threads. The path is the second pair of each input, so the order of the
            // pairs above matters.
            EXPECT_NE(
                failures[i].find("Failed to attach ISO disk '" + inputs[i][1].second + "' to VM (ID: " + kDelta + ")."),
                std::string::npos)
                << failures[i];
        }
    ExpectOneSuccess(failures, "32774");
    int drives = 0, media = 0;
    for (const auto& d : Devices()) {
        drives += Text(d, u"ResourceType") == "16";
        media += Text(d, u"ResourceSubType") == "Microsoft:Hyper-V:Virtual CD/DVD Disk";
    }
    EXPECT_EQ(drives, 1);
    EXPECT_EQ(media, 1);
}

// All callers name the same absent controller and the same port 3, each with an image of its own.
// Both the creation of the controller and the use of the port are contested.
TEST_F(DiskAttachRaceTest, DisksAtOnceOnOneNewScsiControllerAndPort) {
    std::vector<pairs_t> inputs;
    for (int i = 0; i < kCallers; ++i)
        inputs.push_back({{"VmId", kDelta},
                          {"IsIdeController", "false"},
                          {"IdeChannelNumber", "0"},
                          {"IdeChannelInstanceId", kNewScsi},
                          {"Port", "3"},
                          {"VhdPath", Image("disk" + std::to_string(i) + ".vhdx")}});
    const auto failures = AtOnce(&CHvWmiDiskMethods::HviAttachVhd, inputs);
    ExpectOneSuccess(failures, "32774");
    // Counts the controllers that carry the requested id. The id is held in an array, hence the
    // closing semicolon that Text adds to the compared value.
    int controllers = 0;
    for (const auto& d : Devices())
        controllers += Text(d, u"VirtualSystemIdentifiers") == std::string("{") + kNewScsi + "};";
    EXPECT_EQ(controllers, 1) << "one controller of the id";
}

}  // namespace
