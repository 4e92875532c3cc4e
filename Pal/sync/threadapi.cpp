#include "Pal/sync/threadapi.h"

#include <pthread.h>

#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/sync/waitable.h"
#include "Pal/textcodec/textcodec.h"
#include "Pal/threads/processthreads.h"

namespace pal {
namespace {

class ThreadObject : public OneShotWaitable {
public:
    std::atomic<DWORD> exitCode{STILL_ACTIVE};
    std::atomic<DWORD> threadId{0};
    std::shared_ptr<OneShotWaitable> started = std::make_shared<OneShotWaitable>();
};

}  // namespace
}  // namespace pal

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId) {
    if (!start || (creationFlags & CREATE_SUSPENDED)) {
        return pal::Fail(ERROR_INVALID_PARAMETER, nullptr);
    }
    auto obj = std::make_shared<pal::ThreadObject>();
    try {
        std::thread([obj, start, parameter] {
            obj->threadId.store(GetCurrentThreadId());
            obj->started->Signal();
            DWORD code = start(parameter);
            obj->exitCode.store(code);
            obj->Signal();
        }).detach();
    } catch (const std::system_error&) {
        return pal::Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    // The id is known once the thread runs.
    const std::shared_ptr<pal::Waitable> started[] = {obj->started};
    pal::WaitForObjects(started, false, INFINITE);
    if (threadId) *threadId = obj->threadId.load();
    return pal::InsertHandle(obj);
}

void GetCurrentThreadStackLimits(ULONG_PTR* lowLimit, ULONG_PTR* highLimit) {
    std::uintptr_t low = 0, high = 0;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* lowest = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attributes, &lowest, &size) == 0) {
            low = reinterpret_cast<std::uintptr_t>(lowest);
            high = low + size;
        }
        pthread_attr_destroy(&attributes);
    }
    if (lowLimit) *lowLimit = low;
    if (highLimit) *highLimit = high;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    auto obj = pal::ReferenceHandleAs<pal::ThreadObject>(thread);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    *exitCode = obj->exitCode.load();
    return TRUE;
}

DWORD GetThreadId(HANDLE thread) {
    if (thread == pal::CurrentThreadPseudoHandle()) return GetCurrentThreadId();
    auto obj = pal::ReferenceHandleAs<pal::ThreadObject>(thread);
    return obj ? obj->threadId.load() : pal::Fail(ERROR_INVALID_HANDLE, DWORD{0});
}

HRESULT SetThreadDescription(HANDLE thread, PCWSTR description) {
    if (!description) return E_INVALIDARG;
    if (thread != pal::CurrentThreadPseudoHandle() && GetThreadId(thread) != GetCurrentThreadId())
        return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    // A thread name is shown, never looked up: what is no UTF-16 becomes U+FFFD.
    std::string name = pal::textcodec::Utf16ToUtf8(description, pal::textcodec::BadInput::Replace).text;
    // The system holds 15 bytes; cut at a whole character.
    name.resize(pal::textcodec::WholePrefix(name, 15));
    int r = pthread_setname_np(pthread_self(), name.c_str());
    return r == 0 ? S_OK : HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
}

BOOL IsDebuggerPresent() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10)) != 0 ? TRUE : FALSE;
    }
    return FALSE;
}
