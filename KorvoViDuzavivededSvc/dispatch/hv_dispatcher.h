#pragma once
// The service host's dispatcher: the table of the procedures its role offers,
// and the logging and request-identifier translation around every call.
//
//   ServiceRoleFlags() = flagsOfTheRole;                 // before the dispatcher exists
//   auto dispatcher = boost::make_shared<CHvInvokeDispatcher>();
//   wrap::CInvokeOutputArgsBuilder out;
//   dispatcher->Invoke(u"enumlocks", wrap::CInvokeInputArgs(text), out);   // names in any case
//
// One dispatcher serves every connection of its command server at once: the
// table is filled by the constructor and only read afterwards.
#include <atomic>
#include <map>
#include <span>
#include <string>

#include "Basekit/invoke/invoke_dispatcher.h"
#include "KorvoViDuzavivededSvc/dispatch/procedures.h"
#include "KorvoViDuzavivededSvc/dispatch/role_flags.h"

class CHvInvokeDispatcher : public wrap::IInvokeDispatcher {
public:
    // The procedures built into the program, under the process's role flags.
    CHvInvokeDispatcher();
    // The given procedures under the given flags. Writes "[Dispatcher] Adding
    // ... methods" on "hvl" before each group the flags offer, then enters the
    // group's procedures. A procedure without a handler, or a name entered
    // before in any case, fails the construction with a text that names it.
    CHvInvokeDispatcher(std::span<const SLocalProcedure> procedures, const SServiceRoleFlags& flags,
                        HvBinaryHandler writerDocument);

    // Decides from "NoLog" whether the call is logged, writes the entry line,
    // translates the request identifiers, looks the name up without regard to
    // case and runs the handler; `output` then becomes the handler's answer
    // with the caller's own identifier restored. Unknown names fail with
    // "(CHvInvokeDispatcher::Invoke) Unknown command: '%1'." after being
    // logged and translated. On any failure `output` stays as it was.
    void Invoke(const std::u16string& name, const wrap::CInvokeInputArgs& input,
                wrap::CInvokeOutputArgsBuilder& output) override;
    // Only kWriterDocumentProcedure, spelled exactly, with the two blocks; no
    // entry line, no "NoLog", no translation. Other names fail with
    // "(CHvInvokeDispatcher::InvokeEx) Unknown command: '%1'.".
    void InvokeEx(const std::u16string& name, const wrap::CInvokeInputArgs& input, wrap::byte_array_ptr inputData,
                  wrap::CInvokeOutputArgsBuilder& output, wrap::byte_array_ptr outputData) override;
    // Nothing: Invoke writes its own entry line.
    void Enter(const std::u16string& name, const std::u16string& inputText) noexcept override;
    // The exit line, when the latest call of Invoke was logged.
    void Exit(const std::u16string& name, const std::u16string& outputText) noexcept override;

private:
    struct SNoCaseLess {
        bool operator()(const std::u16string& a, const std::u16string& b) const;
    };

    void SoapEnter(const std::u16string& name, const wrap::CInvokeInputArgs& input) const;

    // The decision of the latest call: calls share one flag, the last one wins.
    std::atomic<bool> logCall_{true};
    std::map<std::u16string, wrap::InvokeHandler, SNoCaseLess> procedures_;
    HvBinaryHandler writerDocument_ = nullptr;
};
