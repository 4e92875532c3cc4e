/*
 * Checks that messages survive encoding and decoding, and that damaged ones are refused. Most
 * tests build a message, encode it, decode the bytes into a fresh object and compare; the others
 * cut the bytes short, append to them or overwrite single ones and expect the decoder to say no.
 * The fixture loads a sample host, so that the objects sent have full class definitions with
 * methods and signatures.
 */
#include <gtest/gtest.h>

#include "HostSim/host/host.h"
#include "HostSim/protocol/messages.h"

namespace hostsim::wire {
namespace {

using cim::CimType;
using cim::ObjectPtr;
using cim::Value;

class MessagesTest : public ::testing::Test {
protected:
    // The ASSERTs matter here: after a fatal failure in SetUp, gtest skips the test body, which
    // would otherwise dereference null objects.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(host_.LoadFixtureDir(SampleHostFixtureDir(), error)) << error;
        ASSERT_EQ(host_.GetObject(u"root\\virtualization\\v2", u"Msvm_VirtualSystemManagementService", serviceClass_),
                  wbem::kOk);
        ASSERT_EQ(host_.GetObject(u"root\\virtualization\\v2",
                                  u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"HV-HOST01\"",
                                  hostCs_),
                  wbem::kOk);
    }

    // gtest builds a new fixture for each test, so each one loads the sample data into its own
    // host_.
    Host host_;
    ObjectPtr serviceClass_;
    ObjectPtr hostCs_;
};

// Runs one request of each listed shape through the codec and compares the same set of fields for
// all of them. Fields that an operation does not carry have to be at their defaults on both sides,
// which is why q is reset before each request: a leftover text in a Next would come back empty and
// fail.
TEST_F(MessagesTest, RequestsRoundTrip) {
    std::vector<Request> requests;
    Request q;
    q.op = Op::ExecQuery;
    q.ns = u"root\\virtualization\\v2";
    // The three characters in quotes take one, one and two UTF-16 units, so a surrogate pair is
    // covered too.
    q.text = u"SELECT * FROM Msvm_ComputerSystem WHERE Name = 'é€𝄞'";
    requests.push_back(q);
    q = {};
    q.op = Op::ExecMethod;
    q.ns = u"root\\virtualization\\v2";
    q.text = u"Msvm_VirtualSystemManagementService.Name=\"vmms\"";
    q.name = u"ModifySystemSettings";
    // The object belongs to a method's in signature, not to the service class, so the table of
    // this request starts from the signature's own definition.
    auto in = std::make_shared<cim::Object>(serviceClass_->Def()->FindMethod(u"ModifySystemSettings")->in,
                                            cim::Genus::Instance);
    in->Put(u"SystemSettings", Value::Text(u"<INSTANCE/>"));
    q.object = in;
    requests.push_back(q);
    q = {};
    q.op = Op::Next;
    // Eight different bytes, so that a swapped or lost one shows.
    q.cursor = 0x1122334455667788ull;
    q.count = 25;
    q.timeoutMs = 0xFFFFFFFF;
    requests.push_back(q);
    q = {};
    q.op = Op::AddFault;
    q.fault.operation = Operation::GetObject;
    q.fault.className = u"Msvm_ComputerSystem";
    q.fault.result = wbem::kNotFound;
    q.fault.returnValue = 32775;
    q.fault.skip = 2;
    q.fault.times = 0;
    requests.push_back(q);
    q = {};
    q.op = Op::AddFault;
    // The last valid operation, and a fault without a returnValue, so the empty optional is
    // covered beside the filled one above.
    q.fault.operation = Operation::CloseCursor;
    q.fault.delayMs = 3600 * 1000;
    requests.push_back(q);
    q = {};
    q.op = Op::SetJobScript;
    q.jobRule.method = u"RequestStateChange";
    q.jobRule.script.steps = {{4, 10, 2, 0}, {4, 90, 0, 1500}};
    q.jobRule.script.finalState = 10;
    q.jobRule.script.errorCode = 32768;
    q.jobRule.script.errorDescription = u"failed";
    requests.push_back(q);
    q = {};
    q.op = Op::SetProperty;
    // The elements are held as 64-bit numbers although the type is UInt16, and they go over the
    // wire at that width.
    q.value = Value::Array(CimType::UInt16, {std::uint64_t{2}, std::uint64_t{32775}});
    requests.push_back(q);
    q = {};
    q.op = Op::WriteDiskRanges;
    q.text = u"C:\\VMs\\Alpha\\Alpha.vhdx";
    // The third number is the largest uint64; it comes back equal only if all 64 bits are kept.
    q.value = Value::Array(CimType::UInt64,
                           {std::uint64_t{0}, std::uint64_t{512}, ~std::uint64_t{0}, std::uint64_t{1}});
    requests.push_back(q);
    q = {};
    q.op = Op::Subscribe;
    q.ns = u"root\\virtualization\\v2";
    q.text = u"SELECT * FROM __InstanceOperationEvent WITHIN 15 WHERE TargetInstance ISA 'Msvm_ComputerSystem'";
    requests.push_back(q);
    q = {};
    q.op = Op::BurstModifications;
    q.ns = u"root\\virtualization\\v2";
    q.text = u"Msvm_ComputerSystem.Name=\"x\"";
    q.name = u"OnTimeInMilliseconds";
    q.count = 10000;
    requests.push_back(q);
    q = {};
    q.op = Op::DelayEvents;
    q.count = 250;
    requests.push_back(q);
    // These carry no fields: the payload ends after the empty class table.
    for (Op op : {Op::RestartEventService, Op::SubscriptionCount}) {
        q = {};
        q.op = op;
        requests.push_back(q);
    }

    for (const auto& r : requests) {
        std::string bytes = EncodeRequest(r);
        Request back;
        ASSERT_TRUE(DecodeRequest(bytes, back)) << static_cast<int>(r.op);
        EXPECT_EQ(back.op, r.op);
        EXPECT_EQ(back.ns, r.ns);
        EXPECT_EQ(back.text, r.text);
        EXPECT_EQ(back.name, r.name);
        EXPECT_EQ(back.cursor, r.cursor);
        EXPECT_EQ(back.count, r.count);
        EXPECT_EQ(back.timeoutMs, r.timeoutMs);
        EXPECT_EQ(back.value, r.value);
        EXPECT_EQ(back.fault.operation, r.fault.operation);
        EXPECT_EQ(back.fault.delayMs, r.fault.delayMs);
        EXPECT_EQ(back.fault.returnValue, r.fault.returnValue);
        EXPECT_EQ(back.fault.skip, r.fault.skip);
        EXPECT_EQ(back.jobRule.script.steps.size(), r.jobRule.script.steps.size());
        EXPECT_EQ(back.jobRule.script.errorDescription, r.jobRule.script.errorDescription);
        // Fatal, because the comparison below dereferences back.object.
        ASSERT_EQ(back.object != nullptr, r.object != nullptr);
        if (r.object) {
            EXPECT_TRUE(back.object->Equals(*r.object));
        }
    }
    // A fault of an operation past the last one is no request.
    q = {};
    q.op = Op::AddFault;
    // The encoder does not report the bad operation; it stops after that byte, and the decoder
    // refuses the number.
    q.fault.operation = static_cast<Operation>(static_cast<std::uint8_t>(Operation::CloseCursor) + 1);
    Request refused;
    EXPECT_FALSE(DecodeRequest(EncodeRequest(q), refused));
}

// Sends instances, a class and an out-parameter object in one reply, so that the table has to
// serve several kinds of use at once.
TEST_F(MessagesTest, ResponseCarriesObjectsWithTheirClasses) {
    Response r;
    r.hr = wbem::kFalse;
    r.cursor = 9;
    auto outer = std::make_shared<cim::Object>(serviceClass_->Def()->FindMethod(u"DefineSystem")->out,
                                               cim::Genus::Instance);
    // The same instance twice, for the check on shared definitions below, and a class object,
    // whose genus differs from that of the instances.
    r.objects = {hostCs_, hostCs_, serviceClass_};
    r.object = outer;
    r.text = u"done";
    r.results = kResultsReadAhead | kResultsEnded;
    std::string bytes = EncodeResponse(r);
    Response back;
    ASSERT_TRUE(DecodeResponse(bytes, back));
    EXPECT_EQ(back.hr, wbem::kFalse);
    EXPECT_EQ(back.results, kResultsReadAhead | kResultsEnded);
    ASSERT_EQ(back.objects.size(), 3u);
    EXPECT_TRUE(back.objects[0]->Equals(*hostCs_));
    // Objects of one class share one definition after decoding, as they did before.
    EXPECT_EQ(back.objects[0]->Def().get(), back.objects[1]->Def().get());
    EXPECT_EQ(back.objects[0]->RelPath(), hostCs_->RelPath());
    EXPECT_TRUE(back.objects[2]->IsClass());
    const cim::MethodDef* m = back.objects[2]->Def()->FindMethod(u"ModifyResourceSettings");
    ASSERT_TRUE(m && m->in && m->out);
    // The signatures were not sent as objects; they arrive only through the table entry of the
    // class that names them.
    EXPECT_EQ(m->out->properties.size(), 3u);
    EXPECT_EQ(back.object->ClassName(), u"__PARAMETERS");
    EXPECT_EQ(back.text, u"done");
}

TEST_F(MessagesTest, PushedEventsRoundTripAndAnEndCarriesNone) {
    EventPush batch;
    batch.events = {hostCs_, hostCs_};
    std::string bytes = EncodeEventPush(batch);
    EventPush back;
    ASSERT_TRUE(DecodeEventPush(bytes, back));
    EXPECT_EQ(back.hr, wbem::kOk);
    ASSERT_EQ(back.events.size(), 2u);
    EXPECT_TRUE(back.events[1]->Equals(*hostCs_));
    // A push is no reply, and a reply no push.
    Response reply;
    // The lead byte decides this: 0x80 in the push and 0 in the reply.
    EXPECT_FALSE(DecodeResponse(bytes, reply));
    EXPECT_FALSE(DecodeEventPush(EncodeResponse(reply), back));
    // Every proper prefix, the empty one included, has to fail.
    for (std::size_t n = 0; n < bytes.size(); ++n) ASSERT_FALSE(DecodeEventPush(bytes.substr(0, n), back)) << n;

    EventPush end;
    end.hr = wbem::kShuttingDown;
    ASSERT_TRUE(DecodeEventPush(EncodeEventPush(end), back));
    EXPECT_EQ(back.hr, wbem::kShuttingDown);
    EXPECT_TRUE(back.events.empty());
    // Neither an empty batch, nor an end with events, nor a success code other than 0.
    const EventPush odd[] = {{wbem::kOk, {}}, {wbem::kShuttingDown, {hostCs_}}, {wbem::kFalse, {}}};
    // EncodeEventPush writes these without complaint, as Encode drops the result of the field
    // function, so the rule is tested where it takes effect, in the decoder.
    for (const auto& p : odd) EXPECT_FALSE(DecodeEventPush(EncodeEventPush(p), back)) << p.hr;
}

// Takes a cluster request and a cluster reply through the codec, then cuts both short and
// overwrites the cluster operation in the request.
TEST_F(MessagesTest, ClusterQuestionsAndRepliesRoundTripAndRefuseTheirCuts) {
    Request q;
    q.op = Op::Cluster;
    q.cluster.op = ClusterOp::SetValue;
    q.cluster.name = u"Cluster Disk 1";
    q.cluster.path = u"Resources\\{a}\\Parameters";
    q.cluster.value = u"DiskVolumeInfo";
    q.cluster.number = 0xFFFFFFFF;
    q.cluster.count = 3;
    q.cluster.type = 3;
    // The explicit length is needed because the data starts with a zero byte, at which a plain
    // literal would end.
    q.cluster.data = std::string("\0\x01\xff", 3);
    const std::string request = EncodeRequest(q);
    Request back;
    ASSERT_TRUE(DecodeRequest(request, back));
    EXPECT_EQ(back.cluster.op, q.cluster.op);
    EXPECT_EQ(back.cluster.name, q.cluster.name);
    EXPECT_EQ(back.cluster.path, q.cluster.path);
    EXPECT_EQ(back.cluster.value, q.cluster.value);
    EXPECT_EQ(back.cluster.number, q.cluster.number);
    EXPECT_EQ(back.cluster.count, q.cluster.count);
    EXPECT_EQ(back.cluster.type, q.cluster.type);
    EXPECT_EQ(back.cluster.data, q.cluster.data);

    Response r;
    r.cluster.emplace();
    r.cluster->error = 5007;
    // A negative number, so the sign has to survive.
    r.cluster->state = -1;
    r.cluster->name = u"n";
    r.cluster->id = u"i";
    r.cluster->node = u"HV-HOST02";
    r.cluster->group = u"g";
    // The empty name in the middle must keep its place, or the names after it would move up.
    r.cluster->names = {u"a", u"", u"c"};
    r.cluster->types = {4, 4, 4};
    r.cluster->errors = {0, 259, 0};
    r.cluster->type = 7;
    // More than 65535 bytes, so a count of 16 bits would not do.
    r.cluster->data = std::string(70000, '\x5a');
    const std::string reply = EncodeResponse(r);
    Response replied;
    ASSERT_TRUE(DecodeResponse(reply, replied));
    ASSERT_TRUE(replied.cluster);
    EXPECT_EQ(replied.cluster->error, 5007u);
    EXPECT_EQ(replied.cluster->state, -1);
    EXPECT_EQ(replied.cluster->node, u"HV-HOST02");
    EXPECT_EQ(replied.cluster->names, r.cluster->names);
    EXPECT_EQ(replied.cluster->types, r.cluster->types);
    EXPECT_EQ(replied.cluster->errors, r.cluster->errors);
    EXPECT_EQ(replied.cluster->data, r.cluster->data);
    // A reply without a cluster part sends only the 0 byte in its place, and the optional stays
    // empty.
    Response plain;
    ASSERT_TRUE(DecodeResponse(EncodeResponse(Response{}), plain));
    EXPECT_FALSE(plain.cluster) << "only a cluster question's reply has one";

    for (std::size_t n = 0; n < request.size(); ++n) {
        Request cut;
        ASSERT_FALSE(DecodeRequest(std::string_view(request).substr(0, n), cut)) << n;
    }
    // Covers the last 70100 lengths, more than the 70000 bytes of data. The reply must be at least
    // that long: otherwise the unsigned subtraction would wrap and the loop would check nothing.
    for (std::size_t n = reply.size() - 70100; n < reply.size(); ++n) {
        Response cut;
        ASSERT_FALSE(DecodeResponse(std::string_view(reply).substr(0, n), cut)) << n;
    }
    std::string unknownOp = request;
    for (const char op : {'\x00', '\x08', '\x1f', '\x27'}) {
        unknownOp[6] = op;  // after the version, the op and the empty class table
        Request refused;
        EXPECT_FALSE(DecodeRequest(unknownOp, refused)) << int(op);
    }
    // The same bytes with a known operation decode again, which shows that the refusals above came
    // from the number alone.
    unknownOp[6] = 7;  // the control of a resource
    Request control;
    ASSERT_TRUE(DecodeRequest(unknownOp, control));
    EXPECT_EQ(control.cluster.op, ClusterOp::ControlResource);
}

// A string goes as its count of UTF-16 units and the units, each
// little-endian, whatever they hold (halves of pairs, lone ones, U+FFFF).
TEST_F(MessagesTest, StringsGoAsTheirUnitsLittleEndian) {
    Request q;
    q.op = Op::GetObject;
    // U+1D11E becomes the pair D834 DD1E; with the two units appended below, the text has 1 + 1 +
    // 2 + 1 + 1 = 6 units.
    q.text = u"A\u00E9\U0001D11E";
    q.text += static_cast<char16_t>(0xDC00);
    q.text += static_cast<char16_t>(0xFFFF);
    const std::string payload = EncodeRequest(q);
    // Four bytes of count, then twelve for the six units: 41 00, E9 00, 34 D8, 1E DD, 00 DC, FF
    // FF. The length is given because the literal contains zero bytes.
    const std::string units("\x06\0\0\0A\0\xE9\0\x34\xD8\x1E\xDD\0\xDC\xFF\xFF", 16);
    EXPECT_NE(payload.find(units), std::string::npos);
    Request back;
    ASSERT_TRUE(DecodeRequest(payload, back));
    EXPECT_EQ(back.text, q.text);
}

TEST_F(MessagesTest, DecoderRejectsEveryDamagedMessage) {
    // A small class with a key, an array, an embedded object and a method.
    std::string error;
    ASSERT_TRUE(host_.LoadCimXml(
        "<CLASS NAME=\"Sim_Small\"><PROPERTY NAME=\"Id\" TYPE=\"uint32\"><QUALIFIER NAME=\"Key\" TYPE=\"boolean\">"
        "<VALUE>true</VALUE></QUALIFIER></PROPERTY><PROPERTY.ARRAY NAME=\"List\" TYPE=\"uint16\"/>"
        "<PROPERTY NAME=\"Inner\" TYPE=\"object\"/><METHOD NAME=\"Go\" TYPE=\"uint32\"><PARAMETER NAME=\"A\" "
        "TYPE=\"string\"/></METHOD></CLASS>",
        u"root\\virtualization\\v2", error))
        << error;
    ObjectPtr cls;
    ASSERT_EQ(host_.GetObject(u"root\\virtualization\\v2", u"Sim_Small", cls), wbem::kOk);
    auto inner = cls->SpawnInstance();
    inner->Put(u"Id", Value::Text(u"1"));
    auto small = cls->SpawnInstance();
    small->Put(u"Id", Value::Text(u"2"));
    small->Put(u"List", Value::Array(CimType::UInt16, {std::uint64_t{1}, std::uint64_t{2}}));
    // Nests one object in another, so that cuts also fall inside an embedded object.
    small->Put(u"Inner", Value::Embedded(inner));
    Response r;
    r.objects = {small, cls};
    std::string good = EncodeResponse(r);
    // Every cut of a valid message is refused.
    for (std::size_t n = 0; n < good.size(); ++n) {
        Response back;
        ASSERT_FALSE(DecodeResponse(std::string_view(good).substr(0, n), back)) << n;
    }
    Response back;
    // One byte too many is refused as well: the payload has to end with its last field.
    EXPECT_FALSE(DecodeResponse(good + "x", back));
    std::string wrongVersion = good;
    // The version is the first byte of a payload.
    wrongVersion[0] = 2;
    EXPECT_FALSE(DecodeResponse(wrongVersion, back));
    // How the results stand is one of the states the format knows.
    r.results = kResultsEnded;
    const std::string ended = EncodeResponse(r);
    ASSERT_EQ(ended.size(), good.size());
    // The two messages differ only in results, 0 in one and 2 in the other, so the first byte that
    // differs is that field; its offset need not be written down here.
    std::size_t at = 0;
    while (at < good.size() && good[at] == ended[at]) ++at;
    ASSERT_LT(at, good.size());
    // Tries the bits 4, 8, 16, 32, 64 and 128, each beside the valid kResultsEnded: the first byte
    // tried is 6. A known bit must not carry an unknown one through.
    for (int unknown = 4; unknown < 256; unknown *= 2) {
        std::string damaged = ended;
        damaged[at] = static_cast<char>(unknown | kResultsEnded);
        EXPECT_FALSE(DecodeResponse(damaged, back)) << unknown;
    }

    Request q;
    q.op = Op::GetObject;
    q.text = u"x";
    std::string req = EncodeRequest(q);
    for (std::size_t n = 0; n < req.size(); ++n) {
        Request b;
        ASSERT_FALSE(DecodeRequest(std::string_view(req).substr(0, n), b)) << n;
    }
    std::string unknownOp = req;
    // Byte 1 is the op, and no Op has the number 99.
    unknownOp[1] = 99;
    Request b;
    EXPECT_FALSE(DecodeRequest(unknownOp, b));
    // A string that claims more characters than the message holds.
    std::string longString("\x01\x05\x00\x00\x00\x00\xff\xff\xff\x7f", 10);
    // After the version, the op 5 and an empty table, the length of the namespace reads 0x7FFFFFFF
    // with no bytes left. It has to fail on the comparison, before a string of that size is
    // allocated.
    EXPECT_FALSE(DecodeRequest(longString, b));
}

}  // namespace
}  // namespace hostsim::wire
