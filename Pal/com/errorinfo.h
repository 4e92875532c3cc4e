#pragma once
// The per-thread COM error object.
#include "Pal/com/oleauto.h"
#include "Pal/com/unknwn.h"

// {1CF2B120-547D-101B-8E65-08002B2BD119}
inline constexpr IID IID_IErrorInfo = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

struct IErrorInfo : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetGUID(GUID* guid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSource(BSTR* source) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* helpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* helpContext) = 0;

protected:
    ~IErrorInfo() = default;
};

// Hands the thread's error object to the caller (who releases it) and clears it:
// S_OK with the object, S_FALSE with null when the thread has none. reserved must be 0.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** errorInfo);
// Replaces the thread's error object (null clears it); the thread keeps a reference.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* errorInfo);
