// Event subscriptions of the simulated host, polled by hand: the host's own
// interval is an hour, so only PollEvents compares.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <chrono>

#include "HostSim/cim/cimxml.h"
#include "HostSim/host/sample_host_test.h"

namespace hostsim {
namespace {

// The key path of Alpha, the machine these tests mostly change. MakeAlphaAgain and PutMachine also
// use it as the template for the instances they store, so its fixture instance must stay in place.
constexpr char16_t kAlpha[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";
constexpr char16_t kBeta[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\"";
// A switch is a CIM_ComputerSystem but no Msvm_ComputerSystem. One row below uses this to show
// that ISA takes subclasses, another to show that kMachines leaves the switch out.
constexpr char16_t kSwitch[] =
    u"Msvm_VirtualEthernetSwitch.CreationClassName=\"Msvm_VirtualEthernetSwitch\",Name=\"E4C1B2A3-5D6E-4F70-8192-"
    u"A3B4C5D6E7F8\"";
// The event class covers creation, modification and deletion alike. WITHIN has to be there for
// Subscribe to take the query, but its 15 seconds don't count here because the fixture sets
// eventPollMs.
constexpr char16_t kMachines[] =
    u"SELECT * FROM __InstanceOperationEvent WITHIN 15 WHERE (TargetInstance ISA 'Msvm_ComputerSystem')";

// Tests follow one pattern: Subscribe takes the baseline, the test changes the host, PollEvents
// compares, and Due collects what was queued. A change made before Subscribe is part of the
// baseline and gives no event.
class EventsTest : public SampleHostTest {
protected:
    // Replaces host_ with a new host loaded from the fixture directory. The table tests call it
    // again for each row, so a row never sees what an earlier one changed.
    void SetUp() override {
        HostOptions options;
        options.clock = &clock_;
        // A value other than zero takes the place of the query's WITHIN. At 3,600,000 ms no poll
        // falls due during a test, so a comparison happens just where the test asks for it.
        options.eventPollMs = 3600 * 1000;
        host_ = std::make_unique<Host>(options);
        std::string error;
        ASSERT_TRUE(host_->LoadFixtureDir(SampleHostFixtureDir(), error)) << error;
    }

    // Returns null when the host refuses the query. EXPECT_EQ is used because the ASSERT macros
    // can't leave a function that returns a value, so callers that go on to dereference rely on
    // success.
    std::shared_ptr<Subscription> Subscribe(std::u16string_view query) {
        std::shared_ptr<Subscription> s;
        EXPECT_EQ(host_->Subscribe(kV2, query, s), wbem::kOk) << Narrow(query);
        return s;
    }

    // What is due without waiting, as "<event class> <TargetInstance.ElementName> [<PreviousInstance.ElementName>]".
    std::vector<std::string> Due(Subscription& s, const char16_t* property = u"ElementName") {
        std::vector<std::string> seen;
        std::vector<ObjectPtr> batch;
        // With a slice of 0 the host answers at once, with kFalse when nothing is pending. Each
        // kOk replaces the batch with up to 1000 events, so the loop drains the queue. An ended
        // subscription stops it too.
        while (host_->NextEvents(s, 0, 1000, batch) == wbem::kOk)
            for (const auto& e : batch) seen.push_back(Describe(e, property));
        return seen;
    }

    // Puts an event into one comparable line, such as "__InstanceModificationEvent Alpha 2 <-
    // Alpha". Creations and deletions have no previous instance to show and end after the target's
    // value.
    std::string Describe(const ObjectPtr& event, const char16_t* property) {
        std::string text = Narrow(event->ClassName());
        Value target, previous;
        EXPECT_EQ(event->Get(u"TargetInstance", target), wbem::kOk);
        text += " " + Narrow(Text(target.AsObject(), property));
        // Both a failed Get and a null value count as "no previous instance", so the arrow appears
        // just for modifications.
        if (event->Get(u"PreviousInstance", previous) == wbem::kOk && !previous.IsNull())
            text += " <- " + Narrow(Text(previous.AsObject(), property));
        return text;
    }

    // Alpha deleted and made again under its key with the given name.
    void MakeAlphaAgain(const char16_t* elementName) {
        ObjectPtr alpha;
        // The instance is read before the deletion, since its other properties are needed to store
        // the same machine again.
        ASSERT_EQ(host_->GetObject(kV2, kAlpha, alpha), wbem::kOk);
        ASSERT_EQ(host_->DeleteInstance(kV2, kAlpha), wbem::kOk);
        auto again = alpha->Clone();
        ASSERT_EQ(again->Put(u"ElementName", Value::Text(elementName)), wbem::kOk);
        // CreateOnly makes the step fail if the deletion left the old instance behind, so the row
        // can't pass by way of a plain update.
        ASSERT_EQ(host_->PutInstance(kV2, *again, cim::PutMode::CreateOnly, nullptr), wbem::kOk);
    }
    // Stores a further machine as a copy of Alpha. Name is part of the key, so a new name gives a
    // new instance; apart from Name and ElementName its values are Alpha's.
    void PutMachine(const char16_t* name, const char16_t* elementName) {
        ObjectPtr alpha;
        ASSERT_EQ(host_->GetObject(kV2, kAlpha, alpha), wbem::kOk);
        auto copy = alpha->Clone();
        ASSERT_EQ(copy->Put(u"Name", Value::Text(name)), wbem::kOk);
        ASSERT_EQ(copy->Put(u"ElementName", Value::Text(elementName)), wbem::kOk);
        ASSERT_EQ(host_->PutInstance(kV2, *copy, cim::PutMode::CreateOnly, nullptr), wbem::kOk);
    }
};

// One row of the table: the query to subscribe with, the change to make, and the complete list of
// events expected in order. An empty list means that the poll must stay silent.
struct ChangeCase {
    const char* name;
    std::u16string query;
    // Gets the row's host as an argument. Lambdas that use the fixture's helpers capture this
    // instead, and reach the same host because host_ is read when they run, not when the table is
    // built.
    std::function<void(Host&)> change;
    std::vector<std::string> events;
    const char16_t* property = u"ElementName";
};

// Each row runs on a fresh host: subscribe, change, check that nothing is out yet, poll, compare,
// then poll again to see that nothing is repeated.
TEST_F(EventsTest, EachRoadOfChangeIsSeenAtThePoll) {
    const std::vector<ChangeCase> cases = {
        {"a new machine", kMachines, [this](Host&) { PutMachine(u"D1", u"Delta"); }, {"__InstanceCreationEvent Delta"}},
        {"a modification carries the values of the last poll",
         kMachines,
         [](Host& h) {
             // Two writes between polls give one event. The poll compares the baseline with the
             // present state, so the previous value is "Alpha" and "Alpha 1" never shows.
             h.SetProperty(kV2, kAlpha, u"ElementName", Value::Text(u"Alpha 1"));
             h.SetProperty(kV2, kAlpha, u"ElementName", Value::Text(u"Alpha 2"));
         },
         {"__InstanceModificationEvent Alpha 2 <- Alpha"}},
        {"a deletion", kMachines, [](Host& h) { h.DeleteInstance(kV2, kBeta); }, {"__InstanceDeletionEvent Beta"}},
        {"a machine deleted and made again within the interval is modified",
         kMachines,
         [this](Host&) { MakeAlphaAgain(u"Again"); },
         {"__InstanceModificationEvent Again <- Alpha"}},
        {"a machine deleted and made again as it was is not seen",
         kMachines,
         [this](Host&) { MakeAlphaAgain(u"Alpha"); },
         {}},
        {"changes of one interval in creation order, deletions last",
         kMachines,
         [this](Host& h) {
             // The order of these steps differs from the expected one on purpose. Beta is deleted
             // first but told last, and Alpha, changed after Delta was made, comes before it
             // because Alpha is the older instance.
             h.DeleteInstance(kV2, kBeta);
             PutMachine(u"D1", u"Delta");
             h.SetProperty(kV2, kAlpha, u"ElementName", Value::Text(u"Alpha 2"));
             PutMachine(u"E1", u"Epsilon");
         },
         {"__InstanceModificationEvent Alpha 2 <- Alpha", "__InstanceCreationEvent Delta",
          "__InstanceCreationEvent Epsilon", "__InstanceDeletionEvent Beta"}},
        {"a change undone within the interval is not seen",
         kMachines,
         [](Host& h) {
             // The baseline and the state at the poll are equal again, so there is no difference
             // to tell.
             h.SetProperty(kV2, kAlpha, u"ElementName", Value::Text(u"Other"));
             h.SetProperty(kV2, kAlpha, u"ElementName", Value::Text(u"Alpha"));
         },
         {}},
        {"ISA takes subclasses",
         u"SELECT * FROM __InstanceOperationEvent WITHIN 5 WHERE TargetInstance ISA 'CIM_ComputerSystem'",
         [](Host& h) { h.SetProperty(kV2, kSwitch, u"ElementName", Value::Text(u"Internal")); },
         {"__InstanceModificationEvent Internal <- External Switch"}},
        {"other classes are not seen",
         kMachines,
         [](Host& h) { h.SetProperty(kV2, kSwitch, u"ElementName", Value::Text(u"Internal")); },
         {}},
        {"a subclass of the event class selects its kind",
         u"SELECT * FROM __InstanceCreationEvent WITHIN 5 WHERE TargetInstance ISA 'Msvm_ComputerSystem'",
         [this](Host& h) {
             // One change of each kind, of which the query for __InstanceCreationEvent may let
             // through just the creation.
             h.SetProperty(kV2, kAlpha, u"ElementName", Value::Text(u"Renamed"));
             h.DeleteInstance(kV2, kBeta);
             PutMachine(u"E1", u"Epsilon");
         },
         {"__InstanceCreationEvent Epsilon"}},
        {"a condition on the instance",
         u"SELECT * FROM __InstanceModificationEvent WITHIN 5 WHERE TargetInstance ISA 'Msvm_ComputerSystem' AND "
         u"TargetInstance.ElementName LIKE 'B%'",
         [](Host& h) {
             // Caption is changed so that ElementName, which the condition tests, stays as it was.
             // Both machines are modified, but only "Beta" fits 'B%', and its name is the same on
             // both sides of the arrow.
             h.SetProperty(kV2, kAlpha, u"Caption", Value::Text(u"x"));
             h.SetProperty(kV2, kBeta, u"Caption", Value::Text(u"y"));
         },
         {"__InstanceModificationEvent Beta <- Beta"}},
        {"a provider's job: the state changes and the machine is busy until its end",
         kMachines,
         [this](Host&) {
             ObjectPtr out;
             // A failed ASSERT leaves this lambda but not the test, so the loop carries on and the
             // row's event comparison fails as well.
             ASSERT_EQ(Call(kBeta, u"RequestStateChange",
                            {{u"RequestedState", Value::Unsigned(cim::CimType::UInt16, 2)}}, out),
                       wbem::kOk);
         },
         {"__InstanceModificationEvent 2 <- 3"},
         u"EnabledState"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // gtest has already called SetUp once for the test. Calling it again gives this row its
        // own host, with the fixture's names and states back in place.
        SetUp();
        auto s = Subscribe(c.query);
        ASSERT_TRUE(s);
        c.change(*host_);
        EXPECT_TRUE(Due(*s, c.property).empty()) << "nothing goes out before the poll";
        host_->PollEvents();
        EXPECT_EQ(Due(*s, c.property), c.events);
        // The first poll must have moved the baseline on to the new state. If it had kept the old
        // one, this second poll would find the same difference again.
        host_->PollEvents();
        EXPECT_TRUE(Due(*s, c.property).empty()) << "a change is told once";
    }
}

TEST_F(EventsTest, AJobHoldsTheMachineStatusAwayFromOkUntilItEnds) {
    // A job on the machine, on its current settings or on one of its resources
    // shows the machine busy until it ends; one on a checkpoint's settings
    // leaves the machine alone.
    const auto settingsText = [this](std::u16string_view wql, const char16_t* property, Value value) {
        // Reads the one setting the WQL selects, changes a property on a copy and returns it as
        // CIM-XML, the form in which the management service takes settings. The stored instance is
        // not touched here.
        auto found = Query(kV2, wql);
        EXPECT_EQ(found.size(), 1u);
        // An empty text keeps found[0] from being read when the query gave nothing; the EXPECT
        // above has already failed the test by then.
        if (found.empty()) return std::u16string();
        auto changed = found[0]->Clone();
        EXPECT_EQ(changed->Put(property, value), wbem::kOk);
        return cim::ToCimXml(*changed, {});
    };
    constexpr char16_t kService[] =
        u"Msvm_VirtualSystemManagementService.CreationClassName=\"Msvm_VirtualSystemManagementService\","
        u"Name=\"vmms\",SystemCreationClassName=\"Msvm_ComputerSystem\",SystemName=\"HV-HOST01\"";
    // The call returns the status of the method call itself; the method's own ReturnValue is in
    // the out object and is checked in the loop. busy tells whether the machine's Status is
    // expected to move.
    struct Case {
        const char* name;
        std::function<HRESULT(ObjectPtr&)> call;
        bool busy;
    } cases[] = {
        {"the machine's state",
         [&](ObjectPtr& out) {
             return Call(kBeta, u"RequestStateChange", {{u"RequestedState", Value::Unsigned(cim::CimType::UInt16, 2)}},
                         out);
         },
         true},
        {"the machine's settings",
         [&](ObjectPtr& out) {
             return Call(kService, u"ModifySystemSettings",
                         {{u"SystemSettings",
                           Value::Text(settingsText(u"SELECT * FROM Msvm_VirtualSystemSettingData WHERE ElementName = "
                                                    u"'Beta' AND VirtualSystemType = "
                                                    u"'Microsoft:Hyper-V:System:Realized'",
                                                    u"Notes", Value::Array(cim::CimType::String, {u"n"})))}},
                         out);
         },
         true},
        {"one of its resources",
         [&](ObjectPtr& out) {
             // The resource is found by an InstanceID that begins with Beta's GUID, which ties the
             // memory setting to the machine whose Status is watched.
             return Call(
                 kService, u"ModifyResourceSettings",
                 {{u"ResourceSettings",
                   Value::Array(cim::CimType::String,
                                {settingsText(u"SELECT * FROM Msvm_MemorySettingData WHERE InstanceID LIKE "
                                              u"'Microsoft:B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E%'",
                                              u"VirtualQuantity", Value::Unsigned(cim::CimType::UInt64, 4096))})}},
                 out);
         },
         true},
        {"a checkpoint's settings",
         [&](ObjectPtr& out) {
             return Call(kService, u"ModifySystemSettings",
                         {{u"SystemSettings",
                           Value::Text(settingsText(u"SELECT * FROM Msvm_VirtualSystemSettingData WHERE "
                                                    u"VirtualSystemType = 'Microsoft:Hyper-V:Snapshot:Realized'",
                                                    u"ElementName", Value::Text(u"renamed checkpoint")))}},
                         out);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        JobScriptRule rule;
        // clock_ is not advanced in this test, so the running stage is not ended by time; the
        // reads of the job further down move it on.
        rule.script.steps = {{job_state::kRunning, 50, 2, 0}};
        host_->SetJobScript(rule);
        auto s = Subscribe(kMachines);
        ObjectPtr out;
        ASSERT_EQ(c.call(out), wbem::kOk);
        // 4096 is the answer of a method that has started a job, and the Job reference read below
        // depends on it.
        ASSERT_EQ(Text(out, u"ReturnValue"), u"4096");
        host_->PollEvents();
        EXPECT_EQ(Due(*s, u"Status"), c.busy ? std::vector<std::string>{"__InstanceModificationEvent Service <- <null>"}
                                             : std::vector<std::string>{});
        std::u16string job = Text(out, u"Job");
        // The condition does the work: every pass reads the job, and reading moves it on. Ten
        // reads are the limit, so a job that never ends fails the next check instead of hanging
        // the test.
        for (int read = 0; read < 10 && Prop(job.c_str(), u"JobState") != u"7"; ++read) {
        }
        EXPECT_EQ(Prop(job.c_str(), u"JobState"), u"7");
        host_->PollEvents();
        // The arrow starts from "Service", so the poll during the job must have become the new
        // baseline. For the checkpoint both polls stay silent.
        EXPECT_EQ(Due(*s, u"Status"), c.busy ? std::vector<std::string>{"__InstanceModificationEvent OK <- Service"}
                                             : std::vector<std::string>{});
    }
}

TEST_F(EventsTest, APollFallsDueWhileItsConsumerIsBusyElsewhere) {
    // WMI polls on its own clock. A consumer that reads no events while a job
    // runs still gets the busy state it missed, when that state lasted longer
    // than the polling interval: the host is polled before its jobs move on.
    HostOptions options;
    options.clock = &clock_;
    // Two clocks are at work. Polls fall due after 20 ms of real time, while the job's stage runs
    // on clock_, which moves only by Advance; hence the sleeps and the Advance below.
    options.eventPollMs = 20;
    host_ = std::make_unique<Host>(options);
    std::string error;
    ASSERT_TRUE(host_->LoadFixtureDir(SampleHostFixtureDir(), error)) << error;
    JobScriptRule rule;
    rule.script.steps = {{job_state::kRunning, 50, 0, 100}};
    host_->SetJobScript(rule);
    auto s = Subscribe(kMachines);
    ObjectPtr out;
    ASSERT_EQ(Call(kBeta, u"RequestStateChange", {{u"RequestedState", Value::Unsigned(cim::CimType::UInt16, 2)}}, out),
              wbem::kOk);
    // 40 ms is past the 20 ms interval, but nobody is reading events, so the poll waits for the
    // next call into the host.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // a poll falls due
    // 150 ms against a stage of 100. Now the poll and the end of the stage are both due, and the
    // next call has to take them in that order.
    clock_.Advance(std::chrono::milliseconds(150));              // and the job's stage has run its time
    EXPECT_EQ(Prop(kBeta, u"EnabledState"), u"2") << "the job ended at this call";
    // The state after the job needs a poll of its own. This sleep makes it due, and the first
    // NextEvents inside Due runs it.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(Due(*s, u"Status"), (std::vector<std::string>{"__InstanceModificationEvent Service <- <null>",
                                                            "__InstanceModificationEvent OK <- Service"}));
}

// Each subscription has its own query, baseline and queue. Both changes happen before one common
// poll, and each must land in just one of the two queues.
TEST_F(EventsTest, TwoSubscriptionsEachGetOnlyTheirs) {
    auto machines = Subscribe(kMachines);
    auto switches = Subscribe(
        u"SELECT * FROM __InstanceOperationEvent WITHIN 5 WHERE TargetInstance ISA 'Msvm_VirtualEthernetSwitch'");
    host_->SetProperty(kV2, kSwitch, u"ElementName", Value::Text(u"S2"));
    host_->SetProperty(kV2, kAlpha, u"ElementName", Value::Text(u"A2"));
    host_->PollEvents();
    EXPECT_EQ(Due(*machines), std::vector<std::string>{"__InstanceModificationEvent A2 <- Alpha"});
    EXPECT_EQ(Due(*switches), std::vector<std::string>{"__InstanceModificationEvent S2 <- External Switch"});
    EXPECT_EQ(host_->SubscriptionCount(), 2u);
    host_->Unsubscribe(*machines);
    EXPECT_EQ(host_->SubscriptionCount(), 1u);
}

TEST_F(EventsTest, ARejectedQueryFailsTheSubscription) {
    // The rule looks at the query's text, so it refuses the first row and lets the others go on to
    // the checks they are meant for.
    FaultRule refuse;
    refuse.operation = Operation::ExecNotificationQuery;
    refuse.textContains = u"Msvm_MemorySettingData";
    refuse.result = wbem::kAccessDenied;
    host_->AddFault(refuse);
    const struct {
        const char16_t* ns;
        std::u16string query;
        HRESULT hr;
    } cases[] = {
        {kV2, u"SELECT * FROM __InstanceOperationEvent WITHIN 5 WHERE TargetInstance ISA 'Msvm_MemorySettingData'",
         wbem::kAccessDenied},
        {kV2, u"SELECT * FROM __InstanceOperationEvent WITHIN WHERE", wbem::kInvalidQuery},
        {kV2, u"SELECT * FROM __InstanceOperationEvent WHERE TargetInstance ISA 'Msvm_ComputerSystem'",
         wbem::kInvalidQuery},
        {kV2, u"SELECT * FROM Msvm_ComputerSystem WITHIN 5", wbem::kInvalidClass},
        {kV2, u"SELECT * FROM __InstanceOperationEvent WITHIN 5 WHERE NoSuchProperty = 1", wbem::kInvalidQuery},
        {u"root\\nowhere", kMachines, wbem::kInvalidNamespace},
    };
    // The rows fail at different stages: the fault rule, the parser, the missing WITHIN, the event
    // class, the condition and the namespace. A refusal at any of them must leave s null.
    for (const auto& c : cases) {
        std::shared_ptr<Subscription> s;
        EXPECT_EQ(host_->Subscribe(c.ns, c.query, s), c.hr) << Narrow(c.query);
        EXPECT_FALSE(s);
    }
    EXPECT_EQ(host_->SubscriptionCount(), 0u);
}

TEST_F(EventsTest, ARestartOfTheEventServiceEndsEverySubscription) {
    auto a = Subscribe(kMachines);
    auto b = Subscribe(kMachines);
    host_->RestartEventService();
    std::vector<ObjectPtr> batch;
    // The test still holds both subscriptions although the host has dropped them, and each must
    // report its end rather than look like one with no events.
    EXPECT_EQ(host_->NextEvents(*a, 0, 10, batch), wbem::kShuttingDown);
    EXPECT_EQ(host_->NextEvents(*b, 0, 10, batch), wbem::kShuttingDown);
    EXPECT_EQ(host_->SubscriptionCount(), 0u);
    auto again = Subscribe(kMachines);
    host_->SetProperty(kV2, kAlpha, u"ElementName", Value::Text(u"Back"));
    host_->PollEvents();
    EXPECT_EQ(Due(*again), std::vector<std::string>{"__InstanceModificationEvent Back <- Alpha"});
}

TEST_F(EventsTest, ABurstIsOneEventPerStepInOrderAndInBoundedBatches) {
    auto s = Subscribe(kMachines);
    ASSERT_EQ(host_->BurstModifications(kV2, kAlpha, u"OnTimeInMilliseconds", 10000), wbem::kOk);
    std::vector<ObjectPtr> batch;
    // The sample value is 5400000, so the first step gives 5400001 with 5400000 as its previous
    // value. Each event must continue where the one before it ended.
    std::uint64_t expected = 5400001;
    std::size_t batches = 0;
    while (host_->NextEvents(*s, 0, 256, batch) == wbem::kOk) {
        ++batches;
        EXPECT_LE(batch.size(), 256u);
        for (const auto& e : batch) {
            Value target, previous;
            ASSERT_EQ(e->Get(u"TargetInstance", target), wbem::kOk);
            ASSERT_EQ(e->Get(u"PreviousInstance", previous), wbem::kOk);
            // ASSERT rather than EXPECT: one lost or misplaced event would otherwise give a
            // failure for each of the thousands after it.
            ASSERT_EQ(Narrow(Text(target.AsObject(), u"OnTimeInMilliseconds")), std::to_string(expected));
            ASSERT_EQ(Narrow(Text(previous.AsObject(), u"OnTimeInMilliseconds")), std::to_string(expected - 1));
            ++expected;
        }
    }
    EXPECT_EQ(expected, 5410001u);
    // 10000 events in batches of 256 make 39 full ones, or 9984 events, and a last one of 16.
    EXPECT_EQ(batches, 40u);
    // The burst's changes were told: the next poll has nothing more.
    host_->PollEvents();
    EXPECT_TRUE(Due(*s).empty());
    // A burst counts upwards, so a text property is refused.
    EXPECT_EQ(host_->BurstModifications(kV2, kAlpha, u"ElementName", 1), wbem::kTypeMismatch);
}

TEST_F(EventsTest, DelayedDeliveriesWaitTheirTime) {
    auto s = Subscribe(kMachines);
    // The 300 ms run from the first NextEvents that finds the event, not from the poll.
    host_->DelayEvents(300);
    host_->SetProperty(kV2, kAlpha, u"ElementName", Value::Text(u"Later"));
    host_->PollEvents();
    std::vector<ObjectPtr> batch;
    EXPECT_EQ(host_->NextEvents(*s, 20, 10, batch), wbem::kFalse);
    // The slice of 5000 ms is an upper limit. The call returns as soon as the rest of the delay is
    // over, which keeps the test short.
    EXPECT_EQ(host_->NextEvents(*s, 5000, 10, batch), wbem::kOk);
    EXPECT_EQ(batch.size(), 1u);
}

}  // namespace
}  // namespace hostsim
