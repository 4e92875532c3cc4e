#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_command.h"

#include <tinyxml.h>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/xml/xml_holder.h"

namespace qcp {

const char kProtocolClass[] = "!";

namespace {

const char kLongRule[] = "-------------------------------------------------------------------------------\n";
const char kSpacedRule[] = "- - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - -\n";
const char kCommandError[] = "Agent: Failed to parse QCP command: ";
const char kResultError[] = "Agent: Failed to parse QCP command result: ";

bool OptionalBool(const TiXmlElement& element, const char* name) {
    const std::string* value = element.Attribute(std::string(name));
    return value && util::ParseBool(*value);
}

// The root element of the name in one frame; none, or text that is no XML, fails with `error`.
xml::document_ptr ReadDocument(CQCPStream& stream, const char* rootName, const std::string& error) {
    const std::string text = stream.ReadString();
    xml::document_ptr doc;
    try {
        doc = xml::ParseDocument(text);
    } catch (const std::exception&) {
        doc.reset();
    }
    if (!doc || !doc->FirstChildElement(rootName)) throw exc::runtime_exc_t(error);
    return doc;
}

}  // namespace

CQCPCommand::CQCPCommand()
    : className_(kProtocolClass), methodName_(kProtocolClass), args_(std::make_shared<CQCPCommandArgs>()) {}

CQCPCommand::CQCPCommand(std::string className, std::string methodName, args_ptr args, bool noLog)
    : className_(std::move(className)),
      methodName_(std::move(methodName)),
      args_(args ? std::move(args) : std::make_shared<CQCPCommandArgs>()),
      noLog_(noLog) {}

void CQCPCommand::Read(const CQcpFeatureSet& features, CQCPStream& stream) {
    const xml::document_ptr doc = ReadDocument(stream, "QCPCommand",
                                               std::string(kCommandError) + "Root node 'QCPCommand' is not found");
    const TiXmlElement* root = doc->FirstChildElement("QCPCommand");
    const std::string* className = root->Attribute(std::string("class"));
    if (!className) throw exc::runtime_exc_t(std::string(kCommandError) + "Attribute 'class' is not found");
    const std::string* methodName = root->Attribute(std::string("method"));
    if (!methodName) throw exc::runtime_exc_t(std::string(kCommandError) + "Attribute 'method' is not found");
    className_ = *className;
    methodName_ = *methodName;
    noLog_ = OptionalBool(*root, "nolog");
    const bool binary = OptionalBool(*root, "binary");
    args_ = std::make_shared<CQCPCommandArgs>();
    args_->Read(features, stream);
    if (binary) args_->ReadBinary(features, stream);
}

void CQCPCommand::Write(const CQcpFeatureSet& features, CQCPStream& stream) const {
    TiXmlDocument doc;
    auto* root = new TiXmlElement("QCPCommand");
    doc.LinkEndChild(root);
    root->SetAttribute("class", className_);
    root->SetAttribute("method", methodName_);
    if (noLog_) root->SetAttribute("nolog", "true");
    const bool binary = args_->HasNonEmptyBinary();
    if (binary) root->SetAttribute("binary", "true");
    stream.WriteString(xml::PrintDocument(&doc));
    args_->Write(features, stream);
    if (binary) args_->WriteBinary(features, stream);
}

std::string CQCPCommand::ToLogString() const {
    return kLongRule + className_ + "." + methodName_ + "\n" + args_->ToLogString() + kSpacedRule;
}

command_ptr ReadCommand(const CQcpFeatureSet& features, CQCPStream& stream) {
    auto command = std::make_shared<CQCPCommand>();
    command->Read(features, stream);
    return command;
}

result_ptr CQCPCommandResult::FromArgs(args_ptr args) {
    auto result = std::make_shared<CQCPCommandResult>();
    result->args_ = args ? std::move(args) : std::make_shared<CQCPCommandArgs>();
    return result;
}

result_ptr CQCPCommandResult::FromError(std::string text) {
    auto result = std::make_shared<CQCPCommandResult>();
    result->isException_ = true;
    result->exceptionText_ = std::move(text);
    result->args_ = std::make_shared<CQCPCommandArgs>();
    return result;
}

void CQCPCommandResult::Write(const CQcpFeatureSet& features, CQCPStream& stream) const {
    TiXmlDocument doc;
    auto* root = new TiXmlElement("QCPCommandResult");
    doc.LinkEndChild(root);
    root->SetAttribute("result", isException_ ? "false" : "true");
    root->SetAttribute("exception", exceptionText_);
    if (args_->HasNonEmptyBinary()) root->SetAttribute("binary", "true");
    stream.WriteString(xml::PrintDocument(&doc));
    if (isException_) return;
    args_->Write(features, stream);
    if (args_->HasNonEmptyBinary()) args_->WriteBinary(features, stream);
}

result_ptr CQCPCommandResult::Read(const CQcpFeatureSet& features, CQCPStream& stream) {
    const xml::document_ptr doc = ReadDocument(stream, "QCPCommandResult",
                                               std::string(kResultError) + "Root node 'QCPCommandResult' is not found");
    const TiXmlElement* root = doc->FirstChildElement("QCPCommandResult");
    if (!root->Attribute(std::string("result")))
        throw exc::runtime_exc_t(std::string(kResultError) + "Attribute 'result' is not found");
    auto result = std::make_shared<CQCPCommandResult>();
    result->isException_ = !OptionalBool(*root, "result");
    if (const std::string* text = root->Attribute(std::string("exception"))) result->exceptionText_ = *text;
    result->args_ = std::make_shared<CQCPCommandArgs>();
    if (result->isException_) return result;
    result->args_->Read(features, stream);
    if (OptionalBool(*root, "binary")) result->args_->ReadBinary(features, stream);
    return result;
}

std::string CQCPCommandResult::ToLogString() const {
    std::string out = kSpacedRule;
    if (isException_) {
        out += "Result exception:\n" + exceptionText_ + "\n";
    } else if (const std::string args = args_->ToLogString(); !args.empty()) {
        out += "Result\n" + args;
    }
    return out + kLongRule;
}

}  // namespace qcp
