// The event sink and its queue, with recording WMI objects in place of the
// ones WMI delivers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/win/wmi/wmi_test_util.h"
#include "KorvoHvWmiProxy/WmiConfig/HvWmiCache/wmi_event_sink.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"
#include "tests/support/test_support.h"

namespace {

using wmiproxy::CWmiEventSink;
using wmiproxy::EventType;
using wmiproxy::SWmiEventData;
using queue_t = synch::CSyncQueue<SWmiEventData>;

// A delivered event object of the class; it counts the references taken on it.
std::unique_ptr<wmi_test::ScriptedObject> Event(const char16_t* eventClass) {
    auto object = std::make_unique<wmi_test::ScriptedObject>();
    object->properties = {{u"__CLASS", CIM_STRING, ATL::CComVariant(eventClass)}};
    return object;
}

// The sink's lines of the log.
std::vector<std::string> EventLines(logging::scoped_log_capture_t& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log.receiver().lines())
        if (line.find("[WMIEvent]") != std::string::npos) lines.push_back(line.substr(line.find("[WMIEvent]")));
    return lines;
}

// A sink as a subscription holds it: one reference, its share of the queue.
class WmiEventSink : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = new CWmiEventSink(queue_);
        ASSERT_EQ(sink_->AddRef(), 1u);
    }
    void TearDown() override {
        if (sink_) sink_->Release();
    }

    boost::shared_ptr<queue_t> queue_ = boost::make_shared<queue_t>();
    CWmiEventSink* sink_ = nullptr;
};

TEST(EventType, TheExactClassNamesTheKind) {
    struct Case {
        const char16_t* eventClass;
        EventType type;
        const char* text;
    };
    const Case cases[] = {
        {u"__InstanceCreationEvent", EventType::InstanceCreation, "InstanceCreation"},
        {u"__InstanceDeletionEvent", EventType::InstanceDeletion, "InstanceDeletion"},
        {u"__InstanceModificationEvent", EventType::InstanceModification, "InstanceModification"},
        {u"__instancecreationevent", EventType::Unknown, "UNKNOWN"},
        {u"__InstanceOperationEvent", EventType::Unknown, "UNKNOWN"},
        {u"", EventType::Unknown, "UNKNOWN"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wmiproxy::GetEventType(c.eventClass), c.type) << c.text;
        EXPECT_EQ(wmiproxy::EventTypeToStr(wmiproxy::GetEventType(c.eventClass)), c.text);
    }
    EXPECT_EQ(wmiproxy::EventTypeToStr(static_cast<EventType>(7)), "UNKNOWN");
}

TEST_F(WmiEventSink, BatchesAreQueuedInArrayOrderAfterEarlierOnes) {
    logging::scoped_log_capture_t log;
    EXPECT_EQ(sink_->Indicate(0, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(queue_->Size(), 0u);
    EXPECT_TRUE(EventLines(log).empty());

    const auto earlier = Event(u"__InstanceDeletionEvent");
    IWbemClassObject* first[] = {earlier.get()};
    EXPECT_EQ(sink_->Indicate(1, first), WBEM_S_NO_ERROR);
    const auto created = Event(u"__InstanceCreationEvent");
    const auto lower = Event(u"__instancecreationevent");
    const auto modified = Event(u"__InstanceModificationEvent");
    IWbemClassObject* batch[] = {created.get(), lower.get(), modified.get()};
    EXPECT_EQ(sink_->Indicate(3, batch), WBEM_S_NO_ERROR);
    EXPECT_EQ(created->refs, 1u) << "the queued event holds its object";

    std::vector<SWmiEventData> events;
    queue_->PopAll(events);
    EXPECT_EQ(queue_->Size(), 0u);
    ASSERT_EQ(events.size(), 4u);
    const std::pair<IWbemClassObject*, EventType> expected[] = {
        {earlier.get(), EventType::InstanceDeletion},
        {created.get(), EventType::InstanceCreation},
        {lower.get(), EventType::Unknown},
        {modified.get(), EventType::InstanceModification},
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].object->Object().p, expected[i].first) << i;
        EXPECT_EQ(events[i].type, expected[i].second) << i;
    }
    EXPECT_EQ(EventLines(log),
              (std::vector<std::string>{
                  "[WMIEvent] Event registered: 'InstanceDeletion'", "[WMIEvent] Event registered: 'InstanceCreation'",
                  "[WMIEvent] Event registered: 'UNKNOWN'", "[WMIEvent] Event registered: 'InstanceModification'"}));
    events.clear();
    EXPECT_EQ(created->refs, 0u);
}

TEST_F(WmiEventSink, AnEventWithoutItsClassIsSkipped) {
    logging::scoped_log_capture_t log;
    const auto before = Event(u"__InstanceCreationEvent");
    const auto unreadable = Event(u"__InstanceCreationEvent");
    unreadable->getResult = WBEM_E_FAILED;
    const auto after = Event(u"__InstanceDeletionEvent");
    IWbemClassObject* batch[] = {before.get(), unreadable.get(), nullptr, after.get()};
    EXPECT_EQ(sink_->Indicate(4, batch), WBEM_S_NO_ERROR);
    std::vector<SWmiEventData> events;
    queue_->PopAll(events);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].object->Object().p, before.get());
    EXPECT_EQ(events[1].object->Object().p, after.get());
    EXPECT_EQ(unreadable->refs, 0u);
    const std::string text = log.text();
    std::size_t skipped = 0;
    for (std::size_t at = text.find("[WMIEvent] Event skipped."); at != std::string::npos;
         at = text.find("[WMIEvent] Event skipped.", at + 1))
        ++skipped;
    EXPECT_EQ(skipped, 2u) << text;
    EXPECT_NE(text.find("Failed to get property '__CLASS' value."), std::string::npos) << text;
    EXPECT_NE(text.find("CWmiEventSink::Queue"), std::string::npos) << "the failure names the operation: " << text;
    EXPECT_EQ(sink_->Indicate(2, nullptr), WBEM_E_INVALID_PARAMETER);
}

TEST_F(WmiEventSink, InterfacesAndTheLastRelease) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(sink_->QueryInterface(IID_IWbemClassObject, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(sink_->AddRef(), 2u) << "no reference was added";
    EXPECT_EQ(sink_->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<IWbemObjectSink*>(sink_));
    EXPECT_EQ(sink_->QueryInterface(IID_IWbemObjectSink, &out), S_OK);
    EXPECT_EQ(sink_->Release(), 3u);
    EXPECT_EQ(sink_->Release(), 2u);
    EXPECT_EQ(sink_->Release(), 1u);
    EXPECT_EQ(queue_.use_count(), 2);
    EXPECT_EQ(sink_->Release(), 0u);
    sink_ = nullptr;
    EXPECT_EQ(queue_.use_count(), 1) << "the sink is gone with its share of the queue";
}

TEST_F(WmiEventSink, StatusIsOnlyLogged) {
    korvo::test::ScopedHostRoot root;  // the WMI texts of results come from drive C
    ASSERT_NE(GetFileAttributesW(u"C:\\Windows"), INVALID_FILE_ATTRIBUTES);
    logging::scoped_log_capture_t log;
    EXPECT_EQ(sink_->SetStatus(WBEM_STATUS_COMPLETE, S_OK, nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(sink_->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_NOT_FOUND, nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(sink_->SetStatus(WBEM_STATUS_PROGRESS, S_OK, nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(sink_->SetStatus(WBEM_STATUS_REQUIREMENTS, S_OK, nullptr, nullptr), WBEM_S_NO_ERROR);
    const std::vector<std::string> lines = EventLines(log);
    ASSERT_EQ(lines.size(), 3u) << log.text();
    EXPECT_EQ(lines[0], "[WMIEvent] Call complete. hResult=0x00000000 : " + tarn::exception::wmi_error(0));
    EXPECT_EQ(lines[0].rfind("[WMIEvent] Call complete. hResult=0x00000000 : (w", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "[WMIEvent] Call complete. hResult=0x80041002 : (wmi: 80041002) Not found ");
    EXPECT_EQ(lines[2], "[WMIEvent] Call in progress");
    EXPECT_EQ(queue_->Size(), 0u);
}

TEST_F(WmiEventSink, EightProducersAndADrainingConsumer) {
    constexpr int kProducers = 8;
    constexpr int kEvents = 400;
    logging::scoped_log_capture_t log;
    std::vector<std::vector<std::unique_ptr<wmi_test::ScriptedObject>>> objects(kProducers);
    std::map<IWbemClassObject*, std::pair<int, int>> origin;
    for (int p = 0; p < kProducers; ++p)
        for (int i = 0; i < kEvents; ++i) {
            objects[p].push_back(Event(u"__InstanceModificationEvent"));
            origin[objects[p].back().get()] = {p, i};
        }

    std::atomic<bool> done{false};
    std::vector<SWmiEventData> received;
    std::thread consumer([&] {
        while (!done.load() || queue_->Size() != 0) {
            if (queue_->Size() == 0) std::this_thread::yield();
            queue_->PopAll(received);
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            // Batches of 1 to 7 events.
            for (int i = 0; i < kEvents;) {
                const int count = std::min(1 + (i + p) % 7, kEvents - i);
                std::vector<IWbemClassObject*> batch;
                for (int k = 0; k < count; ++k) batch.push_back(objects[p][i + k].get());
                EXPECT_EQ(sink_->Indicate(count, batch.data()), WBEM_S_NO_ERROR);
                i += count;
            }
        });
    for (auto& t : producers) t.join();
    done.store(true);
    consumer.join();

    ASSERT_EQ(received.size(), static_cast<std::size_t>(kProducers * kEvents));
    std::vector<int> next(kProducers, 0);
    for (const SWmiEventData& event : received) {
        const auto [p, i] = origin.at(event.object->Object().p);
        EXPECT_EQ(i, next[p]) << "producer " << p;
        next[p] = i + 1;
    }
    EXPECT_EQ(next, std::vector<int>(kProducers, kEvents)) << "every event once";
}

}  // namespace
