/*
 * Checks the WMI client against a simulated host: connecting, reading query results, typed
 * property access, method calls and the wait for the jobs they start. A test first sets the host
 * up with a fixture, a stall, a job script or a fault, then works through an invoker, and the
 * order matters because a rule must be in place before the call it affects. Catch turns an
 * exception into a Failure, whose com flag, code and text are then compared. A recording
 * enumerator between client and host shows which reads were made, and Sleeps() shows the pauses of
 * a job wait.
 */
#include <gtest/gtest.h>

#include <atlbase.h>
#include <objbase.h>
#include <wbemidl.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "Basekit/logging/log_section.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/com_exc.h"
#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/win/wmi/wmi_client.h"
#include "Basekit/win/wmi/wmi_test_util.h"

namespace {

using impl::wmi::CEnumeratorObject;
using impl::wmi::CManagmentObject;
using impl::wmi::CWmiInvoker;
using wmi_test::Catch;
using wmi_test::Failure;
using wmi_test::kV2;

// The failure text expected in QuietOperationsAndTheirFailures spells this path out again, so the
// two have to change together.
constexpr char16_t kAlpha[] =
    u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"";

// Items of a test class: Id (key), Text (a string that may hold a number),
// Count (uint32), Big (uint64) and Missing (never set); and a result class
// whose ReturnValue is a uint64, so it arrives as text.
std::string ItemsFixture(int count) {
    // The class declaration comes first and the instances follow it. Small (uint16) and List (a
    // string array) are there as well: Small for a narrower number and for writes, List for a type
    // that GetString must refuse.
    std::string xml =
        "<CIM><DECLARATION><DECLGROUP>"
        "<VALUE.OBJECT><CLASS NAME=\"Korvo_Item\">"
        "<PROPERTY NAME=\"Id\" TYPE=\"uint32\"><QUALIFIER NAME=\"Key\" TYPE=\"boolean\"><VALUE>true</VALUE>"
        "</QUALIFIER></PROPERTY>"
        "<PROPERTY NAME=\"Text\" TYPE=\"string\"/><PROPERTY NAME=\"Count\" TYPE=\"uint32\"/>"
        "<PROPERTY NAME=\"Small\" TYPE=\"uint16\"/><PROPERTY NAME=\"Big\" TYPE=\"uint64\"/>"
        "<PROPERTY NAME=\"Missing\" TYPE=\"uint32\"/><PROPERTY.ARRAY NAME=\"List\" TYPE=\"string\"/>"
        "<PROPERTY NAME=\"ReturnValue\" TYPE=\"uint64\"/>"
        "</CLASS></VALUE.OBJECT>";
    // Ids run from 1 to count without gaps, which lets tests compute the expected Id from a
    // result's position; Id 0 never exists, and a count of 0 would leave the class alone.
    for (int i = 1; i <= count; ++i) {
        const std::string id = std::to_string(i);
        // Only item 1 has a number as its Text ("4096"); item 2 has "item 2", so the same property
        // serves both a conversion that works and one that fails. Count holds the largest uint32
        // to show that the sign bit survives the read.
        xml +=
            "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Korvo_Item\">"
            "<PROPERTY NAME=\"Id\" TYPE=\"uint32\"><VALUE>" +
            id +
            "</VALUE></PROPERTY>"
            "<PROPERTY NAME=\"Text\" TYPE=\"string\"><VALUE>" +
            (i == 1 ? std::string("4096") : "item " + id) +
            "</VALUE></PROPERTY>"
            "<PROPERTY NAME=\"Count\" TYPE=\"uint32\"><VALUE>4294967295</VALUE></PROPERTY>"
            "<PROPERTY NAME=\"Small\" TYPE=\"uint16\"><VALUE>7</VALUE></PROPERTY>"
            "<PROPERTY NAME=\"Big\" TYPE=\"uint64\"><VALUE>5400000</VALUE></PROPERTY>"
            "<PROPERTY NAME=\"ReturnValue\" TYPE=\"uint64\"><VALUE>0</VALUE></PROPERTY>"
            "<PROPERTY.ARRAY NAME=\"List\" TYPE=\"string\"><VALUE.ARRAY><VALUE>a</VALUE></VALUE.ARRAY>"
            "</PROPERTY.ARRAY>"
            "</INSTANCE></VALUE.OBJECT>";
    }
    return xml + "</DECLGROUP></DECLARATION></CIM>";
}

// Passes reads on to the real enumerator and records what each asked and got.
class RecordingEnumerator final : public IEnumWbemClassObject {
public:
    // The field order is the order of the braces in the expected lists: time-out, objects asked
    // for, objects returned. The defaulted comparison lets a whole sequence of reads be checked
    // with one EXPECT_EQ.
    struct Call {
        LONG timeout;
        ULONG asked;
        ULONG got;
        bool operator==(const Call&) const = default;
    };
    // The smart pointer keeps the real enumerator alive as long as the recorder, whatever the code
    // under test does with its own references.
    explicit RecordingEnumerator(ATL::CComPtr<IEnumWbemClassObject> inner) : inner_(std::move(inner)) {}

    // Every interface is refused, so a caller has to work with the pointer it was given and cannot
    // get past the recorder. The out pointer is cleared because COM requires that of a failed
    // query.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the test's stack
    // The call is recorded after the inner read, since the number of objects is known only then,
    // and it is recorded whatever the result code. The returned pointer is read here, so it must
    // not be null.
    HRESULT STDMETHODCALLTYPE Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
        const HRESULT hr = inner_->Next(timeout, count, objects, returned);
        calls.push_back({timeout, count, *returned});
        return hr;
    }

    std::vector<Call> calls;
    // Starts at 0, not at the usual 1, because the test holds no counted reference. A value of 0
    // after the client's enumerator is gone therefore means that each AddRef was matched by a
    // Release.
    std::atomic<ULONG> refs{0};

private:
    ATL::CComPtr<IEnumWbemClassObject> inner_;
};

class WmiInvokerTest : public wmi_test::WmiTest {
protected:
    void LoadItems(int count) { Load(ItemsFixture(count)); }

    // Starts RequestStateChange on the virtual machine "Alpha": off (3) when it
    // runs (2), else on.
    static boost::shared_ptr<CManagmentObject> SwitchAlpha(const boost::shared_ptr<CWmiInvoker>& wmi) {
        // The object is read anew on each call, so the state that decides the direction is the
        // current one and repeated calls switch back and forth.
        auto alpha = wmi->GetObject(kAlpha);
        // The parameters come from the class, not from alpha: asking an instance for them fails
        // with WBEM_E_ILLEGAL_OPERATION, as InParametersOfMethods shows.
        auto params = wmi->GetObject(u"Msvm_ComputerSystem")->GetMethodInParameters(u"RequestStateChange");
        params->SetString(u"RequestedState", alpha->GetUInt32(u"EnabledState") == 2 ? u"3" : u"2");
        // Returns the out parameters without judging them. The caller passes them to
        // CheckReturnValue, which reads ReturnValue and waits for a job if there is one.
        return wmi->ExecMethod(alpha, u"RequestStateChange", params);
    }
};

TEST_F(WmiInvokerTest, ConnectsAndTracesTheConnection) {
    // The capture has to exist before Connect, because the line looked for below is written while
    // the connection is made.
    logging::scoped_log_capture_t log;
    auto wmi = Connect();
    ASSERT_TRUE(wmi);
    EXPECT_TRUE(wmi->LogFlag());
    EXPECT_EQ(wmi->TimeOut(), 0);
    EXPECT_NE(log.text().find("Connecting to Wmi namespace 'Root\\Virtualization\\V2'."), std::string::npos)
        << log.text();
    // This must stay ahead of the failing connection below: that one writes "Failed." to the same
    // capture.
    EXPECT_EQ(log.text().find("Failed."), std::string::npos);
    EXPECT_EQ(wmi->GetObject(kAlpha)->GetString(u"ElementName"), u"Alpha");

    const Failure f = Catch([] { CWmiInvoker::Connect(u"root\\nosuch", logging::hvl_section()); });
    ASSERT_TRUE(f.com);
    EXPECT_EQ(f.code, WBEM_E_INVALID_NAMESPACE);
    // The message of the outer step comes first and the inner cause follows on the next line. The
    // search is for a part because a COM failure's text can begin with its error code.
    EXPECT_NE(f.text.find("Cannot connect to the local WMI server. Namespace: 'root\\nosuch'.\n"
                          "Failed to create connection to wmi namespace 'root\\nosuch'."),
              std::string::npos)
        << f.text;
    EXPECT_NE(log.text().find("Connecting to Wmi namespace 'root\\nosuch'. Failed."), std::string::npos) << log.text();
}

TEST_F(WmiInvokerTest, ConnectionFailsWhenNoHostSimRuns) {
    // With the host stopped, the connection fails at the RPC level. The Win32 error 1722 is
    // expected as the HRESULT 0x800706BA, not as a WBEM code.
    Sim().Stop();
    const Failure f = Catch([] { Connect(); });
    ASSERT_TRUE(f.com);
    EXPECT_EQ(f.code, HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
    EXPECT_NE(f.text.find("Failed to create connection to wmi namespace"), std::string::npos) << f.text;
}

TEST_F(WmiInvokerTest, ResultsComeOneFirstThenInBatches) {
    LoadItems(60);
    auto wmi = Connect();
    using Call = RecordingEnumerator::Call;
    // One query and the exact reads it should cause; the where clause picks the number of results
    // out of the 60 items.
    struct Case {
        const char16_t* where;
        int results;
        std::vector<Call> calls;  // the reads up to and including the one that finds the end
    };
    // The first read asks for one object and later ones for 25, until a read brings none. For 27
    // results that is 1 + 25 + 1 and then 0: the short read of 1 out of 25 is not taken for the
    // end, so one more follows. With no results the first read already finds the end. For 60 it is
    // 1 + 25 + 25 + 9, then 0.
    const Case cases[] = {
        {u" WHERE Id > 100", 0, {{WBEM_INFINITE, 1, 0}}},
        {u" WHERE Id = 7", 1, {{WBEM_INFINITE, 1, 1}, {WBEM_INFINITE, 25, 0}}},
        {u" WHERE Id <= 27",
         27,
         {{WBEM_INFINITE, 1, 1}, {WBEM_INFINITE, 25, 25}, {WBEM_INFINITE, 25, 1}, {WBEM_INFINITE, 25, 0}}},
        {u"",
         60,
         {{WBEM_INFINITE, 1, 1},
          {WBEM_INFINITE, 25, 25},
          {WBEM_INFINITE, 25, 25},
          {WBEM_INFINITE, 25, 9},
          {WBEM_INFINITE, 25, 0}}},
    };
    for (const Case& c : cases) {
        const std::u16string query = std::u16string(u"SELECT * FROM Korvo_Item") + c.where;
        // A fresh query for each case, as an enumerator only moves forward. The recorder is
        // declared outside the inner block so that it outlives the client object that points to
        // it.
        RecordingEnumerator recorder(impl::wmi::WbemExecQuery(wmi->Services(), query));
        {
            auto e = CEnumeratorObject::Create(&recorder, logging::hvl_section(), wmi->TimeOut());
            std::vector<std::uint32_t> ids;
            while (auto item = e->Next()) ids.push_back(item->GetUInt32(u"Id"));
            ASSERT_EQ(ids.size(), static_cast<std::size_t>(c.results));
            // The single result is the item with Id 7; in the other cases the results start at Id
            // 1, so position i holds Id i + 1.
            for (std::size_t i = 0; i < ids.size(); ++i)
                EXPECT_EQ(ids[i], c.results == 1 ? 7u : i + 1) << "results keep their order";
            // Compared before the extra Next below, which adds another read to the list.
            EXPECT_EQ(recorder.calls, c.calls) << c.results << " results";
            // The end is not remembered: a further Next returns null again, but only after asking
            // the enumerator once more, hence one more recorded call.
            EXPECT_FALSE(e->Next()) << "still the end";
            EXPECT_EQ(recorder.calls.size(), c.calls.size() + 1) << "asked again";
        }
        // Checked after the inner block, when the client's enumerator has been destroyed and
        // should have given back its references.
        EXPECT_EQ(recorder.refs, 0u);
    }

    // No item has Id 0. The empty result makes NextOrThrow fail with an exception that is not a
    // COM one, whereas Next would just return null.
    auto none = wmi->ExecQuery(u"SELECT * FROM Korvo_Item WHERE Id = 0");
    const Failure f = Catch([&] { none->NextOrThrow(); });
    EXPECT_FALSE(f.com);
    EXPECT_EQ(f.text, "[WMI] Empty result.");
    EXPECT_EQ(wmi->ExecQuery(u"SELECT * FROM Korvo_Item WHERE Id = 5")->NextOrThrow()->GetString(u"Text"), u"item 5");
}

TEST_F(WmiInvokerTest, TimeOutsReachEveryRead) {
    LoadItems(3);
    auto wmi = Connect();
    // Zero and every negative value mean waiting without a limit, so -5 must reach WMI as
    // WBEM_INFINITE (-1) and not as -5; 1500 must arrive unchanged.
    for (std::int32_t timeout : {0, -1, -5, 1500}) {
        RecordingEnumerator recorder(impl::wmi::WbemExecQuery(wmi->Services(), u"SELECT * FROM Korvo_Item"));
        wmi->SetTimeOut(timeout);
        {
            auto e = CEnumeratorObject::Create(&recorder, logging::hvl_section(), wmi->TimeOut());
            // Reads to the end so that both the first single read and the later batch reads are
            // recorded and checked.
            while (e->Next()) {
            }
        }
        const LONG expected = timeout > 0 ? timeout : WBEM_INFINITE;
        for (const auto& call : recorder.calls) EXPECT_EQ(call.timeout, expected) << timeout;
    }
    wmi->SetTimeOut(1500);
    // The recorder above gets its time-out from the test itself; this checks that ExecQuery passes
    // on the invoker's value by its own means.
    EXPECT_EQ(wmi->ExecQuery(u"SELECT * FROM Korvo_Item")->TimeOut(), 1500) << "handed to the enumerator";
}

TEST_F(WmiInvokerTest, AnExpiredReadFailsWithTheTimeOutCodeAndLosesNothing) {
    LoadItems(30);
    auto wmi = Connect();
    wmi->SetTimeOut(50);
    // The results stop after stallAfter objects: the batch read that runs out
    // fails, whether objects came with it (3) or not (1, 26).
    for (std::uint32_t stallAfter : {1u, 3u, 26u}) {
        // The stall is set before the query runs, so that it applies to this enumeration from its
        // start.
        ASSERT_EQ(Wmi().StallEnumerations({std::u16string(kV2), u"Korvo_Item", u"", stallAfter, 1}),
                  hostsim::wbem::kOk);
        auto e = wmi->ExecQuery(u"SELECT * FROM Korvo_Item");
        std::vector<boost::shared_ptr<CManagmentObject>> read;
        std::vector<Failure> failures;
        // Two failures are awaited because a second read during the stall must time out too, and
        // not report the end. With a stall after 3, the first read brings 1 object and the
        // expiring batch 2; all 3 must have been handed out by the second failure.
        while (failures.size() < 2) {  // read on through the stall
            boost::shared_ptr<CManagmentObject> item;
            // A throwing Next leaves item null, so failures and objects are told apart by
            // f.thrown; a null item without an exception would mean a false end.
            const Failure f = Catch([&] { item = e->Next(); });
            if (f.thrown) {
                failures.push_back(f);
            } else {
                ASSERT_TRUE(item) << "the result does not end at a stall";
                read.push_back(item);
            }
        }
        EXPECT_EQ(read.size(), stallAfter) << "what came before the stall, also with a failed read";
        for (const Failure& f : failures) {
            ASSERT_TRUE(f.com) << f.text;
            // WBEM_S_TIMEDOUT is 0x00040004, a success code by its sign, so a check with FAILED
            // alone would not notice an expired read.
            EXPECT_EQ(f.code, WBEM_S_TIMEDOUT);
            EXPECT_EQ(f.text,
                      " Error code: 0x00040004\n"
                      "Cannot query class instance from enumerator object. Timeout expired.\n"
                      "[WMI] Failed get next object in collection.");
        }
        // Once the results flow again the enumerator goes on where it stopped.
        ASSERT_EQ(Wmi().ReleaseStalls(), hostsim::wbem::kOk);
        while (auto item = e->Next()) read.push_back(item);
        // All 30 arrive through the same enumerator, so neither of the two failed reads dropped or
        // repeated an object. The earlier objects are still held in the vector and are read again
        // below.
        ASSERT_EQ(read.size(), 30u) << stallAfter;
        for (std::uint32_t i = 0; i < read.size(); ++i)
            EXPECT_EQ(read[i]->GetUInt32(u"Id"), i + 1) << "every object stays valid, in order";
    }
}

TEST_F(WmiInvokerTest, PropertiesAreReadWithTheirTypes) {
    LoadItems(2);
    auto wmi = Connect();
    auto first = wmi->GetObject(u"Korvo_Item.Id=1");
    auto second = wmi->GetObject(u"Korvo_Item.Id=2");
    struct StringCase {
        const char16_t* name;
        const char16_t* value;  // null: fails
        const char* error;
    };
    // The texts give the VARIANT type as a decimal number: 3 is VT_I4, and 8200 is VT_ARRAY (8192)
    // plus VT_BSTR (8). GetString does not convert numbers, but it reads a null property as empty
    // text.
    for (const StringCase& c : {
             StringCase{u"Text", u"4096", nullptr},
             StringCase{u"Missing", u"", nullptr},     // VT_NULL
             StringCase{u"Big", u"5400000", nullptr},  // 64-bit numbers come as text
             StringCase{u"Count", nullptr, "Unexpected type '3' of the property 'Count'. Expected: 'VT_BSTR'."},
             StringCase{u"List", nullptr, "Unexpected type '8200' of the property 'List'. Expected: 'VT_BSTR'."},
         }) {
        if (c.value) {
            EXPECT_EQ(first->GetString(c.name), c.value);
        } else {
            const Failure f = Catch([&] { first->GetString(c.name); });
            EXPECT_FALSE(f.com);
            EXPECT_EQ(f.text, c.error);
        }
    }
    // The pointers are borrowed; first and second stay in scope for the whole loop.
    struct UIntCase {
        const CManagmentObject* object;
        const char16_t* name;
        std::uint32_t value;
        const char* error;  // a part of the failure's text
    };
    // Unlike GetString, GetUInt32 has no value to offer for null and fails with type 1 (VT_NULL).
    // Text is accepted if it can be read as a number: "4096" gives 4096, "item 2" fails.
    for (const UIntCase& c : {
             UIntCase{first.get(), u"Count", 4294967295u, nullptr},  // VT_I4 -1 read as unsigned
             UIntCase{first.get(), u"Small", 7, nullptr},
             UIntCase{first.get(), u"Text", 4096, nullptr},  // text holding a number
             UIntCase{first.get(), u"Missing", 0, "Unexpected type '1' of the property 'Missing'. Expected: 'VT_UI4'."},
             UIntCase{second.get(), u"Text", 0, "item 2"},  // text without a leading digit
         }) {
        if (!c.error) {
            EXPECT_EQ(c.object->GetUInt32(c.name), c.value);
        } else {
            const Failure f = Catch([&] { c.object->GetUInt32(c.name); });
            EXPECT_TRUE(f.thrown);
            EXPECT_NE(f.text.find(c.error), std::string::npos) << f.text;
        }
    }
    // A property the class does not have is WMI's own error, so the failure is a COM one with a
    // code, while the type mismatches of GetString above are not.
    const Failure f = Catch([&] { first->GetValue(u"NoSuch"); });
    ASSERT_TRUE(f.com);
    EXPECT_EQ(f.code, WBEM_E_NOT_FOUND);
    EXPECT_NE(f.text.find("Failed to get property 'NoSuch' value.\nFailed to get 'NoSuch' property value."),
              std::string::npos)
        << f.text;
}

TEST_F(WmiInvokerTest, SettersConsumeTheirValues) {
    LoadItems(1);
    auto wmi = Connect();
    auto item = wmi->GetObject(u"Korvo_Item.Id=1");
    // The largest uint64, 2^64 - 1, would show up as a negative number if it passed through a
    // signed type on its way.
    item->SetUInt64(u"Big", 18446744073709551615ull);
    EXPECT_EQ(item->GetString(u"Big"), u"18446744073709551615");
    // Text written to a uint32 property is converted, which is also how SwitchAlpha sets
    // RequestedState.
    item->SetString(u"Count", u"12");
    EXPECT_EQ(item->GetUInt32(u"Count"), 12u);
    item->SetString(u"Text", u"");
    EXPECT_EQ(item->GetString(u"Text"), u"");

    // Text that is no number cannot be converted, and the write fails with WMI's code. The message
    // names the value and its type, 8 for VT_BSTR.
    const Failure text = Catch([&] { item->SetString(u"Count", u"abc"); });
    ASSERT_TRUE(text.com);
    EXPECT_EQ(text.code, WBEM_E_TYPE_MISMATCH);
    EXPECT_NE(text.text.find("Failed to set update property 'Count'.\n"
                             "Failed to set 'Count' property to a new value. Value: 'abc'. Type: '8'."),
              std::string::npos)
        << text.text;

    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    // The string belongs to the VARIANT, and SetValue takes it over. That is why the test never
    // clears the value itself, even after the failed write.
    value.bstrVal = SysAllocString(u"not a number");
    EXPECT_TRUE(Catch([&] { item->SetValue(u"Small", value, "text"); }).com);
    EXPECT_EQ(value.vt, VT_EMPTY) << "consumed even when the write fails";
    // The VARIANT can be filled again without clearing because the call before left it VT_EMPTY.
    value.vt = VT_I4;
    value.lVal = 9;
    item->SetValue(u"Small", value, "9");
    EXPECT_EQ(value.vt, VT_EMPTY);
    EXPECT_EQ(item->GetUInt32(u"Small"), 9u);
}

TEST_F(WmiInvokerTest, MethodWhoseJobRunsToCompletion) {
    auto wmi = Connect();
    for (std::uint16_t first : {3, 4}) {  // starting or running, then running, then completed
        hostsim::JobScriptRule rule;
        rule.method = u"RequestStateChange";
        rule.script.steps = {{first, 0, 1, 0}, {4, 40, 1, 0}};
        ASSERT_EQ(Wmi().SetJobScript(rule), hostsim::wbem::kOk);
        // Drops the pauses of the previous round, which would otherwise be counted in the
        // comparison below.
        Sleeps().clear();
        // The machine changes state in each round, so the expected result is derived from the
        // state just before the call, not from a fixed start.
        const std::uint32_t before = wmi->GetObject(kAlpha)->GetUInt32(u"EnabledState");
        auto out = SwitchAlpha(wmi);
        EXPECT_EQ(out->GetUInt32(u"ReturnValue"), 4096u);
        // The effect may be checked only after this returns, since it waits for the job. The job
        // is seen in its first state, again as running after 200 ms, and completed after another
        // 200 ms, which makes two pauses.
        impl::wmi::CheckReturnValue(wmi, out, u"RequestStateChange");
        EXPECT_EQ(Sleeps(), (std::vector<DWORD>{200, 200})) << "re-read every 200 ms while it runs";
        EXPECT_EQ(wmi->GetObject(kAlpha)->GetUInt32(u"EnabledState"), before == 2 ? 3u : 2u) << "the job's effect";
    }
}

TEST_F(WmiInvokerTest, MethodAndJobOutcomes) {
    struct Case {
        std::uint16_t finalState;  // of the job; 0: no job, the method answers returnValue
        std::uint32_t returnValue;
        const char* error;    // null: success
        const char* warning;  // a line the "cli" section writes
    };
    // Final states 7 and 32768 both count as success, the latter with a warning in the log, and 10
    // fails with the job's own description. The last two rows have no job, so the method's return
    // value alone decides: 0 succeeds, 32775 fails.
    const Case cases[] = {
        {7, 0, nullptr, nullptr},
        {32768, 0, nullptr,
         "Job completed with warnings ('The virtual machine is low on memory.'). Warning code: '32779'."},
        {10, 0, "Job failed ('The virtual machine is low on memory.'). Error code: '32779'.", nullptr},
        {0, 0, nullptr, nullptr},
        {0, 32775, "Failed to call wmi method 'RequestStateChange'. Wmi error: '32775'", nullptr},
    };
    auto wmi = Connect();
    for (const Case& c : cases) {
        // Removes the rule of the previous case; a job script left over could answer a case that
        // wants no job.
        Wmi().ClearScripts();
        if (c.finalState) {
            hostsim::JobScriptRule rule;
            rule.script.steps = {{4, 10, 1, 0}};
            // The error code and description are set for every job, also for the one that ends in
            // 7, which shows that they are ignored unless the final state calls for them.
            rule.script.finalState = c.finalState;
            rule.script.errorCode = 32779;
            rule.script.errorDescription = u"The virtual machine is low on memory.";
            ASSERT_EQ(Wmi().SetJobScript(rule), hostsim::wbem::kOk);
        } else {
            hostsim::FaultRule answer;
            answer.operation = hostsim::Operation::ExecMethod;
            answer.returnValue = c.returnValue;
            ASSERT_EQ(Wmi().AddFault(answer), hostsim::wbem::kOk);
        }
        // A new capture per case, so the count of warnings below covers this case alone.
        logging::scoped_log_capture_t log;
        Sleeps().clear();
        auto out = SwitchAlpha(wmi);
        const Failure f = Catch([&] { impl::wmi::CheckReturnValue(wmi, out, u"RequestStateChange"); });
        if (c.error) {
            // A failed job or return value is reported as an ordinary exception, not a COM one:
            // the calls to WMI themselves succeeded.
            EXPECT_FALSE(f.com) << c.error;
            EXPECT_EQ(f.text, c.error);
        } else {
            EXPECT_FALSE(f.thrown) << f.text;
        }
        std::vector<std::string> warnings;
        for (const std::string& line : log.receiver().lines())
            if (line.find("WARN|") != std::string::npos) warnings.push_back(line);
        if (c.warning) {
            ASSERT_EQ(warnings.size(), 1u) << log.text();
            EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find("cli"), std::string::npos) << "on the common library's section: " << warnings[0];
        } else {
            EXPECT_EQ(warnings.size(), 0u) << log.text();
        }
        // A job with one running step is found unfinished once and costs one pause; a method that
        // answers directly must not pause at all.
        EXPECT_EQ(Sleeps().size(), c.finalState ? 1u : 0u);
    }
}

TEST_F(WmiInvokerTest, AHeldJobFailsTheMethodAtTheConnectionsTimeOut) {
    auto wmi = Connect();
    hostsim::JobScriptRule held;
    held.method = u"RequestStateChange";
    // The job stays in its running step for far longer than the limit, so only the time-out can
    // end the wait.
    held.script.steps = {{4, 10, 1000000, 0}};
    ASSERT_EQ(Wmi().SetJobScript(held), hostsim::wbem::kOk);
    // The limit reaches the job wait through the invoker, which is passed to CheckReturnValue.
    wmi->SetTimeOut(500);
    Sleeps().clear();
    auto out = SwitchAlpha(wmi);
    const Failure f = Catch([&] { impl::wmi::CheckReturnValue(wmi, out, u"RequestStateChange"); });
    EXPECT_EQ(f.text,
              "The wait for the job '" + util::WideToUtf8(out->GetString(u"Job")) + "' did not end within 500 ms.");
    // After 200 + 200 ms only 100 of the 500 remain, so the third pause is cut short.
    EXPECT_EQ(Sleeps(), (std::vector<DWORD>{200, 200, 100})) << "the last pause ends at the deadline";
}

TEST_F(WmiInvokerTest, ReturnValueMustBeASigned32BitValue) {
    LoadItems(1);
    auto wmi = Connect();
    auto text = wmi->GetObject(u"Korvo_Item.Id=1");  // ReturnValue 0 as a uint64's text
    wmi_test::ScriptedObject unsignedValue;          // a VARIANT type WMI never hands out
    unsignedValue.properties = {{u"ReturnValue", CIM_UINT32, ATL::CComVariant(0u)}};
    // The wrapped object lives on the stack and is declared first, so it is destroyed after the
    // wrapper that refers to it.
    auto fromDouble = CManagmentObject::Create(&unsignedValue, logging::hvl_section());
    // Both values are 0, which would mean success, so the failure can come only from the type: 8
    // is VT_BSTR and 19 is VT_UI4, while only VT_I4 is accepted.
    const std::pair<boost::shared_ptr<CManagmentObject>, const char*> cases[] = {
        {text, "Unexpected type '8' of the property 'ReturnValue'. Expected: 'VT_I4'."},
        {fromDouble, "Unexpected type '19' of the property 'ReturnValue'. Expected: 'VT_I4'."},
    };
    for (const auto& [out, error] : cases) {
        const Failure f = Catch([&] { impl::wmi::CheckReturnValue(wmi, out, u"Anything"); });
        EXPECT_FALSE(f.com);
        EXPECT_EQ(f.text, error);
    }
}

TEST_F(WmiInvokerTest, InParametersOfMethods) {
    auto wmi = Connect();
    auto cls = wmi->GetObject(u"Msvm_ComputerSystem");
    // Set before the parameters are fetched, because they take over the flag of the class object
    // at that moment.
    cls->SetLogFlag(false);
    auto params = cls->GetMethodInParameters(u"RequestStateChange");
    ASSERT_TRUE(params->Object());
    EXPECT_FALSE(params->LogFlag()) << "the class object's flag goes on";
    EXPECT_EQ(params->GetString(u"__CLASS"), u"__PARAMETERS");

    const Failure unknown = Catch([&] { cls->GetMethodInParameters(u"NoSuchMethod"); });
    ASSERT_TRUE(unknown.com);
    EXPECT_EQ(unknown.code, WBEM_E_NOT_FOUND);
    EXPECT_NE(unknown.text.find("Failed to get input parameters for wmi method 'NoSuchMethod'.\n"
                                "Failed to get in parameters to the method 'NoSuchMethod'."),
              std::string::npos)
        << unknown.text;
    // WMI hands out method signatures from a class definition only; the same request on an
    // instance is an illegal operation.
    const Failure onInstance = Catch([&] { wmi->GetObject(kAlpha)->GetMethodInParameters(u"RequestStateChange"); });
    ASSERT_TRUE(onInstance.com);
    EXPECT_EQ(onInstance.code, WBEM_E_ILLEGAL_OPERATION);
}

TEST_F(WmiInvokerTest, QuietOperationsAndTheirFailures) {
    auto wmi = Connect();
    wmi->SetLogFlag(false);
    // Created after Connect, so the trace of the connection is not in the log that is searched
    // below.
    logging::scoped_log_capture_t log;
    auto e = wmi->ExecQuery(u"SELECT * FROM Msvm_ComputerSystem WHERE ElementName = 'Alpha'");
    EXPECT_FALSE(e->LogFlag());
    auto alpha = e->Next();
    ASSERT_TRUE(alpha);
    EXPECT_FALSE(alpha->LogFlag());
    EXPECT_FALSE(wmi->GetObject(kAlpha)->LogFlag());
    // These two checks must come before the flag is turned on again, as the same capture then
    // collects the lines they rule out.
    EXPECT_EQ(log.text().find("Executing wmi query"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("Getting wmi object"), std::string::npos) << log.text();

    wmi->SetLogFlag(true);
    struct Case {
        std::function<void()> call;
        HRESULT code;
        const char* text;
        const char* logged;
    };
    // Each call pairs the exception's text, outer message first, with the line the log must show.
    // The last one uses alpha, which was read while the flag was off, and its failure is still
    // expected in the log.
    const Case cases[] = {
        {[&] { wmi->ExecQuery(u"SELECT FROM"); }, WBEM_E_INVALID_QUERY,
         "Cannot execute query WMI 'SELECT FROM'.\nFailed to execute wmi query 'SELECT FROM'.",
         "Executing wmi query 'SELECT FROM'. Failed."},
        {[&] { wmi->GetObject(u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"none\""); },
         WBEM_E_NOT_FOUND,
         "Failed to get object 'Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"none\"'.\n"
         "Failed to get wmi object by path: 'Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\","
         "Name=\"none\"'.",
         "Getting wmi object by path 'Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"none\"'. "
         "Failed."},
        {[&] { wmi->ExecMethod(alpha, u"NoSuchMethod", {}); }, WBEM_E_INVALID_METHOD,
         "Failed to execute method 'NoSuchMethod' for object 'Msvm_ComputerSystem.CreationClassName=\"Msvm_"
         "ComputerSystem\",Name=\"6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\"'.\nFailed to execute wmi method "
         "'NoSuchMethod'.",
         "Executing Wmi method 'NoSuchMethod'. Failed."},
    };
    for (const Case& c : cases) {
        const Failure f = Catch(c.call);
        ASSERT_TRUE(f.com) << c.text;
        EXPECT_EQ(f.code, c.code) << c.text;
        EXPECT_NE(f.text.find(c.text), std::string::npos) << f.text;
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
}

TEST_F(WmiInvokerTest, ObjectsOutliveTheirInvoker) {
    boost::shared_ptr<CEnumeratorObject> e;
    boost::shared_ptr<CManagmentObject> alpha;
    {
        // The invoker is released at the end of this block, before the enumerator has made its
        // first read through Next.
        auto wmi = Connect();
        e = wmi->ExecQuery(u"SELECT * FROM Msvm_ComputerSystem");
        alpha = wmi->GetObject(kAlpha);
    }
    int count = 0;
    while (e->Next()) ++count;
    // All reads happen after the invoker is gone, so the enumerator must itself hold what it needs
    // of the connection. The 4 is the number of Msvm_ComputerSystem objects the simulated host
    // starts with and changes with that set.
    EXPECT_EQ(count, 4);
    EXPECT_EQ(alpha->GetString(u"ElementName"), u"Alpha");
}

}  // namespace
