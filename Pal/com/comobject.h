#pragma once
// The reference count and QueryInterface of the COM objects that the platform
// layer makes.
//
// An object is made with new and handed out with one reference, as a class
// factory hands out what it makes: the maker gives that reference to its
// caller, or queries the object for the interface asked and releases its own.
// The last Release deletes the object.
//
//     class Locator final : public pal::ComObject<pal::ComInterface<IWbemLocator, IID_IWbemLocator>> { ... };
//     *ppLocator = new Locator;  // one reference, the caller's
#include <atomic>

#include "Pal/base/winerror.h"
#include "Pal/base/wintypes.h"
#include "Pal/com/unknwn.h"

namespace pal {

// One interface that an object implements, and the identifiers QueryInterface
// gives it for: its own, and those of the interfaces it derives from (but
// IUnknown, which every object answers with its first interface).
template <class Interface, const IID&... kIids>
struct ComInterface {
    using Type = Interface;
    static bool Answers(REFIID iid) { return ((iid == kIids) || ...); }
};

template <class First, class... Rest>
class ComObject : public First::Type, public Rest::Type... {
public:
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = Find(iid);
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    ComObject() = default;
    virtual ~ComObject() = default;

    // Whether the object answers for `iid` of an interface it implements; all of them unless it says otherwise.
    virtual bool Offers(REFIID) const { return true; }

private:
    template <class I>
    void* As(REFIID iid) {
        return I::Answers(iid) ? static_cast<void*>(static_cast<typename I::Type*>(this)) : nullptr;
    }
    void* Find(REFIID iid) {
        if (iid == IID_IUnknown) return static_cast<typename First::Type*>(this);
        if (!Offers(iid)) return nullptr;
        void* found = As<First>(iid);
        ((found = found ? found : As<Rest>(iid)), ...);
        return found;
    }

    std::atomic<ULONG> refs_{1};
};

}  // namespace pal
