#pragma once
// Command sets: the classes of commands a session serves beside the protocol's
// own. "Transport" is the one this service offers: it hands procedure calls to
// the invoke dispatcher.
//
//   Transport.DoRpc            rpcMethod, rpcArgs ("InputArguments" XML) -> rpcResult ("OutputArguments" XML)
//   Transport.DoRpcWithBinary  the same, always through InvokeEx with the payload
//   Transport.DoPrivilegedRpc  only on a privileged set
//
//   auto transport = std::make_shared<qcp::CQcpCommandSet>(dispatcher, false);
//   auto sets = qcp::WrapCommandSets({transport}, clientFingerprint);   // per session
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Basekit/invoke/invoke_dispatcher.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_command.h"

namespace qcp {

class IClassObject {
public:
    virtual std::string GetClassName() = 0;
    virtual ~IClassObject() = default;
};

class IQCPCommandSet : public IClassObject {
public:
    // The output arguments of the command; a failure becomes the command's error result.
    virtual args_ptr Execute(command_ptr command) = 0;
};

using command_set_ptr = std::shared_ptr<IQCPCommandSet>;

// The argument that carries the authenticated client's certificate fingerprint.
extern const char kClientFingerprintArg[];

class CQcpCommandSet : public IQCPCommandSet {
public:
    // `privileged` allows "DoPrivilegedRpc". Keeps no state of its own, so any
    // number of sessions may call one set at once.
    CQcpCommandSet(boost::shared_ptr<wrap::IInvokeDispatcher> dispatcher, bool privileged);

    // "Transport".
    std::string GetClassName() override;
    // Methods by exact name; another fails with "Unknown or unsupported command:
    // '<method>'.", "DoPrivilegedRpc" on a set that is not privileged with
    // "Privileged commands are not allowed for this connection". Every failure
    // gets the entry "Failed to invoke rpc command".
    args_ptr Execute(command_ptr command) override;

private:
    args_ptr DoRpc(CQCPCommandArgs& args, bool alwaysBinary);
    args_ptr DoPrivilegedRpc(CQCPCommandArgs& args);

    boost::shared_ptr<wrap::IInvokeDispatcher> dispatcher_;
    bool privileged_;
};

// Stamps the fingerprint of the session's client into every command, replacing
// whatever the client sent under that name, and hands it to the inner set.
class CQCPCommandSetClientWrapper : public IQCPCommandSet {
public:
    CQCPCommandSetClientWrapper(command_set_ptr inner, std::string fingerprint);

    // The inner set's class.
    std::string GetClassName() override;
    args_ptr Execute(command_ptr command) override;

private:
    command_set_ptr inner_;
    std::string fingerprint_;  // upper-case hexadecimal SHA-1, or empty
};

// One wrapper with the fingerprint over each set, in order.
std::vector<command_set_ptr> WrapCommandSets(const std::vector<command_set_ptr>& sets, const std::string& fingerprint);

}  // namespace qcp
