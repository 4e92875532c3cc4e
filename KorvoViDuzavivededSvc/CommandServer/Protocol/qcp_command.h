#pragma once
// A command of the peer (a command set's class, a method and an argument set)
// and the result that answers it, with the frames that carry each:
//
//   peer -> service: "QCPCommand" document, its arguments, the payload when "binary" is true
//   service -> peer: "QCPCommandResult" document, then on success the output
//                    arguments and the payload when there is one
//
//   auto command = qcp::ReadCommand(*features, *stream);
//   auto result = qcp::CQCPCommandResult::FromArgs(outputs);
//   result->Write(*features, *stream);
//
// The peer's side writes commands and reads results in the same formats:
//
//   qcp::CQCPCommand("Transport", "DoRpc", args).Write(*features, *stream);
//   auto answer = qcp::CQCPCommandResult::Read(*features, *stream);
#include <memory>
#include <string>

#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_args.h"

namespace qcp {

// The class of the protocol's own commands.
extern const char kProtocolClass[];

class CQCPCommand {
public:
    // Class and method "!", no arguments, logged.
    CQCPCommand();
    // A command to send; null arguments are an empty set.
    CQCPCommand(std::string className, std::string methodName, args_ptr args, bool noLog = false);

    // Reads the frames of one command: the document (failures "Agent: Failed to
    // parse QCP command: Root node 'QCPCommand' is not found" and "...: Attribute
    // 'class' is not found" / "'method'"), the arguments, and the payload when
    // "binary" is true. The optional booleans "nolog" and "binary" are false
    // when absent, "0" or "false" in any case, and true for any other text.
    void Read(const CQcpFeatureSet& features, CQCPStream& stream);
    // The frames of the command as the peer sends them: the document ("nolog"
    // only when set, "binary" when the arguments carry a payload that is not
    // empty), the arguments, and that payload, whose writing checks the
    // features and the stream only after the first two frames have gone.
    void Write(const CQcpFeatureSet& features, CQCPStream& stream) const;
    // The rule of 79 dashes, "class.method", the arguments' log form and the
    // rule of 40 spaced dashes.
    std::string ToLogString() const;

    const std::string& GetClassName() const { return className_; }
    const std::string& GetMethodName() const { return methodName_; }
    const args_ptr& GetArgs() const { return args_; }
    bool IsNoLog() const { return noLog_; }

private:
    std::string className_;
    std::string methodName_;
    args_ptr args_;
    bool noLog_ = false;
};

using command_ptr = std::shared_ptr<CQCPCommand>;

// A new command read from the stream.
command_ptr ReadCommand(const CQcpFeatureSet& features, CQCPStream& stream);

class CQCPCommandResult;
using result_ptr = std::shared_ptr<CQCPCommandResult>;

class CQCPCommandResult {
public:
    // Success with the arguments (an empty set when null).
    static result_ptr FromArgs(args_ptr args);
    // Failure with the text and an empty argument set.
    static result_ptr FromError(std::string text);

    // The result document; on success then the arguments (always) and a payload
    // that is not empty, whose writing checks the features and the stream only
    // after the first two frames have gone.
    void Write(const CQcpFeatureSet& features, CQCPStream& stream) const;
    // The frames of a result as the peer reads them: the document (failures
    // "Agent: Failed to parse QCP command result: Root node 'QCPCommandResult'
    // is not found" and "...: Attribute 'result' is not found"; "result" is an
    // optional boolean, an absent "exception" the empty text), then on success
    // the arguments and, when "binary" is true, the payload.
    static result_ptr Read(const CQcpFeatureSet& features, CQCPStream& stream);
    // The rule of 40 spaced dashes, the failure or the arguments, the rule of 79.
    std::string ToLogString() const;

    bool IsException() const { return isException_; }
    const std::string& GetExceptionText() const { return exceptionText_; }
    const args_ptr& GetArgs() const { return args_; }

private:
    bool isException_ = false;
    std::string exceptionText_;
    args_ptr args_;
};

}  // namespace qcp
