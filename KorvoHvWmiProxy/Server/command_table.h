#pragma once
// The proxy's commands and their handlers: the full server's table and the
// cached server's, filled before a server is made (the program does it at
// start; a test fills its own).
//
// Each handler class binds its handlers to its rows of the forwarded-command
// table (Basekit/proxycontract/forwarded_commands.h) with one call:
//
//   void BindDiskMethods(wmiproxy::CWmiProxyCommandTable& table) {
//       using M = CHvWmiDiskMethods;
//       static constexpr wmiproxy::SCommandBinding kHandlers[] = {
//           {u"HviAttachVhd", &M::HviAttachVhd},
//           {u"HviGetVhdInfo", &M::HviGetVhdInfo},
//       };
//       table.Bind(wmiproxy::EProxyFamily::DiskMethods, kHandlers);
//   }
//
// A command that no class has bound stays out of the table: a request for it
// fails as an undefined command.
#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/proxycontract/forwarded_commands.h"
#include "KorvoHvWmiProxy/Server/server_context.h"

namespace wmiproxy {

// A command: reads its inputs, writes its outputs, takes WMI connections only
// from the context, and fails by throwing (a tarn::exception or any other
// std::exception, which the table turns into one).
using WmiProxyCommandHandler = void (*)(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output,
                                        std::shared_ptr<CWmiProxyServerContext> context);

// One handler of a class: the command it answers, spelled as the table spells
// it, the full server's handler, and the cached server's for a command that
// the cached server knows (null: the cached server leaves it out).
struct SCommandBinding {
    std::u16string_view name;
    WmiProxyCommandHandler handler;
    WmiProxyCommandHandler cached = nullptr;
};

// Runs the handler of the command as the table does: a tarn::exception it
// throws passes with a trace entry of the table that names the command, any
// other std::exception becomes a tarn::exception of its text raised there,
// and other exceptions pass unchanged (the rules of TARN_RETHROW). What the
// caller receives, the exception's message, is the handler's own.
void RunCommand(std::u16string_view name, WmiProxyCommandHandler handler, const wrap::CInvokeInputArgs& input,
                wrap::CInvokeOutputArgsBuilder& output, const std::shared_ptr<CWmiProxyServerContext>& context);

class CWmiProxyCommandTable {
public:
    CWmiProxyCommandTable() = default;
    CWmiProxyCommandTable(const CWmiProxyCommandTable&) = delete;
    CWmiProxyCommandTable& operator=(const CWmiProxyCommandTable&) = delete;

    // Binds the handlers of one class to its commands. Nothing is bound when
    // one of them fails, with a tarn::exception that names it: "Fatal logic
    // error: Failed to bind method '<name>': " and "Not a command of <class>"
    // (no proxy command of the class has that name, spelled so), "Not a
    // command of the cached server" or "No handler"; a name bound before fails
    // with "Fatal logic error: Failed to add method '<name>': Method already
    // exists".
    void Bind(EProxyFamily family, std::span<const SCommandBinding> handlers);

    // Runs the handler of the name in the full or the cached server's table,
    // the name found without regard to case ("A" to "Z" folded to "a" to "z",
    // every other character by its code); an unknown name fails with "Failed
    // to process undefined [WmiProxy]::<name> method". The handler runs as
    // RunCommand runs it.
    void Invoke(bool cached, const std::u16string& name, const wrap::CInvokeInputArgs& input,
                wrap::CInvokeOutputArgsBuilder& output, const std::shared_ptr<CWmiProxyServerContext>& context) const;
    // The handler of the name, found as Invoke finds it, or null.
    WmiProxyCommandHandler Find(bool cached, std::u16string_view name) const;
    // The number of commands bound in the full or the cached server's table.
    std::size_t Size(bool cached) const;

private:
    struct SNoCaseLess {
        using is_transparent = void;
        bool operator()(std::u16string_view a, std::u16string_view b) const;
    };
    using handlers_t = std::map<std::u16string, WmiProxyCommandHandler, SNoCaseLess>;

    mutable std::shared_mutex lock_;
    handlers_t full_;
    handlers_t cached_;
};

}  // namespace wmiproxy
