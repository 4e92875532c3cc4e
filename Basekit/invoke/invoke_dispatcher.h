#pragma once
// The interface of every object that runs named procedures, and the entry
// functions through which a procedure of an RPC interface hands its call to one.
//
// A transport gives a dispatcher the procedure name and the parsed input
// arguments and gets the output arguments back:
//
//   wrap::CInvokeOutputArgsBuilder out;
//   dispatcher->Invoke(u"EnumLocks", wrap::CInvokeInputArgs(text), out);
//
// The RPC form takes and returns texts; what it returns the caller frees:
//
//   WCHAR* output = nullptr;
//   const wrap::RpcCallResult r = wrap::DispatchRpc(*dispatcher, name, input, &output);
//   if (r.succeeded) { ... free(output); } else { ... free(r.errorText); }
#include <exception>
#include <string>

#include <boost/shared_ptr.hpp>

#include <windows.h>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/runtime/array.h"

namespace wrap {

// A block of bytes of the binary form of a call.
using byte_array_ptr = boost::shared_ptr<cnt::array_t<BYTE>>;

// A procedure: reads its inputs, writes its outputs, fails by throwing an
// exception of the exc:: family.
using InvokeHandler = void (*)(const CInvokeInputArgs& input, CInvokeOutputArgsBuilder& output);

// The name of the one procedure every dispatcher answers itself in the RPC
// entry functions (compared exactly).
extern const char16_t kSerialInvokerQuery[];

class IInvokeDispatcher {
public:
    virtual ~IInvokeDispatcher() = default;

    // Runs the procedure. Must allow concurrent calls.
    virtual void Invoke(const std::u16string& name, const CInvokeInputArgs& input,
                        CInvokeOutputArgsBuilder& output) = 0;
    // The binary form. By default does nothing: the output document and the
    // output block stay as they are.
    virtual void InvokeEx(const std::u16string& name, const CInvokeInputArgs& input, byte_array_ptr inputData,
                          CInvokeOutputArgsBuilder& output, byte_array_ptr outputData);
    // Throws exc::runtime_exc_t "Method [%1] not found" with the name.
    virtual void OnMethodNotFound(const std::u16string& name);
    // Writes an empty trace line and "[SoapEnter] name:input" to "rpc", the
    // input with its credentials masked. Keeps the thread's last error.
    virtual void Enter(const std::u16string& name, const std::u16string& inputText) noexcept;
    // Writes "[SoapExit] name:output" to "rpc", one trailing "\r\n" of the
    // output dropped. Keeps the thread's last error.
    virtual void Exit(const std::u16string& name, const std::u16string& outputText) noexcept;
    // Writes the error line "RPC method call has failed (name)." with the
    // exception to "rpc"; the input is not logged.
    virtual void OnInvokeFailed(const std::u16string& name, const std::u16string& inputText,
                                const std::exception& e) noexcept;
    // false.
    virtual bool IsSerialInvokerEnabled();
    // A call whose output document was printed before (an answer kept as
    // text): true with that text, UTF-8, in `printed`, and then neither
    // Invoke nor Exit runs. By default false.
    virtual bool InvokePrinted(const std::u16string& name, const CInvokeInputArgs& input, std::string& printed);
};

// The result of an entry function: on failure the exception's text in a
// malloc block that the caller frees; null on success.
struct RpcCallResult {
    BYTE succeeded = 0;
    WCHAR* errorText = nullptr;
};

// A failed result with the exception's what() text (converted lossily); an
// empty text, never null, when what() gives none. Null only when no memory is left.
RpcCallResult MakeRpcError(const std::exception& e) noexcept;

// Runs one call for the client of the current RPC call, who must belong to the
// enabled Administrators group: enters COM for the call, parses the input
// document, logs entry and exit unless the input holds "LogOff", answers
// kSerialInvokerQuery itself and hands every other name to Invoke. On success
// `output` receives the printed output document in a malloc block the caller
// frees. Every std::exception is logged through OnInvokeFailed and returned
// through MakeRpcError; `output` is then not set.
RpcCallResult DispatchRpc(IInvokeDispatcher& dispatcher, const WCHAR* name, const WCHAR* input, WCHAR** output);

// The same through InvokeEx with `inputSize` bytes of `inputData` (which may be
// null only for none); on success also the output bytes, in a malloc block
// allocated even for none, and their count.
RpcCallResult DispatchRpcWithBinary(IInvokeDispatcher& dispatcher, const WCHAR* name, const WCHAR* input,
                                    DWORD inputSize, const BYTE* inputData, WCHAR** output, DWORD* outputSize,
                                    BYTE** outputData);

}  // namespace wrap
