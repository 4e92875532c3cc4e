#pragma once
// The proxy's commands and their handlers.
//
// A command family binds its handlers by name, once, before a server is made
// (the program does it at start; a test binds its own):
//
//   auto& bindings = wmiproxy::CWmiProxyCommandBindings::Instance();
//   bindings.Bind(u"HviCreateVm", &wmiproxy::methods::CHvWmiVmMethods::HviCreateVm);
//   bindings.BindCached(u"HviListVms", &wmiproxy::methods::CHvWmiVmMethods::HviListVmsFast);
//
// A server takes the bound names of its list (command_list.h) into its table.
// A name whose family has not bound it stays out of the table, and a request
// for it fails as an undefined command.
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "Basekit/invoke/invoke_args.h"
#include "KorvoHvWmiProxy/Server/server_context.h"

namespace wmiproxy {

// A command: reads its inputs, writes its outputs, takes WMI connections only
// from the context, and fails by throwing (mostly a tarn::exception).
using WmiProxyCommandHandler = void (*)(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output,
                                        std::shared_ptr<CWmiProxyServerContext> context);

class CWmiProxyCommandBindings {
public:
    // The process's bindings, which servers use unless given others.
    static CWmiProxyCommandBindings& Instance();

    CWmiProxyCommandBindings() = default;
    CWmiProxyCommandBindings(const CWmiProxyCommandBindings&) = delete;
    CWmiProxyCommandBindings& operator=(const CWmiProxyCommandBindings&) = delete;

    // Binds a name of the full server's list, spelled as listed. Binding the
    // same handler again changes nothing; a name that is not listed, a null
    // handler or a second handler for a name fails with a tarn::exception
    // "Fatal logic error: ...".
    void Bind(std::u16string_view name, WmiProxyCommandHandler handler);
    // The same for the cached server's list.
    void BindCached(std::u16string_view name, WmiProxyCommandHandler handler);

    // The handler bound to the name, or null.
    WmiProxyCommandHandler Find(std::u16string_view name, bool cached) const;

private:
    void BindIn(std::map<std::u16string, WmiProxyCommandHandler, std::less<>>& bound, bool cached,
                std::u16string_view name, WmiProxyCommandHandler handler);

    mutable std::mutex lock_;
    std::map<std::u16string, WmiProxyCommandHandler, std::less<>> full_;
    std::map<std::u16string, WmiProxyCommandHandler, std::less<>> cached_;
};

// The table of one server: names compared without regard to case ("A" to "Z"
// folded to "a" to "z", every other character by its code).
class CWmiProxyCommandTable {
public:
    // Fails with "Fatal logic error: Failed to add method '<name>': Method
    // already exists" when the name is there in any case.
    void Add(const std::u16string& name, WmiProxyCommandHandler handler);
    // Runs the handler of the name; an unknown name fails with "Failed to
    // process undefined [WmiProxy]::<name> method". What the handler throws
    // passes unchanged.
    void Invoke(const std::u16string& name, const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output,
                const std::shared_ptr<CWmiProxyServerContext>& context) const;
    std::size_t Size() const;

private:
    struct SNoCaseLess {
        bool operator()(const std::u16string& a, const std::u16string& b) const;
    };

    mutable std::shared_mutex lock_;
    std::map<std::u16string, WmiProxyCommandHandler, SNoCaseLess> handlers_;
};

}  // namespace wmiproxy
