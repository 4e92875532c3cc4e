/*
 * Carries one RPC call from raw text to a dispatcher and back. Both entry functions funnel into
 * Dispatch, which checks the caller, parses the input document, runs Invoke or InvokeEx between
 * Enter and Exit, and hands the results out as malloc blocks. A std::exception thrown on the way
 * goes through OnInvokeFailed and MakeRpcError and comes back as text. The order of the steps
 * decides what gets logged, and the output pointers are set only after the last step that can
 * throw.
 */
#include "Basekit/invoke/invoke_dispatcher.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <boost/make_shared.hpp>

#include "Basekit/invoke/com_scope.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/security/rpc_caller.h"
#include "Basekit/xml/xml_text.h"

namespace wrap {

const char16_t kSerialInvokerQuery[] = u"IInvokeDispatcher.IsSerialInvokerEnabled";

// ---- the default operations ----

void IInvokeDispatcher::InvokeEx(const std::u16string&, const CInvokeInputArgs&, byte_array_ptr,
                                 CInvokeOutputArgsBuilder&, byte_array_ptr) {}

void IInvokeDispatcher::OnMethodNotFound(const std::u16string& name) {
    throw exc::runtime_exc_t("Method [%1] not found", util::WideToUtf8(name));
}

// Logging must neither fail the call nor disturb it: exceptions are swallowed, and the last error
// is saved first because the conversions and the log may change it.
void IInvokeDispatcher::Enter(const std::u16string& name, const std::u16string& inputText) noexcept {
    const DWORD lastError = GetLastError();
    try {
        logging::log_section_t& log = logging::rpc_section();
        log.trace(std::string());
        log.trace("[SoapEnter] " + util::WideToUtf8NoThrow(name) + ":" +
                  util::WideToUtf8NoThrow(xml::MaskSecretsW(inputText)));
    } catch (...) {
    }
    SetLastError(lastError);
}

void IInvokeDispatcher::Exit(const std::u16string& name, const std::u16string& outputText) noexcept {
    const DWORD lastError = GetLastError();
    try {
        std::string text = util::WideToUtf8NoThrow(outputText);
        // Drops a single pair, so "one\r\n\r\n" is logged as "one\r\n".
        if (text.ends_with("\r\n")) text.resize(text.size() - 2);
        logging::rpc_section().trace(util::FormatKeepError("[SoapExit] %1:%2", util::WideToUtf8NoThrow(name), text));
    } catch (...) {
    }
    SetLastError(lastError);
}

void IInvokeDispatcher::OnInvokeFailed(const std::u16string& name, const std::u16string&,
                                       const std::exception& e) noexcept {
    logging::rpc_section().error(
        util::FormatKeepError("RPC method call has failed (%1).", util::WideToUtf8NoThrow(name)), e);
}

bool IInvokeDispatcher::IsSerialInvokerEnabled() { return false; }

bool IInvokeDispatcher::InvokePrinted(const std::u16string&, const CInvokeInputArgs&, std::string&) { return false; }

// ---- the RPC entry functions ----

namespace {

// Matches the malloc in Allocate; the caller of the entry functions releases the same blocks with
// free, so new must not be mixed in.
struct FreeBlock {
    void operator()(void* block) const noexcept { std::free(block); }
};
template <class T>
using malloc_ptr = std::unique_ptr<T, FreeBlock>;

// The memory is uninitialized, so T has to be a plain type that is filled afterwards. malloc(0)
// may return null, which would be taken for lack of memory here.
template <class T>
malloc_ptr<T> Allocate(std::size_t count) {
    // A block even for none, so that the caller always has one to free.
    void* block = std::malloc(count ? count * sizeof(T) : 1);
    if (!block) throw std::bad_alloc();
    return malloc_ptr<T>(static_cast<T*>(block));
}

// Copies the terminator too: "ab" takes 3 units, 6 bytes. An empty text still gives a block with
// one zero unit.
malloc_ptr<WCHAR> CopyText(const std::u16string& text) {
    malloc_ptr<WCHAR> copy = Allocate<WCHAR>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return copy;
}

// The binary parts of a call of DispatchRpcWithBinary.
struct SBinaryCall {
    DWORD inputSize;
    const BYTE* inputData;
    DWORD* outputSize;
    BYTE** outputData;
};

// `binary` is null for the text form, and that alone selects Invoke over InvokeEx.
RpcCallResult Dispatch(IInvokeDispatcher& dispatcher, const WCHAR* name, const WCHAR* input, WCHAR** output,
                       const SBinaryCall* binary) {
    static const std::u16string kNotLogged;
    // Declared outside the try so that the handler can still read them after unwinding.
    std::u16string procedure;
    std::u16string inputText;
    // Whether OnInvokeFailed is given the input: once the call is known to be logged.
    bool logged = false;
    try {
        // Copied before the caller check, so that the failure line of a refused call still names
        // the procedure.
        if (name) procedure = name;
        win::rpc::CheckCallerIsAdmin();
        if (!name) throw exc::runtime_exc_t("Procedure name is not specified.");
        if (!input) throw exc::runtime_exc_t("Input arguments is not specified.");
        inputText = input;
        // Declared before the documents and the output block, so they are destroyed while COM is
        // still entered. On failure COM is left before the handler runs.
        const CComScope com;

        const CInvokeInputArgs in(xml::ParseDocument(util::WideToUtf8(inputText)));
        CInvokeOutputArgsBuilder out;
        // Only the presence of the argument counts, not its value. The lookup also throws when the
        // InputArguments root is missing, which therefore happens before Enter.
        const bool quiet = in.FindArgument("LogOff").node != nullptr;
        if (!quiet) {
            logged = true;
            dispatcher.Enter(procedure, inputText);
        }

        byte_array_ptr outputData;
        // Tested before `binary`, so the binary form answers the query as well; outputData then
        // stays null and counts as 0 bytes.
        if (procedure == kSerialInvokerQuery) {
            out.AddWString("IsEnabled", dispatcher.IsSerialInvokerEnabled() ? u"true" : u"false");
        } else if (binary) {
            if (binary->inputSize != 0 && !binary->inputData) throw exc::runtime_exc_t("Input data is not specified.");
            // The dispatcher gets a shared copy, so it doesn't depend on the lifetime of the
            // caller's buffer.
            const auto inputData = boost::make_shared<cnt::array_t<BYTE>>(binary->inputSize);
            if (binary->inputSize != 0) std::memcpy(inputData->data(), binary->inputData, binary->inputSize);
            outputData = boost::make_shared<cnt::array_t<BYTE>>();
            dispatcher.InvokeEx(procedure, in, inputData, out, outputData);
        } else {
            dispatcher.Invoke(procedure, in, out);
        }

        const std::u16string outputText = util::Utf8ToWide(out.Print());
        if (!quiet) dispatcher.Exit(procedure, outputText);

        // Both blocks stay in owning pointers until nothing more can throw; the caller thus gets
        // all outputs or none, and a failed second allocation frees the first.
        malloc_ptr<WCHAR> text = CopyText(outputText);
        if (binary) {
            const std::size_t size = outputData ? outputData->size() : 0;
            // The count goes out as a DWORD: 0x100000000 bytes would be reported as 0.
            if (size > 0xFFFFFFFFu) throw exc::runtime_exc_t("Output data is too large.");
            malloc_ptr<BYTE> data = Allocate<BYTE>(size);
            if (size != 0) std::memcpy(data.get(), outputData->data(), size);
            *binary->outputSize = static_cast<DWORD>(size);
            *binary->outputData = data.release();
        }
        *output = text.release();
        return RpcCallResult{1, nullptr};
    } catch (const std::exception& e) {
        dispatcher.OnInvokeFailed(procedure, logged ? inputText : kNotLogged, e);
        return MakeRpcError(e);
    }
}

}  // namespace

// The result starts as failed with a null text, so an exception during the conversion or
// allocation still leaves a valid failure to return.
RpcCallResult MakeRpcError(const std::exception& e) noexcept {
    RpcCallResult result;
    try {
        const char* what = e.what();
        result.errorText = CopyText(util::Utf8ToWideLossy(what ? what : "")).release();
    } catch (...) {
    }
    return result;
}

RpcCallResult DispatchRpc(IInvokeDispatcher& dispatcher, const WCHAR* name, const WCHAR* input, WCHAR** output) {
    return Dispatch(dispatcher, name, input, output, nullptr);
}

RpcCallResult DispatchRpcWithBinary(IInvokeDispatcher& dispatcher, const WCHAR* name, const WCHAR* input,
                                    DWORD inputSize, const BYTE* inputData, WCHAR** output, DWORD* outputSize,
                                    BYTE** outputData) {
    const SBinaryCall binary{inputSize, inputData, outputSize, outputData};
    return Dispatch(dispatcher, name, input, output, &binary);
}

}  // namespace wrap
