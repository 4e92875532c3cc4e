#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_command_set.h"

#include <string_view>

#include <boost/make_shared.hpp>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"
#include "Basekit/xml/xml_text.h"

namespace qcp {

const char kClientFingerprintArg[] = "ConnectedClientFingerprint";

namespace {

// Bytes that are not UTF-8 fail the command; the message quotes the text with
// them replaced, its credentials masked and shortened.
void RefuseNonUtf8(const std::string& text) {
    if (util::IsUtf8(text)) return;
    const std::string shown = xml::ShortenForLog(xml::MaskSecrets(util::WideToUtf8(util::Utf8ToWide(text))));
    // Shortening may cut a character in two.
    util::Utf8ToWideStrict(text, util::WideToUtf8(util::Utf8ToWide(shown)));
}

// An argument's text as UTF-16; RefuseNonUtf8's failure for bytes that are not UTF-8.
std::u16string WideArgument(const std::string& text) {
    RefuseNonUtf8(text);
    return util::Utf8ToWide(text);
}

// The text as it comes back from UTF-16: itself when it is UTF-8, else with
// what is not UTF-8 replaced.
std::string ThroughWide(std::string text) {
    if (util::IsUtf8(text)) return text;
    return util::WideToUtf8(util::Utf8ToWide(text));
}

// Whether printing a parsed document of this text and parsing it again could
// give another document: a reference ("&") can stand for a character that the
// printer writes as itself or not at all (blanks at the ends of a text,
// "&#x" passed through), and markup ("<!", "<?") for a node that it prints
// otherwise. Without them every node prints as what parses back to it.
bool PrintCanChange(std::string_view text) {
    return text.find('&') != std::string_view::npos || text.find("<!") != std::string_view::npos ||
           text.find("<?") != std::string_view::npos;
}

// The call's input document from "rpcArgs". With a fingerprint entry the
// document must have its root and gets exactly one fingerprint element, the
// entry's value, whatever elements of that name the text held; the document is
// the one its printed form parses to.
wrap::CInvokeInputArgs BuildInvokeInput(const CQCPCommandArgs& args) {
    const std::string text = args.GetString("rpcArgs");
    RefuseNonUtf8(text);
    if (args.Has(kClientFingerprintArg)) {
        const xml::document_ptr parsed = xml::ParseDocument(text);
        xml::GetChildElement(xml::DocumentToNode(parsed), "InputArguments");
        wrap::CInvokeInputArgs input(parsed);
        std::vector<xml::xml_holder_t> stamped;
        xml::GetChildrenByName(input.root, kClientFingerprintArg, stamped);
        for (const xml::xml_holder_t& e : stamped) input.root.node->RemoveChild(e.node);
        const std::string fingerprint = args.GetString(kClientFingerprintArg);
        input.AddWString(kClientFingerprintArg, util::Utf8ToWide(fingerprint));
        // A removed element can leave two texts side by side, which print as one.
        if (stamped.empty() && !PrintCanChange(text) && !PrintCanChange(fingerprint)) return input;
        const std::string printed = xml::PrintDocument(input.document.get());
        return wrap::CInvokeInputArgs(xml::ParseDocument(ThroughWide(printed)));
    }
    return wrap::CInvokeInputArgs(xml::ParseDocument(text));
}

void SetResult(CQCPCommandArgs& result, const wrap::CInvokeOutputArgsBuilder& output) {
    result.SetString("rpcResult", ThroughWide(output.Print()));
}

}  // namespace

CQcpCommandSet::CQcpCommandSet(boost::shared_ptr<wrap::IInvokeDispatcher> dispatcher, bool privileged)
    : dispatcher_(std::move(dispatcher)), privileged_(privileged) {}

std::string CQcpCommandSet::GetClassName() { return "Transport"; }

args_ptr CQcpCommandSet::Execute(command_ptr command) {
    try {
        const std::string& method = command->GetMethodName();
        CQCPCommandArgs& args = *command->GetArgs();
        if (method == "DoRpc") return DoRpc(args, false);
        if (method == "DoRpcWithBinary") return DoRpc(args, true);
        if (method == "DoPrivilegedRpc") {
            if (!privileged_) throw exc::runtime_exc_t("Privileged commands are not allowed for this connection");
            return DoPrivilegedRpc(args);
        }
        throw exc::runtime_exc_t("Unknown or unsupported command: '%1'.", method);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to invoke rpc command", e);
    }
}

args_ptr CQcpCommandSet::DoRpc(CQCPCommandArgs& args, bool alwaysBinary) {
    const std::u16string name = WideArgument(args.GetString("rpcMethod"));
    const wrap::CInvokeInputArgs input = BuildInvokeInput(args);
    wrap::CInvokeOutputArgsBuilder output;
    auto result = std::make_shared<CQCPCommandArgs>();
    if (alwaysBinary || args.HasNonEmptyBinary()) {
        payload_ptr in = args.HasNonEmptyBinary() ? args.TakeBinary() : boost::make_shared<payload_t>();
        auto out = boost::make_shared<payload_t>();
        dispatcher_->InvokeEx(name, input, in, output, out);
        result->SetBinary(out);
    } else {
        dispatcher_->Invoke(name, input, output);
    }
    SetResult(*result, output);
    return result;
}

args_ptr CQcpCommandSet::DoPrivilegedRpc(CQCPCommandArgs& args) {
    const std::u16string name = WideArgument(args.GetString("rpcMethod"));
    const wrap::CInvokeInputArgs input = BuildInvokeInput(args);
    wrap::CInvokeOutputArgsBuilder output;
    dispatcher_->OnMethodNotFound(name);
    auto result = std::make_shared<CQCPCommandArgs>();
    SetResult(*result, output);
    return result;
}

CQCPCommandSetClientWrapper::CQCPCommandSetClientWrapper(command_set_ptr inner, std::string fingerprint)
    : inner_(std::move(inner)), fingerprint_(std::move(fingerprint)) {}

std::string CQCPCommandSetClientWrapper::GetClassName() { return inner_->GetClassName(); }

args_ptr CQCPCommandSetClientWrapper::Execute(command_ptr command) {
    command->GetArgs()->SetString(kClientFingerprintArg, fingerprint_);
    return inner_->Execute(std::move(command));
}

std::vector<command_set_ptr> WrapCommandSets(const std::vector<command_set_ptr>& sets, const std::string& fingerprint) {
    std::vector<command_set_ptr> wrapped;
    wrapped.reserve(sets.size());
    for (const command_set_ptr& set : sets)
        wrapped.push_back(std::make_shared<CQCPCommandSetClientWrapper>(set, fingerprint));
    return wrapped;
}

}  // namespace qcp
