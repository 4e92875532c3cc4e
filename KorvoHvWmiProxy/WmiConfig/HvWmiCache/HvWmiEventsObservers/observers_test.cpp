// The two observers of cached mode: how a batch of events is reduced to the
// work it causes, the lines they write, the VM list against the host, and
// the start and end of cached mode with its threads.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/win/wmi/wmi_test_util.h"
#include "HostSim/protocol/script.h"
#include "KorvoHvWmiProxy/WmiConfig/Builder/hv_wmi_config_builder.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/HvWmiEventsObservers/cached_mode.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/HvWmiEventsObservers/wmi_config_observer.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/HvWmiEventsObservers/wmi_list_vms_observer.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/HvWmiEventsObservers/wmi_settings_observer.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/hv_wmi_cache_helper.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/vm_list_info.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/impl/impl_test_util.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace {

using impl_test::kAlpha;
using impl_test::kAlphaId;
using wmi_test::ScriptedObject;
using wmiproxy::CVMListInfo;
using wmiproxy::CWmiConfigObserver;
using wmiproxy::CWmiListVmsObserver;
using wmiproxy::EventType;
using wmiproxy::SHvWmiConfigBuilder;
using wmiproxy::SWmiEventData;

// The wrapped object points at storage that belongs to the caller, so the scripted object has to
// outlive every wrapper made from it.
impl::wmi::managment_object_ptr Wrap(ScriptedObject& object) {
    return impl::wmi::CManagmentObject::Create(ATL::CComPtr<IWbemClassObject>(&object), wmiproxy::hwp_section());
}

ScriptedObject::Property Text(const char16_t* name, const char16_t* value) {
    return {name, CIM_STRING, ATL::CComVariant(value)};
}

// A default CComVariant is VT_EMPTY, which is not the same as a null property, so the type is set
// by hand. The property keeps its string type and has no value.
ScriptedObject::Property Null(const char16_t* name) {
    ATL::CComVariant null;
    null.vt = VT_NULL;
    return {name, CIM_STRING, null};
}

using props_t = std::vector<ScriptedObject::Property>;

// An event of the instance: `after` is its TargetInstance, `before` its PreviousInstance.
struct Event {
    // The event object refers to the other two by address, and Data wraps the event object in
    // place. An Event therefore has to stay where it was built, which is why the tests keep events
    // in a deque and add them with emplace_back: growing at the end leaves existing elements in
    // place.
    ScriptedObject target;
    ScriptedObject previous;
    ScriptedObject event;
    EventType type;

    // A creation or deletion given no earlier properties still carries a PreviousInstance, namely
    // an object without properties.
    Event(EventType type, props_t after, props_t before = {}) : type(type) {
        target.properties = std::move(after);
        previous.properties = std::move(before);
        // The cast picks the IUnknown constructor of CComVariant, so the property holds an
        // interface pointer as an embedded instance does.
        event.properties = {{u"TargetInstance", CIM_OBJECT, ATL::CComVariant(static_cast<IUnknown*>(&target))},
                            {u"PreviousInstance", CIM_OBJECT, ATL::CComVariant(static_cast<IUnknown*>(&previous))}};
    }
    SWmiEventData Data() { return SWmiEventData(type, Wrap(event)); }
};

// A machine's instance: its class, path and name, with more properties.
props_t Vm(const char16_t* path, const char16_t* tag, props_t more = {}) {
    // The order matters: tests overwrite the class at index 0 and the name at index 2. Each
    // machine gets Alpha's id as its Name whatever its path is, so a test that needs another
    // machine by name has to replace that entry itself.
    props_t p{Text(u"__CLASS", u"Msvm_ComputerSystem"), Text(u"__RELPATH", path), Text(u"Name", kAlphaId),
              Text(u"Tag", tag)};
    p.insert(p.end(), more.begin(), more.end());
    return p;
}

// Tag is a property made up for these tests. Events of one machine share their path, so the tag is
// what tells which of them survived; a modification tagged m reads "InstanceModification:m".
std::vector<std::string> Tags(const std::vector<SWmiEventData>& events) {
    std::vector<std::string> tags;
    for (const SWmiEventData& e : events)
        tags.push_back(wmiproxy::EventTypeToStr(e.type) + ":" +
                       util::WideToUtf8(e.object->GetObject(u"TargetInstance")->GetString(u"Tag")));
    return tags;
}

// What the process writes to its standard output meanwhile.
class CaptureStdout {
public:
    // Swaps the buffer of std::cout, so it sees the output of all threads that write through that
    // stream, while direct writes to the file descriptor pass it by.
    CaptureStdout() : old_(std::cout.rdbuf(text_.rdbuf())) {}
    // The old buffer has to be back before text_ is destroyed, or later output would go to a dead
    // buffer.
    ~CaptureStdout() { std::cout.rdbuf(old_); }
    std::string Text() const { return text_.str(); }

private:
    // Declared before old_ because members are initialised in this order and the initialiser of
    // old_ already uses this buffer.
    std::ostringstream text_;
    std::streambuf* old_;
};

constexpr char16_t kOtherVm[] = u"Msvm_ComputerSystem.Name=\"B\"";

TEST(ConfigObserverBatches, OnlyTheWorkThatMattersSurvives) {
    // Going from Stopping to OK is the change these cases treat as useful; OK on both sides is the
    // one that is dropped.
    const props_t ok{Text(u"Status", u"OK")};
    const props_t stopping{Text(u"Status", u"Stopping")};
    struct Case {
        const char* what = "";
        // A deque, so that adding an event never moves the earlier ones, whose inner pointers
        // refer to themselves.
        std::deque<Event> events;
        std::vector<std::string> survivors;
    };
    std::deque<Case> cases;
    const auto AddUseful = [&](std::deque<Event>& events, const char16_t* tag) {
        events.emplace_back(EventType::InstanceModification, Vm(kAlpha, tag, ok), Vm(kAlpha, tag, stopping));
    };
    {
        Case& c = cases.emplace_back();
        c.what = "a creation then a useful modification: the modification only";
        // Collecting the machine for the modification covers the creation too, so one piece of
        // work is left of the two.
        c.survivors = {"InstanceModification:m"};
        c.events.emplace_back(EventType::InstanceCreation, Vm(kAlpha, u"c"));
        AddUseful(c.events, u"m");
    }
    {
        Case& c = cases.emplace_back();
        c.what = "a creation and a dropped modification: the creation";
        // The modification has OK on both sides and is dropped, and a dropped event does not count
        // as a later event of the machine. The creation therefore has to stay, or the new machine
        // would not be collected at all.
        c.survivors = {"InstanceCreation:c"};
        c.events.emplace_back(EventType::InstanceCreation, Vm(kAlpha, u"c"));
        c.events.emplace_back(EventType::InstanceModification, Vm(kAlpha, u"m", ok), Vm(kAlpha, u"m", ok));
    }
    {
        Case& c = cases.emplace_back();
        c.what = "three useful modifications: the last";
        // Each of the three would cause the same collection, so the newest one stands for them
        // all.
        c.survivors = {"InstanceModification:3"};
        for (const char16_t* tag : {u"1", u"2", u"3"}) AddUseful(c.events, tag);
    }
    {
        Case& c = cases.emplace_back();
        c.what = "only other properties changed: nothing";
        // ElementName goes from a to b and no Status is given, so survivors keeps its empty
        // default.
        c.events.emplace_back(EventType::InstanceModification, Vm(kAlpha, u"m", {Text(u"ElementName", u"b")}),
                              Vm(kAlpha, u"m", {Text(u"ElementName", u"a")}));
    }
    {
        Case& c = cases.emplace_back();
        c.what = "unknown kinds go; a creation that a later event of its machine follows goes";
        // The creation tagged b gives way to d2, which has the same path. Alpha's deletion d1
        // stays, although events of the other path come after it.
        c.survivors = {"InstanceDeletion:d1", "InstanceDeletion:d2"};
        c.events.emplace_back(EventType::Unknown, Vm(kAlpha, u"u"));
        c.events.emplace_back(EventType::InstanceDeletion, Vm(kAlpha, u"d1"));
        c.events.emplace_back(EventType::InstanceCreation, Vm(kOtherVm, u"b"));
        c.events.emplace_back(EventType::InstanceDeletion, Vm(kOtherVm, u"d2"));
    }
    for (Case& c : cases) {
        std::vector<SWmiEventData> batch;
        // The wrapped events point into c.events, which outlives the batch.
        for (Event& e : c.events) batch.push_back(e.Data());
        EXPECT_EQ(Tags(CWmiConfigObserver::OptimizeEvents(batch)), c.survivors) << c.what;
    }
}

TEST(ConfigObserverReport, GoldenLinesOfAChange) {
    ScriptedObject after;
    after.properties = {Text(u"__CLASS", u"Msvm_ComputerSystem"), Text(u"ElementName", u"New name"),
                        Text(u"EnabledState", u"2"), Text(u"Status", u"OK"), Null(u"Caption")};
    ScriptedObject before;
    before.properties = {Text(u"__CLASS", u"Msvm_ComputerSystem"), Text(u"ElementName", u"Old"),
                         Text(u"EnabledState", u"2"), Text(u"Status", u"Stopping"), Text(u"Caption", u"x")};
    // EnabledState is equal on both sides and Caption went from a value to null; neither gives a
    // line. The values are padded with blanks, so the trailing spaces are part of the expected
    // text.
    const std::vector<std::string> expected{
        " Instance: Msvm_ComputerSystem",           "  ElementName changed", "    From: Old                           ",
        "    To:   New name                      ", "  Status changed",      "    From: Stopping                      ",
        "    To:   OK                            ",
    };
    EXPECT_EQ(CWmiConfigObserver::ChangeLines(Wrap(after), Wrap(before)), expected);
}

TEST(VmListObserverReport, GoldenLinesOfAList) {
    const std::string rule(71, '=');
    // An empty list still prints its frame, the upper and the lower rule with nothing between
    // them.
    EXPECT_EQ(CWmiListVmsObserver::VmListLines({}), (std::vector<std::string>{rule, rule}));
    std::vector<CVMListInfo::SVMInfo> records(2);
    records[0].name = u"Alpha";
    records[0].biosGuid = u"{6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}";
    // This name has 25 characters and is neither cut nor padded, so the arrow follows it directly,
    // while Alpha is filled up to 20. The record has no GUID, which leaves nothing after the
    // arrow.
    records[1].name = u"A name longer than twenty";
    EXPECT_EQ(CWmiListVmsObserver::VmListLines(records),
              (std::vector<std::string>{rule, "Alpha               ->{6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}",
                                        "A name longer than twenty->", rule}));
}

TEST(VmListObserverChanges, ModifiedPropertiesNeedAValueOnBothSides) {
    using map_t = impl::wmi::property_map_t;
    // The first string of each entry tells scalar from array and the values follow it. A goes from
    // 1 to 2 and is reported with its new value, and D shrinks from x, y to x and is reported as
    // x. B is equal, C had no value before, and E and F exist on one side only, so those four are
    // left out.
    const map_t before{{u"A", {u"scalar", u"1"}},
                       {u"B", {u"scalar", u"1"}},
                       {u"C", {u"array"}},
                       {u"D", {u"array", u"x", u"y"}},
                       {u"E", {u"scalar", u"1"}}};
    const map_t after{{u"A", {u"scalar", u"2"}},
                      {u"B", {u"scalar", u"1"}},
                      {u"C", {u"array", u"x"}},
                      {u"D", {u"array", u"x"}},
                      {u"F", {u"scalar", u"new"}}};
    const std::map<std::u16string, std::u16string> expected{{u"A", u"2"}, {u"D", u"x"}};
    EXPECT_EQ(wmiproxy::GetModifiedProps(after, before), expected);
}

// A scripted instance of a class with one property changed from `from` to `to`.
struct Change {
    const char16_t* className;
    const char16_t* property;
    // Whether this change has to be reported as important and make the observer read the list
    // again.
    bool important;
};

class VmListObserverTest : public impl_test::CommandTest {
protected:
    // A context whose cached machine list is the test's VM list.
    std::shared_ptr<wmiproxy::CWmiProxyServerContext> ListContext() {
        // The reader copies the shared pointer, so a context made here keeps the list alive even
        // after the fixture is gone.
        const auto sources = std::make_shared<wmiproxy::SCommandSources>();
        sources->vmList = [list = list_] { return list->Get(); };
        return std::make_shared<wmiproxy::CWmiProxyServerContext>(sources);
    }

    const std::shared_ptr<CVMListInfo> list_ = std::make_shared<CVMListInfo>();
};

TEST_F(VmListObserverTest, WatchedPropertiesRefreshOnceOthersNever) {
    CWmiListVmsObserver observer(list_);
    // ISA also matches classes derived from the named one, and WITHIN 15 sets the interval in
    // seconds at which changes are looked for. The text is compared as a whole, so a change to the
    // set of watched classes has to be made here as well.
    EXPECT_EQ(observer.GetQuery(),
              "SELECT * FROM __InstanceOperationEvent WITHIN 15 WHERE (TargetInstance ISA 'Msvm_ComputerSystem') OR "
              "(TargetInstance ISA 'Msvm_MemorySettingData') OR (TargetInstance ISA 'Msvm_VirtualSystemSettingData')");
    // A property counts only together with its class: VirtualQuantity matters for memory and not
    // for the processor. The last row differs from a watched class in letter case alone and must
    // not match, so class names are compared exactly.
    const Change changes[] = {
        {u"Msvm_ComputerSystem", u"ElementName", true},
        {u"Msvm_ComputerSystem", u"EnabledState", true},
        {u"Msvm_ComputerSystem", u"HealthState", false},
        {u"Msvm_MemorySettingData", u"VirtualQuantity", true},
        {u"Msvm_MemorySettingData", u"Limit", false},
        {u"Msvm_MemorySettingData", u"Reservation", false},
        {u"Msvm_VirtualSystemSettingData", u"BiosGuid", true},
        {u"Msvm_VirtualSystemSettingData", u"Notes", false},
        {u"Msvm_ProcessorSettingData", u"VirtualQuantity", false},
        {u"msvm_memorysettingdata", u"VirtualQuantity", false},
    };
    const std::string rule(71, '=');
    for (const Change& c : changes) {
        // Each row changes its property from 1 to 2, so the outcome depends on the class and the
        // property and not on the values.
        Event e(EventType::InstanceModification, {Text(u"__CLASS", c.className), Text(c.property, u"2")},
                {Text(u"__CLASS", c.className), Text(c.property, u"1")});
        EXPECT_EQ(observer.ContainsImportantChanges(Wrap(e.target), Wrap(e.previous)), c.important)
            << util::WideToUtf8(c.className) << "." << util::WideToUtf8(c.property);
        CaptureStdout out;
        observer.HandleEvents({e.Data()});
        // The rule is printed around a listing, so finding it in the output stands for a refresh,
        // and its absence means that the event was ignored.
        EXPECT_EQ(out.Text().find(rule) != std::string::npos, c.important) << util::WideToUtf8(c.property);
    }
    // Null to a value is no change.
    Event fromNull(EventType::InstanceModification,
                   {Text(u"__CLASS", u"Msvm_ComputerSystem"), Text(u"ElementName", u"x")},
                   {Text(u"__CLASS", u"Msvm_ComputerSystem"), Null(u"ElementName")});
    EXPECT_FALSE(observer.ContainsImportantChanges(Wrap(fromNull.target), Wrap(fromNull.previous)));

    // One creation among unimportant modifications: one refresh, one listing.
    std::deque<Event> events;
    for (int i = 0; i < 5; ++i)
        events.emplace_back(EventType::InstanceModification,
                            props_t{Text(u"__CLASS", u"Msvm_ComputerSystem"), Text(u"HealthState", u"5")},
                            props_t{Text(u"__CLASS", u"Msvm_ComputerSystem"), Text(u"HealthState", u"6")});
    events.emplace_back(EventType::InstanceCreation, props_t{Text(u"__CLASS", u"Msvm_ComputerSystem")});
    std::vector<SWmiEventData> batch;
    for (Event& e : events) batch.push_back(e.Data());
    CaptureStdout out;
    observer.HandleEvents(batch);
    const std::string text = out.Text();
    // A listing has one rule above it and one below, so two rules mean exactly one refresh for the
    // batch of six events. Stepping on by one character is enough, because each rule is exactly as
    // long as the text searched for and a line break follows it.
    std::size_t rules = 0;
    for (std::size_t at = text.find(rule); at != std::string::npos; at = text.find(rule, at + 1)) ++rules;
    EXPECT_EQ(rules, 2u) << text;
    // The events carry no machine name or GUID, so this line can only come from a list read from
    // the host.
    EXPECT_NE(text.find("Alpha               ->{6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}"), std::string::npos) << text;
}

TEST_F(VmListObserverTest, TheListIsTheFullModeAnswer) {
    // Both commands run on the same host state and must give the same output, so any field the
    // list leaves out or fills in differently shows up here. The comparison is repeated after a
    // rename and a second Update, which proves that an entry already in the list is replaced and
    // not kept.
    list_->Update(Invoker());
    context_ = ListContext();
    EXPECT_EQ(Run(&wmiproxy::methods::CHvWmiVmMethods::HviListVmsFast),
              Run(&wmiproxy::methods::CHvWmiVmMethods::HviListVms));
    // Beta renamed and Gamma's settings gone: its BIOS GUID is empty.
    Set(u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\"",
        u"ElementName", hostsim::cim::Value::Text(u"Beta 2"));
    list_->Update(Invoker());
    EXPECT_EQ(Run(&wmiproxy::methods::CHvWmiVmMethods::HviListVmsFast),
              Run(&wmiproxy::methods::CHvWmiVmMethods::HviListVms));
    // A context made without sources has no list reader. The fast command must then throw, because
    // an empty answer would look like a host without machines.
    context_ = std::make_shared<wmiproxy::CWmiProxyServerContext>();
    EXPECT_TRUE(impl_test::Catch([&] { Run(&wmiproxy::methods::CHvWmiVmMethods::HviListVmsFast); }).thrown);
}

TEST(VmListBios, TheFirstGuidOfAnIdentifierWinsAndUnknownIdsStayEmpty) {
    std::vector<CVMListInfo::SVMInfo> records(2);
    records[0].identifier = u"A";
    // Differs from the first identifier in letter case only. Ids are matched exactly, so this
    // record finds no GUID and its field stays empty.
    records[1].identifier = u"a";
    CVMListInfo::SetBiosGuids(records, {{u"A", u"{1}"}});
    EXPECT_EQ(records[0].biosGuid, u"{1}");
    EXPECT_EQ(records[1].biosGuid, u"");
}

class ConfigObserver : public impl_test::ProxyWmiTest {
protected:
    void SetUp() override {
        ProxyWmiTest::SetUp();
        builder_ = std::make_shared<wmiproxy::CCachedConfigBuilder>();
    }
    const boost::shared_ptr<wmiproxy::CHvWmiObjectCache>& Cache() const { return builder_->Cache(); }
    // Linux lists each thread of the process as a directory entry here, and the names that begin
    // with a dot are not threads. The result is 0 when the directory cannot be opened.
    static std::size_t LiveThreads() {
        std::size_t n = 0;
        if (DIR* dir = opendir("/proc/self/task")) {
            while (dirent* entry = readdir(dir))
                if (entry->d_name[0] != '.') ++n;
            closedir(dir);
        }
        return n;
    }

    std::shared_ptr<wmiproxy::CCachedConfigBuilder> builder_;
};

TEST_F(ConfigObserver, HandlersActOnlyOnMachinesAndAnUncachedDeletionOnlyTraces) {
    CWmiConfigObserver observer(Cache());
    EXPECT_EQ(observer.GetQuery(),
              "SELECT * FROM __InstanceOperationEvent WITHIN 15 WHERE (TargetInstance ISA 'Msvm_ComputerSystem')");
    std::vector<std::string> calls;
    // Records the handler and the tag of the target, which shows both which handler ran and which
    // event it ran for.
    observer.SetHandlerProbe([&](const char* handler, const impl::wmi::managment_object_ptr& target) {
        calls.push_back(std::string(handler) + ":" + util::WideToUtf8(target->GetString(u"Tag")));
    });
    const props_t ok{Text(u"Status", u"OK")};
    const props_t stopping{Text(u"Status", u"Stopping")};
    std::deque<Event> events;
    events.emplace_back(EventType::InstanceCreation, Vm(kAlpha, u"c"));
    events.emplace_back(EventType::InstanceModification, Vm(kAlpha, u"m", ok), Vm(kAlpha, u"m", stopping));
    props_t memory{Text(u"__CLASS", u"Msvm_MemorySettingData"), Text(u"__RELPATH", u"Msvm_MemorySettingData.X"),
                   Text(u"Tag", u"mem")};
    events.emplace_back(EventType::InstanceCreation, memory);
    props_t lower = Vm(kOtherVm, u"lower");
    // Index 0 is the class entry that Vm puts first.
    lower[0] = Text(u"__CLASS", u"msvm_computersystem");
    events.emplace_back(EventType::InstanceDeletion, lower);
    std::vector<SWmiEventData> batch;
    for (Event& e : events) batch.push_back(e.Data());
    CaptureStdout out;
    observer.HandleEvents(batch);
    // Four events lead to one call. The creation gives way to the useful modification of the same
    // machine, the memory setting is not a machine, and the deletion names its class in lower
    // case, which does not match either.
    EXPECT_EQ(calls, (std::vector<std::string>{"ChangeProperty:m"}));
    EXPECT_NE(out.Text().find(" Instance: "), std::string::npos);

    // Without the probe: a deletion of a machine the cache does not hold leaves the cache as it was.
    observer.SetHandlerProbe(nullptr);
    const std::size_t before = Cache()->GetCacheMap().size();
    Event gone(EventType::InstanceDeletion, Vm(u"Msvm_ComputerSystem.Name=\"not-cached\"", u"d"));
    observer.HandleEvents({gone.Data()});
    EXPECT_EQ(Cache()->GetCacheMap().size(), before);
}

// An event handled late (the observer still busy with earlier ones) shows a
// machine the host has changed since: the machine is collected as the host
// has it when the event is handled, so the event's older view never lands
// over a newer one.
TEST_F(ConfigObserver, AnEventHandledLateCollectsTheMachineAsTheHostHasItNow) {
    CWmiConfigObserver observer(Cache());
    // The host now has 32768 while the events below still carry 3, so the value found in the cache
    // tells whether the machine was read from the host or taken from the event.
    ASSERT_EQ(Wmi().SetProperty(impl_test::kV2, kAlpha, u"EnabledState",
                                hostsim::cim::Value::Unsigned(hostsim::cim::CimType::UInt16, 32768)),
              hostsim::wbem::kOk);
    const props_t before{Text(u"Status", u"OK"), Text(u"EnabledState", u"3")};
    struct Case {
        const char* what;
        EventType type;
        props_t previous;
    };
    // Both ways into a collection are covered: a creation, which has no earlier state, and a
    // modification whose Status goes from Stopping to OK.
    const Case cases[] = {
        {"a creation", EventType::InstanceCreation, {}},
        {"the end of a job", EventType::InstanceModification, Vm(kAlpha, u"late", {Text(u"Status", u"Stopping")})},
    };
    // The cache is searched by the normalised lower-case path, so a raw path from the host has to
    // be converted first.
    const std::u16string key = wmiproxy::SHvWmiCacheHelper::NormalizeObjectPathLower(kAlpha);
    for (const Case& c : cases) {
        // Removes what the previous case stored; otherwise the second case could pass on the
        // object collected by the first.
        Cache()->RemoveAllRelated(key);
        Event late(c.type, Vm(kAlpha, u"late", before), c.previous);
        CaptureStdout out;
        observer.HandleEvents({late.Data()});
        const auto alpha = Cache()->GetObject(key);
        ASSERT_TRUE(alpha) << c.what;
        EXPECT_EQ(alpha->GetProperty(u"EnabledState")->GetWString(), u"32768") << c.what;
        EXPECT_FALSE(alpha->IsPropertyExists(u"Tag")) << c.what << ": the event's object was stored";
    }
}

TEST_F(ConfigObserver, TheCleanUpDropsMachinesTheHostNoLongerHasAndOutlivesItsFailures) {
    const auto& cache = Cache();
    cache->UpdateVmObject(Invoker()->GetObject(kAlpha), Invoker(), {});
    const std::u16string key = wmiproxy::SHvWmiCacheHelper::NormalizeObjectPathLower(kAlpha);
    ASSERT_TRUE(cache->IsObjectExists(key));
    CWmiConfigObserver::Settings settings;
    settings.cleanupPeriod = std::chrono::milliseconds(20);
    CWmiConfigObserver observer(cache, settings);
    // About five clean-up periods of 20 ms. The host still has Alpha, so none of them may remove
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(cache->IsObjectExists(key));
    // The next three clean-ups fail at their query: each is logged and tried again the next period.
    hostsim::FaultRule fault;
    fault.operation = hostsim::Operation::ExecQuery;
    fault.className = u"Msvm_ComputerSystem";
    fault.result = WBEM_E_FAILED;
    // The rule is used up after three queries. A clean-up that hits it cannot remove anything, so
    // the one that drops Alpha has to come from an updater that went on after its failures.
    fault.times = 3;
    ASSERT_EQ(Wmi().AddFault(fault), hostsim::wbem::kOk);
    ASSERT_EQ(Wmi().DeleteInstance(impl_test::kV2, kAlpha), hostsim::wbem::kOk);
    bool gone = false;
    // Waits for up to about 10 seconds and ends as soon as Alpha is gone; three failed periods
    // take only about 60 ms of that.
    for (int i = 0; i < 1000 && !gone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        gone = !cache->IsObjectExists(key);
    }
    EXPECT_TRUE(gone);
    // GetQuery throws once the updater has failed for good, as the next test shows. No exception
    // here means that the failed queries were not taken for such a failure.
    EXPECT_FALSE(impl_test::Catch([&] { observer.GetQuery(); }).thrown);
}

TEST_F(ConfigObserver, AnUpdaterThatCannotStartFailsEveryLaterCall) {
    {
        CWmiConfigObserver observer(nullptr);
        bool failed = false;
        // The constructor returns normally even without a cache, because the error arises on the
        // updater's own thread. It shows up in a later call, so the test polls for up to about 5
        // seconds.
        for (int i = 0; i < 1000 && !failed; ++i) {
            failed = impl_test::Catch([&] { observer.GetQuery(); }).thrown;
            if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(failed);
        // Repeated to prove that the stored error is kept: the first caller that receives it does
        // not use it up, and both entry points report the same message.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(impl_test::Catch([&] { observer.GetQuery(); }).message, "cache not created");
            EXPECT_EQ(impl_test::Catch([&] { observer.HandleEvents({}); }).message, "cache not created");
        }
    }
}

TEST_F(ConfigObserver, ReleasingJoinsTheDispatchUpdaterAndFillThreads) {
    // Taken before the mode exists, so the count at the end can be compared with the threads this
    // process had anyway.
    const std::size_t threads = LiveThreads();
    {
        auto cached = wmiproxy::CCachedMode::Prepare();
        wmiproxy::SCachedModeSettings settings;
        settings.listener.idlePoll = std::chrono::milliseconds(10);
        cached->Listen(settings);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!cached->Follows() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(cached->Follows());
        // Follows turns true only after the list was refreshed, so the fixture's machines must be
        // readable at once without another wait.
        EXPECT_FALSE(cached->ReadVmList().empty());
        EXPECT_GE(LiveThreads(), threads + 5);  // the supervisor, three dispatch threads and the updater at least
        // Ends the mode while the settings and the host still exist; when this returns, the
        // supervisor has been joined.
        cached.reset();
    }
    // Delivery threads of the subscriptions end with their calls; give them the moment they need.
    std::size_t now = LiveThreads();
    for (int i = 0; i < 500 && now > threads; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = LiveThreads();
    }
    // At most and not equal, because a thread counted at the start may have ended by itself in the
    // meantime.
    EXPECT_LE(now, threads);
}

// Two refreshes: the one that began first, with the older view, ends last. The newer list stays.
TEST_F(VmListObserverTest, AnOlderRefreshThatEndsLastReplacesNoNewerList) {
    constexpr char16_t kBeta[] =
        u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\"";
    // Holds back the list query after its first object, so the first refresh is caught in the
    // middle of its reading.
    hostsim::StallRule stall;
    stall.textContains = u"SELECT ElementName, Name, EnabledState";
    stall.afterObjects = 1;
    Sim().Engine().StallEnumerations(stall);
    // Read before the thread starts. The loop below sees a different count once the first refresh
    // has issued its query, and the rename has to wait for that moment or the first refresh would
    // not hold the older view.
    const std::uint32_t queries = Sim().Engine().QueryCount(impl_test::kV2, u"Msvm_ComputerSystem");
    std::thread first([&] {
        // COM is entered per thread. The connection is a temporary inside the Update call, so it
        // is released before CoUninitialize.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        list_->Update(impl::wmi::CWmiInvoker::Connect(impl_test::kV2, wmiproxy::hwp_section()));
        CoUninitialize();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Sim().Engine().QueryCount(impl_test::kV2, u"Msvm_ComputerSystem") == queries &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    Set(kBeta, u"ElementName", hostsim::cim::Value::Text(u"Beta renamed"));
    // The second refresh begins after the rename and completes while the first is still held.
    list_->Update(Invoker());
    // Released only now, so the first refresh ends last; if the last to finish won, the list would
    // go back to the old name.
    Sim().Engine().ReleaseStalls();
    first.join();
    const auto list = list_->Get();
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const auto& vm) { return vm.name == u"Beta renamed"; }));
}

TEST_F(VmListObserverTest, SixtyFourReadersBesideRefreshesOfAChangingHost) {
    list_->Update(Invoker());
    const auto context = ListContext();
    const std::size_t machines = list_->Get().size();
    // The writer only renames a machine and never adds or removes one, so every complete list has
    // three entries. Any other size seen by a reader would be a list caught half built.
    ASSERT_EQ(machines, 3u);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<long> reads{0};
    std::thread writer([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        {
            // Lives in its own block so that the connection is gone before the thread leaves COM.
            const auto wmi = impl::wmi::CWmiInvoker::Connect(impl_test::kV2, wmiproxy::hwp_section());
            for (int i = 0; i < 50; ++i) {
                Set(u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"B2C3D4E5-F6A7-4B8C-9D0E-"
                    u"1F2A3B4C5D6E\"",
                    u"ElementName", hostsim::cim::Value::Text(u"Beta " + util::Utf8ToWide(std::to_string(i))));
                list_->Update(wmi);
            }
        }
        CoUninitialize();
        // Set after the last refresh, which keeps the readers running beside all 50 of them.
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 64; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                wrap::CInvokeInputArgs in;
                wrap::CInvokeOutputArgsBuilder out;
                // The command and the direct read below use the same list, so both paths run
                // against the writer. The command's output is not examined; it must simply get
                // through without an exception.
                wmiproxy::methods::CHvWmiVmMethods::HviListVmsFast(in, out, context);
                const std::vector<CVMListInfo::SVMInfo> list = list_->Get();
                if (list.size() != machines) ++torn;
                ++reads;
            }
        });
    writer.join();
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(torn.load(), 0);
    // Without any read the check for torn lists would pass and prove nothing.
    EXPECT_GT(reads.load(), 0);
    // Index 1 is Beta and the last round has i = 49, so the final rename must be the one that is
    // kept.
    EXPECT_EQ(list_->Get()[1].name, u"Beta 49");
}

}  // namespace

namespace {

using wmiproxy::CWmiSettingsObserver;

// The id also serves as the path, so objects with different ids count as different instances.
props_t Settings(const char16_t* className, const char16_t* instanceId, const char16_t* tag = u"") {
    return {Text(u"__CLASS", className), Text(u"__RELPATH", instanceId), Text(u"InstanceID", instanceId),
            Text(u"Tag", tag)};
}

TEST(SettingsObserverBatches, EachMachineOnceInTheOrderOfItsFirstEvent) {
    constexpr char16_t kBetaId[] = u"B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E";
    // A settings object belongs to the machine whose GUID follows this prefix. Some cases append a
    // backslash and more text, and others use the bare form.
    const std::u16string alpha = std::u16string(u"Microsoft:") + kAlphaId;
    const std::u16string beta = std::u16string(u"Microsoft:") + kBetaId;
    const props_t ok{Text(u"Status", u"OK")};
    struct Case {
        const char* what = "";
        std::deque<Event> events;
        std::vector<std::u16string> machines;
    };
    std::deque<Case> cases;
    {
        Case& c = cases.emplace_back();
        c.what = "settings of two machines, one of them twice, of any operation";
        // Beta comes first because its memory event does. Its deletion at the end names the same
        // machine again and adds nothing, and Alpha enters through the creation between them.
        c.machines = {kBetaId, kAlphaId};
        c.events.emplace_back(EventType::InstanceModification,
                              Settings(u"Msvm_MemorySettingData", (beta + u"\\4764334D\\0").c_str()),
                              Settings(u"Msvm_MemorySettingData", (beta + u"\\4764334D\\0").c_str()));
        c.events.emplace_back(EventType::InstanceCreation,
                              Settings(u"Msvm_StorageAllocationSettingData", (alpha + u"\\D\\0\\0\\D").c_str()));
        c.events.emplace_back(EventType::InstanceDeletion, Settings(u"Msvm_VirtualSystemSettingData", beta.c_str()));
    }
    {
        Case& c = cases.emplace_back();
        c.what = "classes a configuration does not hold, and ids that name no machine";
        // Each of these four events fails in its own way: a class that is not among those
        // included, an id with no GUID after the prefix, a GUID without the prefix, and an event
        // of unknown type whose class and id would otherwise do.
        c.events.emplace_back(EventType::InstanceModification,
                              Settings(u"Msvm_VirtualEthernetSwitchSettingData", alpha.c_str()),
                              Settings(u"Msvm_VirtualEthernetSwitchSettingData", alpha.c_str()));
        c.events.emplace_back(EventType::InstanceCreation, Settings(u"Msvm_MemorySettingData", u"Microsoft:Host\\1"));
        c.events.emplace_back(EventType::InstanceCreation, Settings(u"Msvm_MemorySettingData", kAlphaId));
        c.events.emplace_back(EventType::Unknown, Settings(u"Msvm_MemorySettingData", alpha.c_str()));
    }
    {
        Case& c = cases.emplace_back();
        c.what = "a machine's Status from null to OK, or another property changed";
        // Alpha counts because its Status went from null to OK. Beta's Status is OK on both sides,
        // but its ElementName went from a to b, and that is enough here although the configuration
        // observer drops such an event.
        c.machines = {kAlphaId, kBetaId};
        c.events.emplace_back(EventType::InstanceModification, Vm(kAlpha, u"", ok), Vm(kAlpha, u"", {Null(u"Status")}));
        props_t renamed = Vm(kOtherVm, u"", {Text(u"ElementName", u"b"), Text(u"Status", u"OK")});
        // Index 2 is the Name entry, which Vm fills with Alpha's id; the machine is reported by
        // its Name, so both instances need Beta's.
        renamed[2] = Text(u"Name", kBetaId);
        props_t was = Vm(kOtherVm, u"", {Text(u"ElementName", u"a"), Text(u"Status", u"OK")});
        was[2] = Text(u"Name", kBetaId);
        c.events.emplace_back(EventType::InstanceModification, renamed, was);
    }
    {
        Case& c = cases.emplace_back();
        c.what = "a Status that became OK counts; machines made or gone are the configuration observer's";
        c.machines = {kAlphaId};
        c.events.emplace_back(EventType::InstanceModification, Vm(kAlpha, u"", ok),
                              Vm(kAlpha, u"", {Text(u"Status", u"Service")}));
        c.events.emplace_back(EventType::InstanceCreation, Vm(kAlpha, u""));
        c.events.emplace_back(EventType::InstanceDeletion, Vm(kAlpha, u""));
        c.events.emplace_back(EventType::InstanceModification, Vm(kAlpha, u"", ok), Vm(kAlpha, u"", ok));
    }
    {
        Case& c = cases.emplace_back();
        // Status leaves OK once for Service and once for null. Neither event names a machine, so
        // machines keeps its empty default and nothing is collected in the middle of the job.
        c.what = "a job in progress: a Status that left OK, alone";
        c.events.emplace_back(EventType::InstanceModification, Vm(kAlpha, u"", {Text(u"Status", u"Service")}),
                              Vm(kAlpha, u"", ok));
        c.events.emplace_back(EventType::InstanceModification, Vm(kAlpha, u"", {Null(u"Status")}), Vm(kAlpha, u"", ok));
    }
    {
        Case& c = cases.emplace_back();
        c.what = "a job's end: the machine's settings and its Status that became OK, once";
        // Alpha is named by its settings event and again by its Status event, yet it appears once,
        // at the place of the first. Beta follows through a settings id that has nothing after the
        // GUID.
        c.machines = {kAlphaId, kBetaId};
        c.events.emplace_back(EventType::InstanceModification,
                              Settings(u"Msvm_MemorySettingData", (alpha + u"\\4764334D").c_str()),
                              Settings(u"Msvm_MemorySettingData", (alpha + u"\\4764334D").c_str()));
        c.events.emplace_back(EventType::InstanceModification, Vm(kAlpha, u"", ok),
                              Vm(kAlpha, u"", {Text(u"Status", u"Service")}));
        c.events.emplace_back(EventType::InstanceCreation, Settings(u"Msvm_MemorySettingData", beta.c_str()));
    }
    for (Case& c : cases) {
        std::vector<SWmiEventData> batch;
        for (Event& e : c.events) batch.push_back(e.Data());
        // The filter is the builder's own list of classes, so the test follows along when the
        // configuration comes to hold another class.
        EXPECT_EQ(CWmiSettingsObserver::MachinesOf(batch, SHvWmiConfigBuilder::IncludedClasses()), c.machines)
            << c.what;
    }
}

TEST(SettingsObserverBatches, AnInstanceIdNamesItsMachineByTheGuidBeforeTheFirstBackslash) {
    // The machine is whatever stands between the prefix and the first backslash, or the end,
    // provided that it is a GUID; braces are kept as they are. "Definition" in that place gives an
    // empty result even though a GUID follows later, and a prefix in lower case is not accepted.
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D", kAlphaId},
        {u"Microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\\B637F346\\0", kAlphaId},
        {u"Microsoft:{6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D}\\0", u"{6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D}"},
        {u"Microsoft:Definition\\6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D", u""},
        {u"microsoft:6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D", u""},
        {u"Microsoft:", u""},
        {u"", u""},
    };
    for (const auto& [instanceId, machine] : cases)
        EXPECT_EQ(CWmiSettingsObserver::MachineOfInstanceId(instanceId), machine) << util::WideToUtf8(instanceId);
}

// Cached mode on a host whose events are polled every 20 ms.
class SettingsObserverTest : public ConfigObserver {
protected:
    hostsim::testing::PrivateHost::Options HostOptions() override {
        hostsim::testing::PrivateHost::Options options;
        options.eventPollMs = 20;
        return options;
    }
    std::string Live() { return wmiproxy::BuildLiveConfig(Invoker(), kAlphaId, {}); }
    std::string Cached() { return mode_->Builder()->Build(Invoker(), kAlphaId, {}); }
    // Whether the cached configuration comes to equal the live one before a generous deadline.
    bool Follows() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The deadline is checked only after a comparison, so at least one is made. The live
        // configuration is built again in each round because the host may change between them.
        for (;;) {
            std::string cached;
            // While the answers are closed Build throws and cached stays empty, which cannot equal
            // a live configuration, so the loop simply tries again.
            try {
                cached = Cached();
            } catch (const std::exception&) {
                // not available yet
            }
            if (cached == Live()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Alpha's object of the class whose key names Alpha.
    std::u16string AlphaObject(const char16_t* className) {
        // Takes the first object whose path contains Alpha's id, in the order the host returns
        // them, and passes over those of other machines. The result is an empty path when there is
        // none.
        for (auto all = Invoker()->ExecQuery(std::u16string(u"SELECT * FROM ") + className); auto o = all->Next();)
            if (o->GetString(u"__RELPATH").find(kAlphaId) != std::u16string::npos) return o->GetString(u"__RELPATH");
        return {};
    }
    void TearDown() override {
        // The mode goes first, so its supervisor and observers have ended before the base class
        // takes its part of the fixture down.
        mode_.reset();
        ConfigObserver::TearDown();
    }

    std::unique_ptr<wmiproxy::CCachedMode> mode_;
};

// A change made at once, as a job shorter than one event interval makes it:
// the machine's "Status" never leaves "OK".
TEST_F(SettingsObserverTest, AChangeThatNeverTouchesTheStatusReachesTheCachedConfiguration) {
    mode_ = wmiproxy::CCachedMode::Prepare();
    wmiproxy::SCachedModeSettings settings;
    settings.listener.idlePoll = std::chrono::milliseconds(10);
    mode_->Listen(settings);
    // The initial fill has to be complete before the first change, or a late first collection
    // could bring the change in without any event.
    ASSERT_TRUE(Follows()) << "at start";
    struct Change {
        const char16_t* className;
        const char16_t* property;
        hostsim::cim::Value value;
    };
    // One change for each kind of object: a memory setting, the machine's general settings and the
    // machine itself. They add up, since none of them is undone before the next.
    const Change changes[] = {
        {u"Msvm_MemorySettingData", u"VirtualQuantity",
         hostsim::cim::Value::Unsigned(hostsim::cim::CimType::UInt64, 3072)},
        {u"Msvm_VirtualSystemSettingData", u"ElementName", hostsim::cim::Value::Text(u"Alpha renamed")},
        {u"Msvm_ComputerSystem", u"EnabledState", hostsim::cim::Value::Unsigned(hostsim::cim::CimType::UInt16, 3)},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(util::WideToUtf8(c.className));
        const std::string before = Live();
        Set(AlphaObject(c.className), c.property, c.value);
        // Proves that the change shows in the live configuration at all. If it did not, the old
        // cached text would still be equal and the check below would pass without any update.
        ASSERT_NE(Live(), before);
        EXPECT_TRUE(Follows());
    }
    mode_.reset();
}

}  // namespace

namespace {

// Cached mode while the host's process goes away and comes back.
class CachedModeTest : public ConfigObserver {
protected:
    void SetUp() override {
        ConfigObserver::SetUp();
        settings_.listener.idlePoll = std::chrono::milliseconds(10);
        // Together with the longest retry these give waits of 20, 40 and 80 ms, short enough for a
        // test to see the whole back-off.
        settings_.listener.retryInterval = std::chrono::milliseconds(20);
        settings_.longestRetry = std::chrono::milliseconds(80);
    }
    void TearDown() override {
        // Joined before the base class's TearDown, so no supervisor is left trying to reach the
        // host while the fixture ends.
        cached_.reset();
        ConfigObserver::TearDown();
    }
    hostsim::testing::PrivateHost::Options HostOptions() override {
        hostsim::testing::PrivateHost::Options options;
        options.eventPollMs = 20;
        return options;
    }
    void StartCachedMode() {
        cached_ = wmiproxy::CCachedMode::Prepare();
        cached_->Listen(settings_);
    }
    // What the cached "HviListVms" of the mode answers: the names, or empty when it fails.
    static std::vector<std::u16string> CachedNames(const wmiproxy::CCachedMode& mode, bool& failed) {
        // Reported apart from the names, because an empty list alone could also mean a host
        // without machines.
        failed = false;
        wrap::CInvokeInputArgs in;
        wrap::CInvokeOutputArgsBuilder out;
        // The program's sources in cached mode.
        const auto sources = std::make_shared<wmiproxy::SCommandSources>();
        sources->vmList = mode.VmListReader();
        try {
            wmiproxy::methods::CHvWmiVmMethods::HviListVmsFast(
                in, out, std::make_shared<wmiproxy::CWmiProxyServerContext>(sources));
        } catch (const std::exception&) {
            failed = true;
            return {};
        }
        std::vector<std::u16string> names;
        // The number of machines is not asked for: names are read by index until one is missing.
        // With three machines VmName-0 to VmName-2 are found and VmName-3 throws, which ends the
        // loop.
        for (int i = 0;; ++i) {
            try {
                names.push_back(out.GetWString("VmName-" + std::to_string(i)));
            } catch (const std::exception&) {
                break;  // past the last machine
            }
        }
        // Sorted so that comparisons do not depend on the order in which the host lists its
        // machines.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::u16string> CachedNames(bool& failed) const { return CachedNames(*cached_, failed); }
    // Waits until the mode's cache follows the host (or no longer does).
    static bool Until(const wmiproxy::CCachedMode& mode, bool follows) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls every 2 ms for up to 60 seconds. A state that lasts for less than one pause can be
        // missed, so this suits only states that persist.
        while (mode.Follows() != follows) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    bool Until(bool follows) const { return Until(*cached_, follows); }
    // The lines with the text that were logged after the test's mark line
    // (the capture may still hold lines of earlier tests).
    static std::size_t LogLines(logging::scoped_log_capture_t& log, const std::string& text) {
        // Works on a copy of the lines and walks it from the newest backwards, stopping at the
        // mark. Without the mark in the log it would count all lines held.
        const std::vector<std::string> lines = log.receiver().lines();
        std::size_t n = 0;
        for (auto line = lines.rbegin(); line != lines.rend() && line->find(kMark) == std::string::npos; ++line)
            n += line->find(text) != std::string::npos;
        return n;
    }
    static constexpr char kMark[] = "CachedModeTest: the test begins";

    wmiproxy::SCachedModeSettings settings_;
    std::unique_ptr<wmiproxy::CCachedMode> cached_;
};

TEST_F(CachedModeTest, AHostRestartClosesTheAnswersUntilTheCacheFollowsTheNewHost) {
    StartCachedMode();
    ASSERT_TRUE(Until(true));
    Set(kAlpha, u"ElementName", hostsim::cim::Value::Text(u"Alpha renamed"));
    bool failed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The rename arrives through an event and a refresh, so it takes a moment. A failed answer
    // gives no names, which is unequal as well and keeps the loop going.
    while (CachedNames(failed) != std::vector<std::u16string>{u"Alpha renamed", u"Beta", u"Gamma"} &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(failed);

    StopHost();
    ASSERT_TRUE(Until(false)) << "the ended subscriptions close the answers";
    // The names are of no interest here; the call is made for its failed flag, since a closed list
    // must give an error and not its last known content.
    CachedNames(failed);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(impl_test::Catch([&] { cached_->Builder()->Build(Invoker(), kAlphaId, {}); }).thrown);

    // The new host has the fixture's names again: no answer may show the old one.
    StartHost();
    const std::vector<std::u16string> fresh{u"Alpha", u"Beta", u"Gamma"};
    std::vector<std::u16string> names;
    do {
        names = CachedNames(failed);
        if (!failed) {
            // Checked on each answer that succeeds, not just on the last one. A list served from
            // before the restart would still say "Alpha renamed" and fail here.
            ASSERT_EQ(names, fresh) << "a stale answer served as current";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (failed && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(60));
    EXPECT_EQ(names, fresh);
    // Connected after the restart, so both configurations compared below are read from the new
    // host.
    const auto wmi = impl::wmi::CWmiInvoker::Connect(impl_test::kV2, wmiproxy::hwp_section());
    EXPECT_EQ(cached_->Builder()->Build(wmi, kAlphaId, {}), wmiproxy::BuildLiveConfig(wmi, kAlphaId, {}));
}

TEST_F(CachedModeTest, StartedBeforeTheHostItFollowsOnceTheHostIsUpAndLogsEachBackOffStepOnce) {
    logging::scoped_log_capture_t log;
    // Written before the host is stopped, so that every line of this test's back-off comes after
    // it and gets counted.
    wmiproxy::hwp_section().info(kMark);
    // Stopped before the mode is started, so its first attempt already fails and the waits begin
    // at their smallest value.
    StopHost();
    StartCachedMode();
    // 20, 40, 80 ms and then 80 ms again: three lines, however many attempts follow.
    const std::string failure = "[WmiCache] The cache cannot follow the host; it is tried again in ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (LogLines(log, failure) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Room for several more attempts at 80 ms each. They fail as well but must stay silent,
    // because the wait no longer grows.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(LogLines(log, failure), 3u);
    // Each step is matched with its number, so three lines that all named the same wait would not
    // pass.
    for (const char* wait : {"20 ms.", "40 ms.", "80 ms."}) EXPECT_EQ(LogLines(log, failure + wait), 1u) << wait;
    EXPECT_FALSE(cached_->Follows());

    StartHost();
    ASSERT_TRUE(Until(true));
    bool failed = false;
    EXPECT_EQ(CachedNames(failed), (std::vector<std::u16string>{u"Alpha", u"Beta", u"Gamma"}));
    // This line is written only when a start succeeds after a failure, so it appears once for the
    // whole outage.
    EXPECT_EQ(LogLines(log, "[WmiCache] The cache follows the host again."), 1u);
}

}  // namespace

namespace {

// Two cached modes in one process keep apart: one made, started or ended
// closes no other's answers, and each answers from its own list and cache.
TEST_F(CachedModeTest, TwoModesInOneProcessFollowEachByItself) {
    StartCachedMode();
    ASSERT_TRUE(Until(true));
    // Prepare closes the answers of the mode it makes. The check that follows shows that this
    // touches only the second mode's state and not the one already running.
    auto second = wmiproxy::CCachedMode::Prepare();
    EXPECT_TRUE(cached_->Follows()) << "a second mode's start closed the first one's answers";
    bool failed = false;
    EXPECT_EQ(CachedNames(failed), (std::vector<std::u16string>{u"Alpha", u"Beta", u"Gamma"}));
    EXPECT_FALSE(failed);
    // The second mode has no subscriptions yet, so it must refuse although the same process holds
    // a filled list.
    CachedNames(*second, failed);
    EXPECT_TRUE(failed) << "a mode not started answered from another's list";
    EXPECT_EQ(impl_test::Catch([&] { second->Builder()->Build(Invoker(), kAlphaId, {}); }).message,
              "The cached configuration is not available.");
    ASSERT_NE(second->Builder()->Cache(), cached_->Builder()->Cache());

    second->Listen(settings_);
    ASSERT_TRUE(Until(*second, true));
    const auto wmi = impl::wmi::CWmiInvoker::Connect(impl_test::kV2, wmiproxy::hwp_section());
    // Built once from the host and used again after the first mode has ended; nothing changes on
    // the host in between, so both comparisons hold.
    const std::string live = wmiproxy::BuildLiveConfig(wmi, kAlphaId, {});
    EXPECT_EQ(second->Builder()->Build(wmi, kAlphaId, {}), live);
    // Taken while the second mode still follows, to be called after that mode is destroyed. It
    // shares ownership of the state, which therefore outlives the mode.
    const auto reader = second->VmListReader();

    // The first ends: the second still follows the host and answers.
    cached_.reset();
    // Checked right after the first mode was joined and closed, when a flag shared between the two
    // would already read false.
    EXPECT_TRUE(second->Follows()) << "the first mode's end closed the second one's answers";
    EXPECT_EQ(CachedNames(*second, failed), (std::vector<std::u16string>{u"Alpha", u"Beta", u"Gamma"}));
    EXPECT_FALSE(failed);
    EXPECT_EQ(second->Builder()->Build(wmi, kAlphaId, {}), live);
    second.reset();
    // The destructor closed the state that the reader keeps alive, so the call gives the ordinary
    // error and not the last list.
    EXPECT_EQ(impl_test::Catch([&] { reader(); }).message, "The VM list is not available.")
        << "a reader that outlives its mode";
}

}  // namespace
