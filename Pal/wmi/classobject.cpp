/*
 * Serves IWbemClassObject calls from a simulated CIM object: reading and writing properties,
 * listing and enumerating them, copying, and handing out instances and method signatures.
 * Properties are addressed by slot: 0 and up is an index into the class definition, below 0 a
 * system property. Calls that touch the object take lock_ and pass the work to helpers that expect
 * it held and must not take it again. BeginEnumeration stores a list of slots, Next walks it and
 * EndEnumeration drops it. Failures of Get can be injected through a table shared by all objects.
 */
#include <memory>

#include "HostSim/cim/text.h"
#include "Pal/base/faults.h"
#include "Pal/wmi/objects.h"
#include "Pal/wmi/wmi_faults.h"

namespace pal::wmi {
namespace {

using hostsim::cim::CimType;
using hostsim::cim::Object;
using hostsim::cim::Value;

// The qualifier filters of GetNames.
bool QualifierMatches(const hostsim::cim::PropertyDef* p, std::u16string_view qualifier, LONG condition,
                      const Value* wanted) {
    // A system property comes in as null and so has no qualifiers: it fails the "true" and
    // "identical" conditions and passes the "false" one.
    const hostsim::cim::Qualifier* q = p ? hostsim::cim::FindQualifier(p->qualifiers, qualifier) : nullptr;
    switch (condition) {
        case WBEM_FLAG_ONLY_IF_TRUE: return q != nullptr;
        case WBEM_FLAG_ONLY_IF_FALSE: return q == nullptr;
        case WBEM_FLAG_ONLY_IF_IDENTICAL: return q != nullptr && wanted && q->value == *wanted;
        default: return true;
    }
}

// Injected failures of Get: by property name (folded), with a part of the path.
FaultTable<std::u16string>& GetFaults() {
    // Built on first use and kept for the whole process, so an entry can affect objects created
    // after it was injected.
    static FaultTable<std::u16string> table;
    return table;
}

}  // namespace

// The name is folded here and again in Get, so the lookup ignores case. The path part is stored as
// given, and Get looks for it with an exact, case-sensitive search.
void InjectGetFault(const std::u16string& property, const std::u16string& pathPart, HRESULT hr, int times) {
    GetFaults().Inject(hostsim::cim::FoldCase(property), static_cast<DWORD>(hr), times, pathPart);
}

void ClearGetFaults() { GetFaults().Clear(); }

ClassObject* ClassObject::Create(hostsim::cim::MutableObjectPtr object) { return new ClassObject(std::move(object)); }

// Finds the implementation behind a COM pointer, or null when the object comes from another
// implementation. The result carries no reference of its own: it is valid only while the caller
// keeps its reference on the object.
ClassObject* ClassObject::From(IUnknown* object) {
    if (!object) return nullptr;
    IWbemClassObject* wbem = nullptr;
    if (FAILED(object->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&wbem))) || !wbem) return nullptr;
    auto* mine = dynamic_cast<ClassObject*>(wbem);
    wbem->Release();  // the caller holds its own reference on the object
    return mine;
}

// Cloned under the lock, so the copy cannot catch a Put halfway.
hostsim::cim::ObjectPtr ClassObject::Snapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    return object_->Clone();
}

// Declared properties are looked up first, because only they have a definition to take type and
// flavor from. Other names, the system properties among them, go to the object by name, and its
// error is returned for a name it does not know.
HRESULT ClassObject::GetLocked(std::u16string_view name, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) const {
    const int index = object_->Def()->FindProperty(name);
    if (index >= 0) return GetAtLocked(index, pVal, pType, plFlavor);
    Value value;
    if (HRESULT hr = object_->Get(name, value); FAILED(hr)) return hr;
    return DescribeLocked(value, nullptr, pVal, pType, plFlavor);
}

HRESULT ClassObject::GetAtLocked(int slot, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) const {
    if (slot < 0) {
        Value value;
        if (HRESULT hr = object_->Get(SlotName(slot), value); FAILED(hr)) return hr;
        return DescribeLocked(value, nullptr, pVal, pType, plFlavor);
    }
    const auto i = static_cast<std::size_t>(slot);
    return DescribeLocked(object_->ValueAt(i), &object_->PropertyAt(i), pVal, pType, plFlavor);
}

// Fills whichever outputs are not null. The value comes first as the only step that can fail, and
// it is converted into a local, so a failure leaves all three outputs untouched. The old content
// of *pVal is overwritten without being cleared; a caller must not pass a VARIANT that still owns
// something.
HRESULT ClassObject::DescribeLocked(const Value& value, const hostsim::cim::PropertyDef* def, VARIANT* pVal,
                                    CIMTYPE* pType, LONG* plFlavor) const {
    if (pVal) {
        VARIANT v;
        if (HRESULT hr = ToVariant(value, &v); FAILED(hr)) return hr;
        *pVal = v;
    }
    // The array flag is added to the element type: a string array is 8 | 0x2000 = 0x2008. Without
    // a definition the type is taken from the value itself.
    if (pType) {
        *pType = def ? static_cast<CIMTYPE>(static_cast<LONG>(def->type) | (def->array ? CIM_FLAG_ARRAY : 0))
                     : static_cast<CIMTYPE>(value.TypeNumber());
    }
    // On a class, a property is local when the class itself introduced it. On an instance, it is
    // local when its value differs from the class default: with default 3, a value of 5 is local,
    // while 3 counts as propagated even if it was written explicitly.
    if (plFlavor) {
        if (!def)
            *plFlavor = WBEM_FLAVOR_ORIGIN_SYSTEM;
        else if (object_->IsClass())
            *plFlavor = hostsim::cim::EqualsNoCase(def->classOrigin, object_->ClassName())
                            ? WBEM_FLAVOR_ORIGIN_LOCAL
                            : WBEM_FLAVOR_ORIGIN_PROPAGATED;
        else
            *plFlavor = (value.IsNull() && def->defaultValue.IsNull()) || value == def->defaultValue
                            ? WBEM_FLAVOR_ORIGIN_PROPAGATED
                            : WBEM_FLAVOR_ORIGIN_LOCAL;
    }
    return WBEM_S_NO_ERROR;
}

HRESULT ClassObject::Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) {
    if (!wszName || lFlags != 0) return WBEM_E_INVALID_PARAMETER;
    // Taken before the fault check, because matching a fault reads the object's path.
    std::lock_guard<std::mutex> guard(lock_);
    if (GetFaults().Any()) {
        const auto fault = GetFaults().Take(
            hostsim::cim::FoldCase(WideView(wszName)),
            [this](const std::u16string& part) { return object_->Path().find(part) != std::u16string::npos; });
        if (fault) return static_cast<HRESULT>(*fault);
    }
    return GetLocked(wszName, pVal, pType, plFlavor);
}

HRESULT ClassObject::Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE Type) {
    if (!wszName || lFlags != 0) return WBEM_E_INVALID_PARAMETER;
    // Stays as constructed when pVal is null, and that is what gets stored. A VARIANT is converted
    // before the lock is taken, so a bad one changes nothing.
    Value value;
    if (pVal) {
        if (HRESULT hr = FromVariant(*pVal, value); FAILED(hr)) return hr;
    }
    std::lock_guard<std::mutex> guard(lock_);
    const int index = object_->Def()->FindProperty(wszName);
    // Type 0 skips the check. Otherwise it must equal the declared type including the array flag:
    // 8 is refused for a string array, which needs 0x2008. Names that are not declared are left
    // for the object's own Put to judge.
    if (index >= 0 && Type != 0) {
        const auto& def = object_->Def()->properties[static_cast<std::size_t>(index)];
        const LONG own = static_cast<LONG>(def.type) | (def.array ? CIM_FLAG_ARRAY : 0);
        if (Type != own) return WBEM_E_TYPE_MISMATCH;
    }
    return object_->Put(wszName, value);
}

// Undoes the numbering of SlotsLocked: -1 is system name 0, -3 is system name 2. The result is a
// reference, for declared properties into the object, so use or copy it while the lock is held.
const std::u16string& ClassObject::SlotName(int slot) const {
    return slot < 0 ? Object::SystemPropertyNames()[static_cast<std::size_t>(-1 - slot)]
                    : object_->PropertyAt(static_cast<std::size_t>(slot)).name;
}

// Lists system properties first, then declared ones in definition order. GetNames and
// BeginEnumeration share it, so both give the same order for the same flags.
std::vector<int> ClassObject::SlotsLocked(LONG flags) const {
    const LONG origin = flags & WBEM_MASK_CONDITION_ORIGIN;
    std::vector<int> slots;
    // System properties are neither keys nor references, so either filter leaves them out.
    // Combined with WBEM_FLAG_SYSTEM_ONLY the list is therefore empty.
    const bool keysOrRefs = (flags & (WBEM_FLAG_KEYS_ONLY | WBEM_FLAG_REFS_ONLY)) != 0;
    if (!keysOrRefs && (origin == 0 || origin == WBEM_FLAG_SYSTEM_ONLY)) {
        const int system = static_cast<int>(Object::SystemPropertyNames().size());
        // Starts at -1, so system name 0 cannot be mistaken for property index 0.
        for (int k = 0; k < system; ++k) slots.push_back(-1 - k);
    }
    if (origin == WBEM_FLAG_SYSTEM_ONLY) return slots;
    const auto& def = *object_->Def();
    for (std::size_t i = 0; i < def.properties.size(); ++i) {
        const auto& p = def.properties[i];
        // With both filters set, a property has to be a key and a reference to stay.
        if ((flags & WBEM_FLAG_KEYS_ONLY) && !p.key) continue;
        if ((flags & WBEM_FLAG_REFS_ONLY) && p.type != CimType::Reference) continue;
        if (origin == WBEM_FLAG_LOCAL_ONLY || origin == WBEM_FLAG_PROPAGATED_ONLY) {
            const bool local = hostsim::cim::EqualsNoCase(p.classOrigin, def.name);
            // Drops the property when its origin is not the one asked for. An inherited one has
            // local false: under WBEM_FLAG_LOCAL_ONLY that is false != true, so it is skipped;
            // under WBEM_FLAG_PROPAGATED_ONLY it is false != false, so it stays.
            if (local != (origin == WBEM_FLAG_LOCAL_ONLY)) continue;
        }
        slots.push_back(static_cast<int>(i));
    }
    return slots;
}

HRESULT ClassObject::GetNames(LPCWSTR wszQualifierName, LONG lFlags, VARIANT* pQualifierVal, SAFEARRAY** pNames) {
    if (!pNames) return WBEM_E_INVALID_PARAMETER;
    *pNames = nullptr;
    const LONG condition = lFlags & WBEM_MASK_PRIMARY_CONDITION;
    const LONG origin = lFlags & WBEM_MASK_CONDITION_ORIGIN;
    const LONG known = WBEM_MASK_PRIMARY_CONDITION | WBEM_FLAG_KEYS_ONLY | WBEM_FLAG_REFS_ONLY |
                       WBEM_MASK_CONDITION_ORIGIN;
    // The origin is a number inside the mask, not a set of bits: local 0x10, propagated 0x20,
    // system 0x30, non-system 0x40. The values 0x50 to 0x70 pass the mask but mean nothing, hence
    // the second test.
    if ((lFlags & ~known) || origin > WBEM_FLAG_NONSYSTEM_ONLY) return WBEM_E_INVALID_PARAMETER;
    if (condition != WBEM_FLAG_ALWAYS && (!wszQualifierName || !*wszQualifierName)) return WBEM_E_INVALID_PARAMETER;
    Value wanted;
    if (condition == WBEM_FLAG_ONLY_IF_IDENTICAL) {
        if (!pQualifierVal) return WBEM_E_INVALID_PARAMETER;
        if (HRESULT hr = FromVariant(*pQualifierVal, wanted); FAILED(hr)) return hr;
    }

    // Names are copied while the lock is held, and the array is built from the copies after it is
    // released. No match gives an empty array and success, not an error.
    std::vector<std::u16string> names;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (int slot : SlotsLocked(lFlags)) {
            if (condition != WBEM_FLAG_ALWAYS) {
                const auto* p = slot < 0 ? nullptr : &object_->PropertyAt(static_cast<std::size_t>(slot));
                if (!QualifierMatches(p, wszQualifierName, condition, &wanted)) continue;
            }
            names.push_back(SlotName(slot));
        }
    }
    SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(names.size()));
    if (!psa) return WBEM_E_OUT_OF_MEMORY;
    for (LONG i = 0; i < static_cast<LONG>(names.size()); ++i) {
        BSTR b = MakeBstr(names[static_cast<std::size_t>(i)]);
        const HRESULT hr = b ? SafeArrayPutElement(psa, &i, b) : E_OUTOFMEMORY;
        // SafeArrayPutElement stores its own copy, so the local string is freed whether or not the
        // call worked. Null is fine here.
        SysFreeString(b);
        if (FAILED(hr)) {
            // Also frees the strings already stored. *pNames is still null from the start of the
            // call.
            SafeArrayDestroy(psa);
            return WBEM_E_OUT_OF_MEMORY;
        }
    }
    *pNames = psa;
    return WBEM_S_NO_ERROR;
}

HRESULT ClassObject::BeginEnumeration(LONG lEnumFlags) {
    const LONG known = WBEM_FLAG_KEYS_ONLY | WBEM_FLAG_REFS_ONLY | WBEM_MASK_CONDITION_ORIGIN;
    if ((lEnumFlags & ~known) || (lEnumFlags & WBEM_MASK_CONDITION_ORIGIN) > WBEM_FLAG_NONSYSTEM_ONLY)
        return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(lock_);
    // Only the slots are fixed here; Next reads values when it is called, so a Put made in between
    // shows up. Calling this again restarts from the first slot, while rejected flags leave a
    // running enumeration as it was.
    enumSlots_ = SlotsLocked(lEnumFlags);
    enumPos_ = 0;
    enumerating_ = true;
    return WBEM_S_NO_ERROR;
}

HRESULT ClassObject::Next(LONG lFlags, BSTR* strName, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) {
    if (lFlags != 0) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(lock_);
    // Separates "never begun or already ended" from "begun and used up", which is
    // WBEM_S_NO_MORE_DATA and not a failure code.
    if (!enumerating_) return WBEM_E_UNEXPECTED;
    if (enumPos_ >= enumSlots_.size()) return WBEM_S_NO_MORE_DATA;
    const int slot = enumSlots_[enumPos_];
    BSTR nameCopy = nullptr;
    if (strName && !(nameCopy = MakeBstr(SlotName(slot)))) return WBEM_E_OUT_OF_MEMORY;
    // On failure the name is freed and the position stays, so the next call tries the same
    // property again. strName is written only after everything has succeeded.
    if (HRESULT hr = GetAtLocked(slot, pVal, pType, plFlavor); FAILED(hr)) {
        SysFreeString(nameCopy);
        return hr;
    }
    if (strName) *strName = nameCopy;
    ++enumPos_;
    return WBEM_S_NO_ERROR;
}

// Succeeds even when no enumeration is running.
HRESULT ClassObject::EndEnumeration() {
    std::lock_guard<std::mutex> guard(lock_);
    enumerating_ = false;
    enumSlots_.clear();
    enumPos_ = 0;
    return WBEM_S_NO_ERROR;
}

// Copies only the object's data. The new object starts without an enumeration, even if this one is
// in the middle of its own.
HRESULT ClassObject::Clone(IWbemClassObject** ppCopy) {
    if (!ppCopy) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(lock_);
    *ppCopy = Create(std::make_shared<Object>(*object_));
    return WBEM_S_NO_ERROR;
}

HRESULT ClassObject::GetObjectText(LONG lFlags, BSTR* pstrObjectText) {
    if (!pstrObjectText || (lFlags & ~WBEM_FLAG_NO_FLAVORS)) return WBEM_E_INVALID_PARAMETER;
    std::u16string text;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The text is produced under the lock, and the string for the caller is allocated after it
        // is released.
        text = MofText(*object_, (lFlags & WBEM_FLAG_NO_FLAVORS) == 0);
    }
    *pstrObjectText = MakeBstr(text);
    return *pstrObjectText ? WBEM_S_NO_ERROR : WBEM_E_OUT_OF_MEMORY;
}

HRESULT ClassObject::SpawnInstance(LONG lFlags, IWbemClassObject** ppNewInstance) {
    if (!ppNewInstance || lFlags != 0) return WBEM_E_INVALID_PARAMETER;
    *ppNewInstance = nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    // Only a class can produce instances; on an instance the call fails and the output stays null.
    if (!object_->IsClass()) return WBEM_E_INCOMPLETE_CLASS;
    *ppNewInstance = Create(object_->SpawnInstance());
    return WBEM_S_NO_ERROR;
}

HRESULT ClassObject::GetMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject** ppInSignature,
                               IWbemClassObject** ppOutSignature) {
    if (!wszName || lFlags != 0) return WBEM_E_INVALID_PARAMETER;
    // Cleared before the lookups, so a caller finds null after an instance or an unknown method is
    // refused.
    if (ppInSignature) *ppInSignature = nullptr;
    if (ppOutSignature) *ppOutSignature = nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    if (!object_->IsClass()) return WBEM_E_ILLEGAL_OPERATION;
    const hostsim::cim::MethodDef* method = object_->Def()->FindMethod(wszName);
    if (!method) return WBEM_E_NOT_FOUND;
    // Wraps a parameter definition as a class object. A method without input or output parameters
    // has no definition on that side: the caller gets null there, and the call still succeeds.
    auto signature = [](const hostsim::cim::ClassDefPtr& def) -> IWbemClassObject* {
        return def ? Create(std::make_shared<Object>(def, hostsim::cim::Genus::Class)) : nullptr;
    };
    if (ppInSignature) *ppInSignature = signature(method->in);
    if (ppOutSignature) *ppOutSignature = signature(method->out);
    return WBEM_S_NO_ERROR;
}

}  // namespace pal::wmi
