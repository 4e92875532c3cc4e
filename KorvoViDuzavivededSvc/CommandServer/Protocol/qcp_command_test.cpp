#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "Basekit/runtime/exceptions.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_test_util.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;
using qcp::CQCPCommandArgs;
using qcp::CQCPCommandResult;
using qcp::CQcpFeatureSet;
using qcp::EFeature;
using qcp::test::Frame;
using qcp::test::Frames;
using qcp::test::ScriptedDevice;

const CQcpFeatureSet kU3A{EFeature::Escape95U3A};
const CQcpFeatureSet kU4Binary{EFeature::Escape95U4, EFeature::BinaryTransferSupport12A};

const char kLongRule[] = "-------------------------------------------------------------------------------\n";
const char kSpacedRule[] = "- - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - -\n";

struct Session {
    explicit Session(std::string input = std::string())
        : device(boost::make_shared<ScriptedDevice>(std::move(input))), stream(device) {}
    boost::shared_ptr<ScriptedDevice> device;
    qcp::utility::CQcpToBinaryAdapterStream stream;
};

std::string CommandXml(const std::string& attributes) {
    return "<QCPCommand class=\"Transport\" method=\"DoRpc\"" + attributes + "/>";
}

std::string ArgsXml(const std::string& key, const std::string& value) {
    return "<QCPCommandArgs><Item key=\"" + key + "\" type=\"EString\" value=\"" + value + "\"/></QCPCommandArgs>";
}

}  // namespace

TEST(QcpCommand, OptionalBooleansOfTheCommandDocument) {
    const struct {
        std::string attribute;
        bool noLog;
    } cases[] = {
        {"", false},
        {" nolog=\"TRUE\"", true},
        {" nolog=\"yes\"", true},
        {" nolog=\"\"", true},
        {" nolog=\"0\"", false},
        {" nolog=\"False\"", false},
        {" nolog=\"FALSE\"", false},
    };
    for (const auto& c : cases) {
        Session s(Frame(CommandXml(c.attribute)) + Frame("<QCPCommandArgs/>"));
        const auto command = qcp::ReadCommand(kU3A, s.stream);
        EXPECT_EQ(command->IsNoLog(), c.noLog) << c.attribute;
        EXPECT_EQ(command->GetClassName(), "Transport");
        EXPECT_EQ(command->GetMethodName(), "DoRpc");
    }
}

TEST(QcpCommand, BinaryDecidesWhetherAThirdFrameBelongsToTheCommand) {
    const std::string next = Frame(CommandXml(""));
    {
        Session s(Frame(CommandXml(" binary=\"0\"")) + Frame(ArgsXml("rpcMethod", "Echo")) + next);
        const auto command = qcp::ReadCommand(kU4Binary, s.stream);
        EXPECT_EQ(command->GetArgs()->GetString("rpcMethod"), "Echo");
        EXPECT_FALSE(command->GetArgs()->GetBinary());
        EXPECT_EQ(s.device->Left(), next.size());
    }
    for (const std::string& payload : {std::string(), std::string("\x00\x01", 2)}) {
        Session s(Frame(CommandXml(" binary=\"true\"")) + Frame(ArgsXml("a", "1")) + Frame(payload) + next);
        const auto command = qcp::ReadCommand(kU4Binary, s.stream);
        EXPECT_EQ(s.device->Left(), next.size());
        const auto& bytes = command->GetArgs()->GetBinary();
        EXPECT_EQ(bytes ? std::string(bytes->begin(), bytes->end()) : std::string("none"),
                  payload.empty() ? std::string("none") : payload);
    }
    // Without the feature the payload frame is refused.
    Session s(Frame(CommandXml(" binary=\"1\"")) + Frame("<QCPCommandArgs/>") + Frame("x"));
    EXPECT_EQ(WhatOf([&] { qcp::ReadCommand(kU3A, s.stream); }),
              "CQCPCommandArgs::ReadBinary(): mutual transfer of binary data is not supported");
}

TEST(QcpCommand, MalformedCommandDocuments) {
    const std::string prefix = "Agent: Failed to parse QCP command: ";
    const struct {
        std::string document, error;
    } cases[] = {
        {"<Command class=\"a\" method=\"b\"/>", prefix + "Root node 'QCPCommand' is not found"},
        {"<QCPCommand class=\"a\" method=\"b\"", prefix + "Root node 'QCPCommand' is not found"},
        {"<QCPCommand method=\"b\"/>", prefix + "Attribute 'class' is not found"},
        {"<QCPCommand class=\"a\"/>", prefix + "Attribute 'method' is not found"},
    };
    for (const auto& c : cases) {
        Session s(Frame(c.document) + Frame("<QCPCommandArgs/>"));
        EXPECT_EQ(WhatOf([&] { qcp::ReadCommand(kU3A, s.stream); }), c.error) << c.document;
    }
}

TEST(QcpResult, FramesOfFailureSuccessAndPayload) {
    {
        Session s;
        CQCPCommandResult::FromError("Agent: it \"failed\"\nsecond line")->Write(kU3A, s.stream);
        EXPECT_EQ(
            Frames(s.device->Written()),
            std::vector<std::string>{
                "<QCPCommandResult result=\"false\" exception='Agent: it &quot;failed&quot;&#x0A;second line' />"});
    }
    {
        Session s;
        CQCPCommandResult::FromArgs(nullptr)->Write(kU3A, s.stream);
        EXPECT_EQ(
            Frames(s.device->Written()),
            (std::vector<std::string>{"<QCPCommandResult result=\"true\" exception=\"\" />", "<QCPCommandArgs />"}));
    }
    auto withPayload = std::make_shared<CQCPCommandArgs>();
    withPayload->SetString("rpcResult", std::string("<OutputArguments />"));
    withPayload->SetBinary(boost::make_shared<qcp::payload_t>(2));
    const auto result = CQCPCommandResult::FromArgs(withPayload);
    const std::vector<std::string> firstTwo{"<QCPCommandResult result=\"true\" exception=\"\" binary=\"true\" />",
                                            "<QCPCommandArgs><Item key=\"rpcResult\" type=\"EString\" "
                                            "value=\"&lt;OutputArguments /&gt;\" /></QCPCommandArgs>"};
    {
        // The first two frames are out before the missing feature is noticed.
        Session s;
        EXPECT_EQ(WhatOf([&] { result->Write(kU3A, s.stream); }),
                  "CQCPCommandArgs::WriteBinary(): mutual transfer of binary data is not supported");
        EXPECT_EQ(Frames(s.device->Written()), firstTwo);
    }
    Session s;
    result->Write(kU4Binary, s.stream);
    auto all = firstTwo;
    all.push_back(std::string(2, '\0'));
    EXPECT_EQ(Frames(s.device->Written()), all);
}

TEST(QcpCommand, LogForms) {
    Session s(Frame("<QCPCommand class=\"Transport\" method=\"DoRpc\"/>") +
              Frame("<QCPCommandArgs><Item key=\"list\" type=\"EStringArray\" value=\"a~nbb~nc~n\"/>"
                    "<Item key=\"pw\" type=\"EPassword\" value=\"x\"/></QCPCommandArgs>"));
    const auto command = qcp::ReadCommand(kU3A, s.stream);
    EXPECT_EQ(command->ToLogString(), std::string(kLongRule) + "Transport.DoRpc\n" +
                                          "  (EStringArray) list =\n  {\n    a,  bb, c  \n  }\n" + kSpacedRule);
    EXPECT_EQ(std::string(kLongRule).size(), 80u);
    EXPECT_EQ(std::string(kSpacedRule).size(), 80u);

    EXPECT_EQ(CQCPCommandResult::FromError("boom")->ToLogString(),
              std::string(kSpacedRule) + "Result exception:\nboom\n" + kLongRule);
    auto outputs = std::make_shared<CQCPCommandArgs>();
    outputs->Set("pw", qcp::CQcpArgValue{false, false, qcp::EArgType::EPassword, "x", {}, {}, {}});
    EXPECT_EQ(CQCPCommandResult::FromArgs(outputs)->ToLogString(), std::string(kSpacedRule) + kLongRule);
    outputs->SetString("rpcResult", std::string("<OutputArguments />"));
    EXPECT_EQ(CQCPCommandResult::FromArgs(outputs)->ToLogString(),
              std::string(kSpacedRule) + "Result\n  (EString) rpcResult = <OutputArguments />\n" + kLongRule);
}

namespace {

// A peer written from the frame and document tables, sharing nothing with the code under test.
constexpr char kPeer[] = R"PY(
import json, struct, sys
import xml.etree.ElementTree as ET

def frames(data):
    at, out = 0, []
    while at < len(data):
        (n,) = struct.unpack_from('<i', data, at)
        out.append(data[at + 4:at + 4 + n]); at += 4 + n
    return out

def frame(b):
    return struct.pack('<I', len(b)) + b

def boolean(v):
    return v is not None and v.lower() != 'false' and v != '0'

def args_from(text, u4):
    root = ET.fromstring(text)
    assert root.tag == 'QCPCommandArgs'
    out = {}
    for item in root:
        kind, value = item.get('type'), decode(item.get('value'), u4)
        if kind == 'EQcpArgs':
            value = args_from(value, u4)
        elif kind == 'EQcpArgsArray':
            value = [args_from(decode(p, u4), u4) for p in value.split('\n')[:-1]]
        elif kind.endswith('Array'):
            value = [decode(p, u4) for p in value.split('\n')[:-1]]
        out[item.get('key')] = [kind, value]
    return out

def args_to(items, u4):
    root = ET.Element('QCPCommandArgs')
    for key, (kind, value) in items.items():
        if kind == 'EQcpArgs':
            value = args_to(value, u4)
        elif kind == 'EQcpArgsArray':
            value = ''.join(encode(args_to(v, u4), u4) + '\n' for v in value)
        elif kind.endswith('Array'):
            value = ''.join(encode(v, u4) + '\n' for v in value)
        ET.SubElement(root, 'Item', key=key, type=kind, value=encode(value, u4))
    return ET.tostring(root, encoding='unicode')

def read_results(path, u4):
    data = frames(open(path, 'rb').read())
    out = []
    while data:
        head = ET.fromstring(data.pop(0).decode('utf-8'))
        assert head.tag == 'QCPCommandResult'
        result = {'result': head.get('result'), 'exception': head.get('exception')}
        if head.get('result') == 'true':
            result['args'] = args_from(data.pop(0).decode('utf-8'), u4)
            if boolean(head.get('binary')):
                result['payload'] = data.pop(0).hex()
        out.append(result)
    print(json.dumps(out, sort_keys=True))

def write_command(path, u4):
    items = {
        'rpcMethod': ['EString', 'Echo'],
        'rpcArgs': ['EString', '<InputArguments><Note value="a &amp; b"/></InputArguments>'],
        'text': ['EString', 'tab\tquote" tilde~ caf\u00e9' + ('\x01' if u4 else '')],
        'list': ['EStringArray', ['a', '', 'x~y\nz']],
        'none': ['EInt32Array', []],
        'nested': ['EQcpArgs', {'n': ['EInt64', '-5'], 'l': ['EGuidArray', ['{g}']]}],
        'sets': ['EQcpArgsArray', [{'a': ['EString', '1']}, {}]],
    }
    command = ET.Element('QCPCommand', {'class': 'Transport', 'method': 'DoRpc', 'nolog': 'TRUE', 'binary': 'yes'})
    with open(path, 'wb') as f:
        f.write(frame(ET.tostring(command, encoding='unicode').encode('utf-8')))
        f.write(frame(args_to(items, u4).encode('utf-8')))
        f.write(frame(bytes([0, 1, 254, 255])))

def read_commands(path, u4):
    data = frames(open(path, 'rb').read())
    out = []
    while data:
        head = ET.fromstring(data.pop(0).decode('utf-8'))
        assert head.tag == 'QCPCommand'
        command = {'class': head.get('class'), 'method': head.get('method'), 'nolog': boolean(head.get('nolog')),
                   'args': args_from(data.pop(0).decode('utf-8'), u4)}
        if boolean(head.get('binary')):
            command['payload'] = data.pop(0).hex()
        out.append(command)
    print(json.dumps(out, sort_keys=True))

def write_results(path, u4):
    def head(attributes):
        return frame(ET.tostring(ET.Element('QCPCommandResult', attributes), encoding='unicode').encode('utf-8'))
    outputs = {
        'rpcResult': ['EString', '<OutputArguments><VmCount value="3"/></OutputArguments>'],
        'list': ['EStringArray', ['a', '', 't\tq"~']],
    }
    with open(path, 'wb') as f:
        f.write(head({'result': 'true', 'exception': '', 'binary': 'true'}))
        f.write(frame(args_to(outputs, u4).encode('utf-8')))
        f.write(frame(bytes([9, 0, 255])))
        f.write(head({'result': 'false', 'exception': 'failed "here"\nFailed to invoke rpc command'}))
        f.write(head({'result': 'TRUE', 'exception': ''}))
        f.write(frame(args_to({}, u4).encode('utf-8')))

modes = {'read': read_results, 'write': write_command, 'read-commands': read_commands, 'write-results': write_results}
mode, path, u4 = sys.argv[1], sys.argv[2], sys.argv[3] == 'u4'
modes[mode](path, u4)
)PY";

std::string Peer(const std::string& args) {
    const std::string script = ::testing::TempDir() + "qcp_peer_" + std::to_string(::getpid()) + ".py";
    std::ofstream(script) << qcp::test::kPythonCoding << kPeer;
    std::string out = korvo::test::RunTool("python3 " + script + " " + args);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void Save(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(QcpExchange, AnIndependentPeerReadsOurResultsAndWritesCommandsWeRead) {
    for (const std::string coding : {"u4", "u3a"}) {
        const CQcpFeatureSet features = coding == "u4"
                                            ? kU4Binary
                                            : CQcpFeatureSet{EFeature::Escape95U3A, EFeature::BinaryTransferSupport12A};
        const std::string path = ::testing::TempDir() + "qcp_exchange_" + std::to_string(::getpid()) + "_" + coding;

        // Results written here, read there.
        auto outputs = std::make_shared<CQCPCommandArgs>();
        outputs->SetString("rpcResult", std::string("<OutputArguments><V value=\"x &amp; y\"/></OutputArguments>"));
        outputs->SetStringList("list", {"a", "", "t\tq\"~"});
        auto inner = std::make_shared<CQCPCommandArgs>();
        inner->SetString("k", std::string("v~\n"));
        outputs->Set("inner", qcp::CQcpArgValue{false, true, qcp::EArgType::EQcpArgs, "", {}, inner, {}});
        outputs->SetBinary(boost::make_shared<qcp::payload_t>(3));
        (*outputs->GetBinary())[2] = 0xAB;
        Session out;
        CQCPCommandResult::FromArgs(outputs)->Write(features, out.stream);
        CQCPCommandResult::FromError("failed \"here\"")->Write(features, out.stream);
        Save(path, out.device->Written());
        EXPECT_EQ(Peer("read " + path + " " + coding),
                  "[{\"args\": {\"inner\": [\"EQcpArgs\", {\"k\": [\"EString\", \"v~\\n\"]}], "
                  "\"list\": [\"EStringArray\", [\"a\", \"\", \"t\\tq\\\"~\"]], "
                  "\"rpcResult\": [\"EString\", \"<OutputArguments><V value=\\\"x &amp; y\\\"/></OutputArguments>\"]}, "
                  "\"exception\": \"\", \"payload\": \"0000ab\", \"result\": \"true\"}, "
                  "{\"exception\": \"failed \\\"here\\\"\", \"result\": \"false\"}]")
            << coding;

        // A command written there, read here.
        Peer("write " + path + " " + coding);
        Session in(Load(path));
        const auto command = qcp::ReadCommand(features, in.stream);
        EXPECT_EQ(in.device->Left(), 0u);
        EXPECT_TRUE(command->IsNoLog());
        EXPECT_EQ(command->GetClassName(), "Transport");
        const auto& args = *command->GetArgs();
        EXPECT_EQ(args.GetString("rpcMethod"), "Echo");
        EXPECT_EQ(args.GetString("rpcArgs"), "<InputArguments><Note value=\"a &amp; b\"/></InputArguments>");
        EXPECT_EQ(args.GetString("text"),
                  "tab\tquote\" tilde~ caf\xC3\xA9" + std::string(coding == "u4" ? "\x01" : ""));
        EXPECT_EQ(*args.GetStringList("list"), (std::vector<std::string>{"a", "", "x~y\nz"}));
        EXPECT_TRUE(args.GetStringList("none")->empty());
        const auto& nested = args.Items().at("nested").nested;
        ASSERT_TRUE(nested);
        EXPECT_EQ(nested->GetString("n"), "-5");
        EXPECT_EQ(*nested->GetStringList("l"), std::vector<std::string>{"{g}"});
        const auto& sets = *args.Items().at("sets").nestedList;
        ASSERT_EQ(sets.size(), 2u);
        EXPECT_EQ(sets[0]->GetString("a"), "1");
        EXPECT_TRUE(sets[1]->Items().empty());
        ASSERT_TRUE(args.GetBinary());
        EXPECT_EQ(std::vector<std::uint8_t>(args.GetBinary()->begin(), args.GetBinary()->end()),
                  (std::vector<std::uint8_t>{0, 1, 254, 255}));
    }
}

TEST(QcpExchange, OurPeerSideWritesCommandsAnIndependentServiceReadsAndReadsItsResults) {
    for (const std::string coding : {"u4", "u3a"}) {
        const CQcpFeatureSet features = coding == "u4"
                                            ? kU4Binary
                                            : CQcpFeatureSet{EFeature::Escape95U3A, EFeature::BinaryTransferSupport12A};
        const std::string path = ::testing::TempDir() + "qcp_peer_side_" + std::to_string(::getpid()) + "_" + coding;

        // Commands written here, read there.
        auto args = std::make_shared<CQCPCommandArgs>();
        args->SetString("rpcMethod", std::string("HviListVms"));
        args->SetString("rpcArgs", std::string("<InputArguments><Note value=\"a &amp; b\"/></InputArguments>"));
        args->SetStringList("SupportedFeatures", {"Serialization.Escape95U4", "", "t\tq\"~"});
        auto withPayload = std::make_shared<CQCPCommandArgs>();
        withPayload->SetBinary(boost::make_shared<qcp::payload_t>(2));
        (*withPayload->GetBinary())[1] = 0xFE;
        auto emptyPayload = std::make_shared<CQCPCommandArgs>();
        emptyPayload->SetBinary(boost::make_shared<qcp::payload_t>());
        Session out;
        qcp::CQCPCommand("Transport", "DoRpc", args).Write(features, out.stream);
        qcp::CQCPCommand("Transport", "DoRpcWithBinary", withPayload, true).Write(features, out.stream);
        qcp::CQCPCommand("!", "FinishSession", emptyPayload).Write(features, out.stream);
        Save(path, out.device->Written());
        EXPECT_EQ(Peer("read-commands " + path + " " + coding),
                  "[{\"args\": {\"SupportedFeatures\": [\"EStringArray\", [\"Serialization.Escape95U4\", \"\", "
                  "\"t\\tq\\\"~\"]], \"rpcArgs\": [\"EString\", \"<InputArguments><Note value=\\\"a &amp; "
                  "b\\\"/></InputArguments>\"], \"rpcMethod\": [\"EString\", \"HviListVms\"]}, \"class\": "
                  "\"Transport\", \"method\": \"DoRpc\", \"nolog\": false}, "
                  "{\"args\": {}, \"class\": \"Transport\", \"method\": \"DoRpcWithBinary\", \"nolog\": true, "
                  "\"payload\": \"00fe\"}, "
                  "{\"args\": {}, \"class\": \"!\", \"method\": \"FinishSession\", \"nolog\": false}]")
            << coding;

        // Results written there, read here, one after the other from one stream.
        Peer("write-results " + path + " " + coding);
        Session in(Load(path));
        const auto success = CQCPCommandResult::Read(features, in.stream);
        EXPECT_FALSE(success->IsException());
        EXPECT_EQ(success->GetArgs()->GetString("rpcResult"),
                  "<OutputArguments><VmCount value=\"3\"/></OutputArguments>");
        EXPECT_EQ(*success->GetArgs()->GetStringList("list"), (std::vector<std::string>{"a", "", "t\tq\"~"}));
        ASSERT_TRUE(success->GetArgs()->GetBinary());
        EXPECT_EQ(
            std::vector<std::uint8_t>(success->GetArgs()->GetBinary()->begin(), success->GetArgs()->GetBinary()->end()),
            (std::vector<std::uint8_t>{9, 0, 255}));
        const auto failure = CQCPCommandResult::Read(features, in.stream);
        EXPECT_TRUE(failure->IsException());
        EXPECT_EQ(failure->GetExceptionText(), "failed \"here\"\nFailed to invoke rpc command");
        EXPECT_TRUE(failure->GetArgs()->Items().empty());
        const auto empty = CQCPCommandResult::Read(features, in.stream);
        EXPECT_FALSE(empty->IsException());
        EXPECT_TRUE(empty->GetArgs()->Items().empty());
        EXPECT_EQ(in.device->Left(), 0u);
    }
}

TEST(QcpResult, MalformedResultDocumentsAndPayloadWithoutTheFeature) {
    const std::string prefix = "Agent: Failed to parse QCP command result: ";
    const struct {
        std::string document, error;
    } cases[] = {
        {"<QCPCommand result=\"true\"/>", prefix + "Root node 'QCPCommandResult' is not found"},
        {"<QCPCommandResult result=\"true\"", prefix + "Root node 'QCPCommandResult' is not found"},
        {"", prefix + "Root node 'QCPCommandResult' is not found"},
        {"<QCPCommandResult exception=\"x\"/>", prefix + "Attribute 'result' is not found"},
    };
    for (const auto& c : cases) {
        Session s(Frame(c.document) + Frame("<QCPCommandArgs/>"));
        EXPECT_EQ(WhatOf([&] { CQCPCommandResult::Read(kU3A, s.stream); }), c.error) << c.document;
    }
    // A payload announced in a session without the feature is refused, not taken for the next result.
    Session s(Frame("<QCPCommandResult result=\"true\" exception=\"\" binary=\"true\"/>") + Frame("<QCPCommandArgs/>") +
              Frame("xy"));
    EXPECT_EQ(WhatOf([&] { CQCPCommandResult::Read(kU3A, s.stream); }),
              "CQCPCommandArgs::ReadBinary(): mutual transfer of binary data is not supported");
    // A failure carries no arguments frame: the next frame stays for the next result.
    Session f(Frame("<QCPCommandResult result=\"false\"/>") + Frame("<QCPCommandArgs/>"));
    const auto failed = CQCPCommandResult::Read(kU3A, f.stream);
    EXPECT_TRUE(failed->IsException());
    EXPECT_EQ(failed->GetExceptionText(), "");
    EXPECT_EQ(f.device->Left(), std::string(Frame("<QCPCommandArgs/>")).size());
}
