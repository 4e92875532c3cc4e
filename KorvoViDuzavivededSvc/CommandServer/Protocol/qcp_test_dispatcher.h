#pragma once
// Test helpers of the command sessions: the frames of a command, a
// dispatcher of echo procedures that records its calls, and the input
// document of a stamped call as the long way makes it.
#include <mutex>
#include <string>
#include <vector>

#include "Basekit/invoke/invoke_dispatcher.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_args.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_test_util.h"

namespace qcp::test {

// The frames of a command: its document, its arguments in the coding of
// `features` and, when given, the payload.
inline std::string CommandFrames(const std::string& className, const std::string& method, const CQCPCommandArgs& args,
                                 const CQcpFeatureSet& features, const std::string* payload = nullptr,
                                 const std::string& extra = std::string()) {
    std::string doc = "<QCPCommand class=\"" + className + "\" method=\"" + method + "\"" + extra;
    if (payload) doc += " binary=\"true\"";
    std::string out = Frame(doc + "/>") + Frame(args.ToXml(features));
    if (payload) out += Frame(*payload);
    return out;
}

// "Echo" answers every input argument with its "value", "Sink" with nothing,
// "Fail" throws; other names are unknown. The binary form answers the input
// bytes reversed ("Sink": no bytes). Every call is recorded, unless the
// dispatcher is made with `record` false: a server that takes calls without
// end (a measure of its memory) keeps nothing of them.
class EchoDispatcher : public wrap::IInvokeDispatcher {
public:
    explicit EchoDispatcher(bool record = true) : record_(record) {}

    struct Call {
        std::string entry;    // "Invoke" or "InvokeEx"
        std::string name;     // UTF-8
        std::string input;    // the printed input document
        std::string payload;  // the input bytes
    };

    void Invoke(const std::u16string& name, const wrap::CInvokeInputArgs& input,
                wrap::CInvokeOutputArgsBuilder& output) override {
        Record("Invoke", name, input, nullptr);
        Answer(name, input, output);
    }
    void InvokeEx(const std::u16string& name, const wrap::CInvokeInputArgs& input, wrap::byte_array_ptr inputData,
                  wrap::CInvokeOutputArgsBuilder& output, wrap::byte_array_ptr outputData) override {
        Record("InvokeEx", name, input, inputData);
        Answer(name, input, output);
        if (inputData && outputData && name != u"Sink")
            for (auto it = inputData->end(); it != inputData->begin();) outputData->push_back(*--it);
    }

    std::vector<Call> Calls() const {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }

private:
    void Record(const char* entry, const std::u16string& name, const wrap::CInvokeInputArgs& input,
                const wrap::byte_array_ptr& data) {
        if (!record_) return;
        Call call{entry, util::WideToUtf8(name), xml::PrintDocument(input.document.get()), {}};
        if (data) call.payload.assign(data->begin(), data->end());
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(std::move(call));
    }
    static void Answer(const std::u16string& name, const wrap::CInvokeInputArgs& input,
                       wrap::CInvokeOutputArgsBuilder& output) {
        if (name == u"Sink") return;
        if (name == u"Fail") throw exc::runtime_exc_t("The procedure failed.");
        if (name != u"Echo") throw exc::runtime_exc_t("(Echo) Unknown command: '%1'.", util::WideToUtf8(name));
        for (const TiXmlElement* e = input.root.element()->FirstChildElement(); e; e = e->NextSiblingElement()) {
            const std::string* value = e->Attribute(std::string("value"));
            output.AddWString(e->ValueStr(), util::Utf8ToWide(value ? *value : std::string()));
        }
    }

    const bool record_;
    mutable std::mutex lock_;
    std::vector<Call> calls_;
};

// Every node of a document, one a line: depth, kind, value, and the attributes
// of an element, each text with its length.
inline void Dump(const TiXmlNode* node, int depth, std::string& out) {
    const auto text = [](const std::string& t) { return std::to_string(t.size()) + ":" + t; };
    out += std::to_string(depth) + " " + std::to_string(node->Type()) + " " + text(node->ValueStr());
    if (const TiXmlText* t = node->ToText()) out += t->CDATA() ? " cdata" : "";
    if (const TiXmlElement* e = node->ToElement())
        for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next())
            out += " " + text(a->NameTStr()) + "=" + text(a->ValueStr());
    out += "\n";
    for (const TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling()) Dump(c, depth + 1, out);
}

inline std::string Dump(const TiXmlDocument& doc) {
    std::string out;
    Dump(&doc, 0, out);
    return out + xml::PrintDocument(&doc);
}

// Records the input document of every call.
class DocumentRecorder : public wrap::IInvokeDispatcher {
public:
    void Invoke(const std::u16string&, const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder&) override {
        documents.push_back(Dump(*input.document));
    }
    std::vector<std::string> documents;
};

// The input document a procedure gets from a fingerprint and "rpcArgs" (UTF-8),
// made the long way: through UTF-16, parsed, stamped, printed, through UTF-16
// again and parsed again.
inline std::string StampedTheLongWay(const std::string& rpcArgs, const std::string& fingerprint) {
    wrap::CInvokeInputArgs input(util::Utf8ToWide(rpcArgs));
    std::vector<xml::xml_holder_t> stamped;
    xml::GetChildrenByName(input.root, "ConnectedClientFingerprint", stamped);
    for (const xml::xml_holder_t& e : stamped) input.root.node->RemoveChild(e.node);
    input.AddWString("ConnectedClientFingerprint", util::Utf8ToWide(fingerprint));
    const std::string printed = xml::PrintDocument(input.document.get());
    return Dump(*xml::ParseDocument(util::WideToUtf8(util::Utf8ToWide(printed))));
}

}  // namespace qcp::test
