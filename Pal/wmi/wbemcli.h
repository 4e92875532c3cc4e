#pragma once
// The WMI client interfaces: the locator that connects to a namespace, the
// services of a namespace, query result enumerators and WMI objects. The WMI
// service they reach is the simulated host's (HostSim), through the socket of
// the current host root.
#include "Pal/base/winerror.h"
#include "Pal/base/wintypes.h"
#include "Pal/com/oleauto.h"
#include "Pal/com/safearray.h"
#include "Pal/com/unknwn.h"
#include "Pal/com/variant.h"

using CIMTYPE = LONG;

enum CIMTYPE_ENUMERATION : LONG {
    CIM_ILLEGAL = 0xFFF,
    CIM_EMPTY = 0,
    CIM_SINT8 = 16,
    CIM_UINT8 = 17,
    CIM_SINT16 = 2,
    CIM_UINT16 = 18,
    CIM_SINT32 = 3,
    CIM_UINT32 = 19,
    CIM_SINT64 = 20,
    CIM_UINT64 = 21,
    CIM_REAL32 = 4,
    CIM_REAL64 = 5,
    CIM_BOOLEAN = 11,
    CIM_STRING = 8,
    CIM_DATETIME = 101,
    CIM_REFERENCE = 102,
    CIM_CHAR16 = 103,
    CIM_OBJECT = 13,
    CIM_FLAG_ARRAY = 0x2000,
};

// Result codes of WMI.
enum WBEMSTATUS : LONG {
    WBEM_NO_ERROR = 0,
    WBEM_S_NO_ERROR = 0,
    WBEM_S_FALSE = 1,
    WBEM_S_TIMEDOUT = 0x40004,
    WBEM_S_NO_MORE_DATA = 0x40005,
    WBEM_E_FAILED = static_cast<LONG>(0x80041001),
    WBEM_E_NOT_FOUND = static_cast<LONG>(0x80041002),
    WBEM_E_ACCESS_DENIED = static_cast<LONG>(0x80041003),
    WBEM_E_PROVIDER_FAILURE = static_cast<LONG>(0x80041004),
    WBEM_E_TYPE_MISMATCH = static_cast<LONG>(0x80041005),
    WBEM_E_OUT_OF_MEMORY = static_cast<LONG>(0x80041006),
    WBEM_E_INVALID_CONTEXT = static_cast<LONG>(0x80041007),
    WBEM_E_INVALID_PARAMETER = static_cast<LONG>(0x80041008),
    WBEM_E_NOT_AVAILABLE = static_cast<LONG>(0x80041009),
    WBEM_E_CRITICAL_ERROR = static_cast<LONG>(0x8004100A),
    WBEM_E_NOT_SUPPORTED = static_cast<LONG>(0x8004100C),
    WBEM_E_INVALID_SUPERCLASS = static_cast<LONG>(0x8004100D),
    WBEM_E_INVALID_NAMESPACE = static_cast<LONG>(0x8004100E),
    WBEM_E_INVALID_OBJECT = static_cast<LONG>(0x8004100F),
    WBEM_E_INVALID_CLASS = static_cast<LONG>(0x80041010),
    WBEM_E_TRANSPORT_FAILURE = static_cast<LONG>(0x80041015),
    WBEM_E_INVALID_OPERATION = static_cast<LONG>(0x80041016),
    WBEM_E_INVALID_QUERY = static_cast<LONG>(0x80041017),
    WBEM_E_INVALID_QUERY_TYPE = static_cast<LONG>(0x80041018),
    WBEM_E_ALREADY_EXISTS = static_cast<LONG>(0x80041019),
    WBEM_E_UNEXPECTED = static_cast<LONG>(0x8004101D),
    WBEM_E_ILLEGAL_OPERATION = static_cast<LONG>(0x8004101E),
    WBEM_E_INCOMPLETE_CLASS = static_cast<LONG>(0x80041020),
    WBEM_E_INVALID_SYNTAX = static_cast<LONG>(0x80041021),
    WBEM_E_READ_ONLY = static_cast<LONG>(0x80041023),
    WBEM_E_ILLEGAL_NULL = static_cast<LONG>(0x80041028),
    WBEM_E_INVALID_CIM_TYPE = static_cast<LONG>(0x8004102D),
    WBEM_E_INVALID_METHOD = static_cast<LONG>(0x8004102E),
    WBEM_E_INVALID_METHOD_PARAMETERS = static_cast<LONG>(0x8004102F),
    WBEM_E_SYSTEM_PROPERTY = static_cast<LONG>(0x80041030),
    WBEM_E_INVALID_PROPERTY = static_cast<LONG>(0x80041031),
    WBEM_E_CALL_CANCELLED = static_cast<LONG>(0x80041032),
    WBEM_E_SHUTTING_DOWN = static_cast<LONG>(0x80041033),
    WBEM_E_INVALID_OBJECT_PATH = static_cast<LONG>(0x8004103A),
    WBEM_E_METHOD_NOT_IMPLEMENTED = static_cast<LONG>(0x80041055),
};

// Wait values of IEnumWbemClassObject::Next.
enum WBEM_TIMEOUT_TYPE : LONG {
    WBEM_NO_WAIT = 0,
    WBEM_INFINITE = static_cast<LONG>(0xFFFFFFFF),
};

// Flags of queries and calls.
enum WBEM_GENERIC_FLAG_TYPE : LONG {
    WBEM_FLAG_RETURN_WBEM_COMPLETE = 0,
    WBEM_FLAG_BIDIRECTIONAL = 0,
    WBEM_FLAG_RETURN_IMMEDIATELY = 0x10,
    WBEM_FLAG_FORWARD_ONLY = 0x20,
    WBEM_FLAG_NO_ERROR_OBJECT = 0x40,
    WBEM_FLAG_SEND_STATUS = 0x80,
    WBEM_FLAG_ENSURE_LOCATABLE = 0x100,
    WBEM_FLAG_DIRECT_READ = 0x200,
    WBEM_FLAG_USE_AMENDED_QUALIFIERS = 0x20000,
};

// Flags of PutInstance.
enum WBEM_CHANGE_FLAG_TYPE : LONG {
    WBEM_FLAG_CREATE_OR_UPDATE = 0,
    WBEM_FLAG_UPDATE_ONLY = 0x1,
    WBEM_FLAG_CREATE_ONLY = 0x2,
};

// Which properties GetNames and BeginEnumeration give.
enum WBEM_CONDITION_FLAG_TYPE : LONG {
    WBEM_FLAG_ALWAYS = 0,
    WBEM_FLAG_ONLY_IF_TRUE = 0x1,
    WBEM_FLAG_ONLY_IF_FALSE = 0x2,
    WBEM_FLAG_ONLY_IF_IDENTICAL = 0x3,
    WBEM_MASK_PRIMARY_CONDITION = 0x3,
    WBEM_FLAG_KEYS_ONLY = 0x4,
    WBEM_FLAG_REFS_ONLY = 0x8,
    WBEM_FLAG_LOCAL_ONLY = 0x10,
    WBEM_FLAG_PROPAGATED_ONLY = 0x20,
    WBEM_FLAG_SYSTEM_ONLY = 0x30,
    WBEM_FLAG_NONSYSTEM_ONLY = 0x40,
    WBEM_MASK_CONDITION_ORIGIN = 0x70,
};

// Where a property comes from (plFlavor of Get and Next).
enum WBEM_FLAVOR_TYPE : LONG {
    WBEM_FLAVOR_ORIGIN_LOCAL = 0,
    WBEM_FLAVOR_ORIGIN_PROPAGATED = 0x20,
    WBEM_FLAVOR_ORIGIN_SYSTEM = 0x40,
    WBEM_FLAVOR_MASK_ORIGIN = 0x60,
};

// GetObjectText: qualifiers without their flavours.
enum WBEM_TEXT_FLAG_TYPE : LONG {
    WBEM_FLAG_NO_FLAVORS = 0x1,
};

// Status values of IWbemObjectSink::SetStatus.
enum WBEM_STATUS_TYPE : LONG {
    WBEM_STATUS_COMPLETE = 0,
    WBEM_STATUS_REQUIREMENTS = 1,
    WBEM_STATUS_PROGRESS = 2,
};

// {DC12A681-737F-11CF-884D-00AA004B2E24}
inline constexpr IID IID_IWbemClassObject = {
    0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
// {027947E1-D731-11CE-A357-000000000001}
inline constexpr IID IID_IEnumWbemClassObject = {
    0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
// {9556DC99-828C-11CF-A37E-00AA003240C7}
inline constexpr IID IID_IWbemServices = {0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
// {7C857801-7381-11CF-884D-00AA004B2E24}
inline constexpr IID IID_IWbemObjectSink = {
    0x7C857801, 0x7381, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
// The locator class {4590F811-1D3A-11D0-891F-00AA004B2E24} and its interface
// {DC12A687-737F-11CF-884D-00AA004B2E24}. Naming either one brings the class
// into the program, registered for CoCreateInstance.
extern const CLSID CLSID_WbemLocator;
extern const IID IID_IWbemLocator;

// Call results: this system passes none (null).
struct IWbemCallResult;

// Named values handed to a call. Calls of the services take none (null); the
// text source reads its options from one.
struct IWbemContext : IUnknown {
    // Stores a copy of the value under the name (names compare without case);
    // E_POINTER without a name or value.
    virtual HRESULT STDMETHODCALLTYPE SetValue(LPCWSTR wszName, LONG lFlags, VARIANT* pValue) = 0;
    // A copy of the value (pValue is overwritten); WBEM_E_NOT_FOUND when the
    // context has none of the name.
    virtual HRESULT STDMETHODCALLTYPE GetValue(LPCWSTR wszName, LONG lFlags, VARIANT* pValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteValue(LPCWSTR wszName, LONG lFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteAll() = 0;

protected:
    ~IWbemContext() = default;
};

struct IWbemClassObject : IUnknown {
    // The value of a property or system property (VT_NULL when it has none),
    // its CIM type and origin. pVal is overwritten without being cleared; any
    // output may be null. WBEM_E_NOT_FOUND for an unknown name.
    virtual HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType,
                                          LONG* plFlavor) = 0;
    // Writes a property of this (local) object; the value is converted to the
    // property's type. A null pVal, VT_NULL or VT_EMPTY writes null. Type is
    // 0 or the property's own CIM type. WBEM_E_TYPE_MISMATCH when the value
    // does not convert, WBEM_E_NOT_FOUND for an unknown name,
    // WBEM_E_READ_ONLY for a system property.
    virtual HRESULT STDMETHODCALLTYPE Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE Type) = 0;
    // The names of the properties, as a SAFEARRAY of BSTRs, filtered by a
    // qualifier (wszQualifierName with WBEM_FLAG_ALWAYS/ONLY_IF_TRUE/
    // ONLY_IF_FALSE/ONLY_IF_IDENTICAL) and by the origin flags.
    virtual HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR wszQualifierName, LONG lFlags, VARIANT* pQualifierVal,
                                               SAFEARRAY** pNames) = 0;
    // Property enumeration: system properties first, then the others in
    // declaration order. Next gives WBEM_S_NO_MORE_DATA at the end and
    // WBEM_E_UNEXPECTED without BeginEnumeration.
    virtual HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG lEnumFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Next(LONG lFlags, BSTR* strName, VARIANT* pVal, CIMTYPE* pType,
                                           LONG* plFlavor) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndEnumeration() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject** ppCopy) = 0;
    // The object in MOF text.
    virtual HRESULT STDMETHODCALLTYPE GetObjectText(LONG lFlags, BSTR* pstrObjectText) = 0;
    // Class objects only (WBEM_E_INCOMPLETE_CLASS for an instance).
    virtual HRESULT STDMETHODCALLTYPE SpawnInstance(LONG lFlags, IWbemClassObject** ppNewInstance) = 0;
    // Class objects only (WBEM_E_ILLEGAL_OPERATION for an instance): the class
    // objects of the method's in- and out-parameters, null when it has none.
    virtual HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject** ppInSignature,
                                                IWbemClassObject** ppOutSignature) = 0;

protected:
    ~IWbemClassObject() = default;
};

struct IEnumWbemClassObject : IUnknown {
    // Up to uCount objects within lTimeout milliseconds (WBEM_INFINITE: no
    // limit; WBEM_NO_WAIT: what is there). WBEM_S_NO_ERROR when all came,
    // WBEM_S_FALSE when the result ended first, WBEM_S_TIMEDOUT when the wait
    // ran out first; *puReturned objects are handed over in every case.
    // The final Release closes the results on the host: an outgoing call
    // that CoCancelCall ends like the others.
    virtual HRESULT STDMETHODCALLTYPE Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                                           ULONG* puReturned) = 0;

protected:
    ~IEnumWbemClassObject() = default;
};

// Receives the results of asynchronous calls; implemented by the caller.
struct IWbemObjectSink : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetStatus(LONG lFlags, HRESULT hResult, BSTR strParam,
                                                IWbemClassObject* pObjParam) = 0;

protected:
    ~IWbemObjectSink() = default;
};

struct IWbemServices : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink* pSink) = 0;
    // An instance by its path, or a class object by its class name.
    virtual HRESULT STDMETHODCALLTYPE GetObject(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                                IWbemClassObject** ppObject, IWbemCallResult** ppCallResult) = 0;
    // Stores an instance (WBEM_FLAG_CREATE_OR_UPDATE, _UPDATE_ONLY or _CREATE_ONLY).
    virtual HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                                                  IWbemCallResult** ppCallResult) = 0;
    // A WQL query; the language must be "WQL".
    virtual HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                                IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery,
                                                                 LONG lFlags, IWbemContext* pCtx,
                                                                 IWbemObjectSink* pResponseHandler) = 0;
    // Runs a method on the object at the path; the out-parameters (with
    // ReturnValue) come back in *ppOutParams, null when the method has none.
    virtual HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                                                 IWbemContext* pCtx, IWbemClassObject* pInParams,
                                                 IWbemClassObject** ppOutParams, IWbemCallResult** ppCallResult) = 0;

protected:
    ~IWbemServices() = default;
};

struct IWbemLocator : IUnknown {
    // Connects to a namespace of the local host ("root\cimv2", "\\.\root\cimv2").
    // HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) when the WMI service cannot
    // be reached, WBEM_E_INVALID_NAMESPACE when the host has no such namespace.
    virtual HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR strUser,
                                                    const BSTR strPassword, const BSTR strLocale, LONG lSecurityFlags,
                                                    const BSTR strAuthority, IWbemContext* pCtx,
                                                    IWbemServices** ppNamespace) = 0;

protected:
    ~IWbemLocator() = default;
};

// Formats of IWbemObjectTextSrc::GetText.
enum WMI_OBJ_TEXT : ULONG {
    WMI_OBJ_TEXT_CIM_DTD_2_0 = 1,
    WMI_OBJ_TEXT_WMI_DTD_2_0 = 2,
};

// The text form of WMI objects.
struct IWbemObjectTextSrc : IUnknown {
    // The object as a CLASS or INSTANCE element of CIM-XML (WMI_OBJ_TEXT_CIM_DTD_2_0).
    // The context may hold VT_BOOL values "IncludeQualifiers",
    // "IncludeClassOrigin", "LocalOnly" and "ExcludeSystemProperties" (false
    // when absent). WBEM_E_INVALID_PARAMETER without an object or out pointer,
    // or for an object of another implementation; WBEM_E_NOT_SUPPORTED for
    // another format.
    virtual HRESULT STDMETHODCALLTYPE GetText(LONG lFlags, IWbemClassObject* pObj, ULONG uObjTextFormat,
                                              IWbemContext* pCtx, BSTR* strText) = 0;

protected:
    ~IWbemObjectTextSrc() = default;
};

// Makes stubs through which WMI calls a caller's sink: a stub holds a
// reference on the object and forwards the IWbemObjectSink calls to it.
struct IUnsecuredApartment : IUnknown {
    // A new stub for the object (which must offer IWbemObjectSink), with one
    // reference for the caller. E_POINTER without an object or out pointer,
    // E_NOINTERFACE for an object that is no sink.
    virtual HRESULT STDMETHODCALLTYPE CreateObjectStub(IUnknown* pObject, IUnknown** ppStub) = 0;

protected:
    ~IUnsecuredApartment() = default;
};

// The unsecured apartment class {49BD2028-1523-11D1-AD79-00C04FD8FDFF}, a
// local-server class (CLSCTX_LOCAL_SERVER), and its interface
// {1CFABA8C-1523-11D1-AD79-00C04FD8FDFF}. Naming either one brings the class
// into the program.
extern const CLSID CLSID_UnsecuredApartment;
extern const IID IID_IUnsecuredApartment;

// The text source class {8D1C559D-84F0-4BB3-A7D5-56A7435A9BA6} and its
// interface {BFBF883A-CAD7-11D3-A11B-00105A1F515A}; the context class
// {674B6698-EE92-11D0-AD71-00C04FD8FDFF} and its interface
// {44ACA674-E8FC-11D0-A07C-00C04FB68820}. Both are in-process classes.
extern const CLSID CLSID_WbemObjectTextSrc;
extern const IID IID_IWbemObjectTextSrc;
extern const CLSID CLSID_WbemContext;
extern const IID IID_IWbemContext;
