#pragma once
// Test helpers of the command sessions: the frames of a command, and a
// dispatcher of echo procedures that records its calls.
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
// bytes reversed ("Sink": no bytes). Every call is recorded.
class EchoDispatcher : public wrap::IInvokeDispatcher {
public:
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

    mutable std::mutex lock_;
    std::vector<Call> calls_;
};

}  // namespace qcp::test
