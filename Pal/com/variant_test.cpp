/*
 * Checks who owns what after each copy, clear, move and destroy of a VARIANT, a SAFEARRAY and the
 * ATL wrappers CComPtr, CComBSTR and CComVariant. Interface ownership is read from the public
 * count of Counted, an object on the stack whose references must be given back before it goes out
 * of scope. String and array ownership is read by comparing pointers: a deep copy has a new
 * pointer and a move keeps the old one. Texts are compared through Text, which goes by the stored
 * length and so keeps embedded NULs.
 */
#include <gtest/gtest.h>

#include <atlbase.h>
#include <oleauto.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// An object that counts its references and lives on the test's stack.
class Counted final : public IUnknown {
public:
    // Follows the COM rules: a null out pointer gives E_POINTER, a supported interface is handed
    // out with a reference that the caller must release, and an unsupported one leaves the out
    // pointer null.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The count starts at 0, not 1, and Release deletes nothing, so the tests can read the balance
    // directly: 0 means that each reference taken was given back.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    std::atomic<ULONG> refs{0};
};

// A null BSTR reads as empty text, as SysStringLen gives 0 for it.
std::u16string Text(BSTR s) { return std::u16string(s ? s : u"", SysStringLen(s)); }

TEST(Variant, CopyIsDeepAndClearReleases) {
    Counted object;
    VARIANT text, unknown, copy;
    VariantInit(&text);
    VariantInit(&unknown);
    VariantInit(&copy);
    text.vt = VT_BSTR;
    // The NUL in the middle tells the two ways of copying apart: by stored length the copy has 3
    // characters, by terminator it would have 1.
    text.bstrVal = SysAllocStringLen(u"a\0b", 3);
    unknown.vt = VT_UNKNOWN;
    unknown.punkVal = &object;
    // Storing the pointer in the VARIANT does not count a reference, yet VariantClear will release
    // one, so it is added by hand. The count is now 1.
    object.AddRef();

    ASSERT_EQ(VariantCopy(&copy, &text), S_OK);
    EXPECT_NE(copy.bstrVal, text.bstrVal) << "a copy owns its own BSTR";
    EXPECT_EQ(Text(copy.bstrVal), std::u16string(u"a\0b", 3));
    EXPECT_EQ(VariantClear(&text), S_OK);
    EXPECT_EQ(text.vt, VT_EMPTY);
    EXPECT_EQ(Text(copy.bstrVal), std::u16string(u"a\0b", 3)) << "the copy outlives its source";

    ASSERT_EQ(VariantCopy(&copy, &unknown), S_OK) << "the destination's BSTR is released first";
    // One reference belongs to `unknown` and one to `copy`; the two clears below take the count
    // from 2 to 0.
    EXPECT_EQ(object.refs, 2u);
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(VariantClear(&unknown), S_OK);
    EXPECT_EQ(object.refs, 0u);
    // Both were cleared above, so this copies an empty VARIANT onto itself, which must succeed.
    EXPECT_EQ(VariantCopy(&copy, &copy), S_OK);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(Variant, TypesAVariantCannotHoldAreRefused) {
    // 15 is the gap between VT_DECIMAL (14) and VT_I1 (16), and VT_UINT + 1 is 24, just past the
    // last simple type. The rest are known types in combinations that a VARIANT may not have.
    const VARTYPE bad[] = {
        VT_VARIANT,  // only by reference or in arrays
        static_cast<VARTYPE>(VT_RESERVED | VT_I4),
        static_cast<VARTYPE>(VT_ARRAY | VT_BYREF | VT_I4),
        static_cast<VARTYPE>(VT_ARRAY | VT_EMPTY),
        static_cast<VARTYPE>(VT_ARRAY | VT_NULL),
        15,
        static_cast<VARTYPE>(VT_UINT + 1),
    };
    for (VARTYPE vt : bad) {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        // With a zero payload the pointer members read as null, so the outcome depends on the type
        // alone.
        v.llVal = 0;
        EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE) << vt;
        EXPECT_EQ(v.vt, vt) << "left as it was";
        VARIANT d;
        VariantInit(&d);
        EXPECT_EQ(VariantCopy(&d, &v), DISP_E_BADVARTYPE) << vt;
        EXPECT_EQ(d.vt, VT_EMPTY);
    }
}

TEST(SafeArray, BstrVectorCopiesInAndOut) {
    // A lower bound of -2 and three elements give the indices -2, -1 and 0, so the upper bound is
    // -2 + 3 - 1 = 0.
    SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, -2, 3);
    ASSERT_NE(psa, nullptr);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(vt, VT_BSTR);
    EXPECT_EQ(SafeArrayGetDim(psa), 1u);
    LONG lb = 0, ub = 0;
    EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lb), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
    EXPECT_EQ(lb, -2);
    EXPECT_EQ(ub, 0);
    // Dimensions are counted from 1, so for a vector both 2 and 0 are bad.
    EXPECT_EQ(SafeArrayGetLBound(psa, 2, &lb), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(psa, 0, &ub), DISP_E_BADINDEX);

    BSTR first = SysAllocString(u"first");
    LONG i = -2;
    // A BSTR element is put by passing the BSTR itself, not its address. SafeArrayGetElement takes
    // the address of a BSTR and fills it with a copy that the caller must free.
    ASSERT_EQ(SafeArrayPutElement(psa, &i, first), S_OK);
    SysFreeString(first);  // the array keeps its own copy
    ATL::CComBSTR second(u"second");
    ASSERT_EQ(SafeArrayPutElement(psa, &i, second.m_str), S_OK) << "replaces and frees";
    BSTR out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
    EXPECT_EQ(Text(out), u"second");
    SysFreeString(out);
    i = -1;
    ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
    EXPECT_EQ(out, nullptr) << "elements start empty";

    // One below the lower bound, one above the upper bound, and the largest LONG, for which the
    // distance from the lower bound, 0x7FFFFFFF + 2, no longer fits a LONG.
    for (LONG bad : {-3, 1, 0x7FFFFFFF}) {
        EXPECT_EQ(SafeArrayGetElement(psa, &bad, &out), DISP_E_BADINDEX) << bad;
        EXPECT_EQ(SafeArrayPutElement(psa, &bad, second.m_str), DISP_E_BADINDEX) << bad;
    }
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArray, OpenAccessKeepsTheArrayAlive) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 4);
    ASSERT_NE(psa, nullptr);
    void* data = nullptr;
    // Access locks the array. Until it is given back, the array cannot be destroyed, but its
    // elements can still be read by index.
    ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
    // 65538 is 0x10002, with both 16-bit halves in use; an element copied as two bytes would come
    // back as 2.
    static_cast<LONG*>(data)[3] = 65538;
    EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
    LONG i = 3, value = 0;
    EXPECT_EQ(SafeArrayGetElement(psa, &i, &value), S_OK);
    EXPECT_EQ(value, 65538);
    EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
    // The one lock has been given back, so a second unlock has no partner and must fail instead of
    // taking the count below zero.
    EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, InterfaceElementsAreCounted) {
    Counted object;
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UNKNOWN, 0, 2);
    ASSERT_NE(psa, nullptr);
    LONG i = 1;
    // Like a BSTR, an interface is passed as the pointer itself and not by its address. The array
    // adds its own reference, taking the count from 0 to 1.
    ASSERT_EQ(SafeArrayPutElement(psa, &i, static_cast<IUnknown*>(&object)), S_OK);
    EXPECT_EQ(object.refs, 1u);
    IUnknown* out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
    EXPECT_EQ(out, &object);
    // The array holds one reference, and `out` carries another that the caller has to release.
    EXPECT_EQ(object.refs, 2u);
    out->Release();

    VARIANT v, copy;
    VariantInit(&v);
    VariantInit(&copy);
    v.vt = VT_ARRAY | VT_UNKNOWN;
    // From here the VARIANT owns the array. VariantClear(&v) destroys it, so psa must not be
    // destroyed as well.
    v.parray = psa;
    ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
    EXPECT_NE(copy.parray, psa);
    EXPECT_EQ(object.refs, 2u) << "the copied array holds its own reference";
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(object.refs, 0u);
}

TEST(SafeArray, CreationNeedsAnElementTypeAndDimensions) {
    for (VARTYPE vt : {VARTYPE{VT_EMPTY}, VARTYPE{VT_NULL}, VARTYPE{VT_DECIMAL}, VARTYPE(VT_ARRAY | VT_I4)})
        EXPECT_EQ(SafeArrayCreateVector(vt, 0, 1), nullptr) << vt;
    // Each bound is a count followed by a lower bound: dimension 1 runs from 1 to 2 and dimension
    // 2 from 10 to 12.
    SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, 10}};
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, bounds), nullptr);
    SAFEARRAY* psa = SafeArrayCreate(VT_I2, 2, bounds);
    ASSERT_NE(psa, nullptr);
    LONG lb1, lb2, ub2;
    SafeArrayGetLBound(psa, 1, &lb1);
    SafeArrayGetLBound(psa, 2, &lb2);
    SafeArrayGetUBound(psa, 2, &ub2);
    EXPECT_EQ(lb1, 1);
    EXPECT_EQ(lb2, 10);
    EXPECT_EQ(ub2, 12);
    // Every cell of both dimensions is distinct.
    for (LONG a = 1; a <= 2; ++a)
        for (LONG b = 10; b <= 12; ++b) {
            LONG idx[2] = {a, b};
            // Cell (2, 11) gets 2 * 100 + 11 = 211, so a wrong value also tells which cell it came
            // from.
            SHORT v = static_cast<SHORT>(a * 100 + b);
            ASSERT_EQ(SafeArrayPutElement(psa, idx, &v), S_OK);
        }
    // Reading starts only after the last write. If two index pairs shared storage, the later write
    // would have replaced the earlier value and the comparison would fail.
    for (LONG a = 1; a <= 2; ++a)
        for (LONG b = 10; b <= 12; ++b) {
            LONG idx[2] = {a, b};
            SHORT v = 0;
            ASSERT_EQ(SafeArrayGetElement(psa, idx, &v), S_OK);
            EXPECT_EQ(v, a * 100 + b);
        }
    // The first index is valid and the second is one past its upper bound of 12.
    LONG outside[2] = {1, 13};
    SHORT v;
    EXPECT_EQ(SafeArrayGetElement(psa, outside, &v), DISP_E_BADINDEX);
    SafeArrayDestroy(psa);
}

TEST(SafeArray, VariantElementsAreDeepCopies) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    ASSERT_NE(psa, nullptr);
    ATL::CComVariant text(u"inside");
    LONG i = 0;
    // A VT_VARIANT element is put through a pointer to a VARIANT, which the array copies; `text`
    // keeps its own string.
    ASSERT_EQ(SafeArrayPutElement(psa, &i, static_cast<VARIANT*>(&text)), S_OK);
    VARIANT out;
    ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
    EXPECT_EQ(out.vt, VT_BSTR);
    EXPECT_NE(out.bstrVal, text.bstrVal);
    EXPECT_EQ(Text(out.bstrVal), u"inside");
    // There are three strings by now, each with its own owner: this call frees the one in `out`,
    // SafeArrayDestroy the one in the array, and the destructor of `text` the original.
    VariantClear(&out);
    SafeArrayDestroy(psa);
}

TEST(ComPtr, HoldsExactlyOneReference) {
    Counted object;
    {
        ATL::CComPtr<IUnknown> a(&object);
        EXPECT_EQ(object.refs, 1u);
        ATL::CComPtr<IUnknown> b = a;
        EXPECT_EQ(object.refs, 2u);
        ATL::CComPtr<IUnknown> c = std::move(b);
        EXPECT_EQ(object.refs, 2u);
        EXPECT_FALSE(b);
        // Assigning the pointer already held must leave the count at 2, one each for `a` and `c`.
        c = a;  // the same object again: nothing changes
        EXPECT_EQ(object.refs, 2u);
        c.Release();
        EXPECT_EQ(object.refs, 1u);
        // Detach gives up the pointer without releasing it and Attach takes it over without adding
        // a reference, so the count stays 1. Constructing `d` from `raw` instead would make it 2
        // and leave one reference that nobody releases.
        IUnknown* raw = a.Detach();
        EXPECT_EQ(object.refs, 1u);
        ATL::CComPtr<IUnknown> d;
        d.Attach(raw);
        EXPECT_EQ(object.refs, 1u);
        IUnknown* copy = nullptr;
        // CopyTo adds a reference for the raw pointer, which has no destructor to give it back;
        // hence the Release by hand.
        EXPECT_EQ(d.CopyTo(&copy), S_OK);
        EXPECT_EQ(object.refs, 2u);
        copy->Release();
        ATL::CComPtr<IUnknown> e;
        EXPECT_EQ(d.QueryInterface(IID_IUnknown, &e), S_OK);
        EXPECT_EQ(object.refs, 2u);
    }
    // At the end of the block `a`, `b` and `c` are empty, so only `d` and `e` release, taking the
    // count from 2 to 0.
    EXPECT_EQ(object.refs, 0u);
}

TEST(ComBstr, OwnsItsText) {
    ATL::CComBSTR a(u"abc");
    ATL::CComBSTR b = a;
    EXPECT_NE(a.m_str, b.m_str);
    EXPECT_EQ(b.Length(), 3u);
    // With an explicit length the NUL is part of the text; without one the string would end after
    // "x".
    ATL::CComBSTR withNul(3, u"x\0y");
    EXPECT_EQ(withNul.Length(), 3u);
    // A length of 0 leaves the string null whatever text is passed, while a negative length
    // throws.
    ATL::CComBSTR empty(0, u"ignored");
    EXPECT_EQ(empty.m_str, nullptr);
    EXPECT_THROW(ATL::CComBSTR(-1, u"x"), ATL::CAtlException);
    // After Detach the caller owns the string and must free it; the wrapper is left null.
    BSTR taken = a.Detach();
    EXPECT_EQ(a.m_str, nullptr);
    SysFreeString(taken);
    b = u"longer text";
    EXPECT_EQ(b.Length(), 11u);
    b.Empty();
    EXPECT_TRUE(!b);
}

TEST(ComVariant, ConstructorsGiveTheirTypes) {
    // Declared before `cases` and so destroyed after them: the VARIANT that refers to this object
    // releases it while it still exists.
    Counted object;
    struct Case {
        ATL::CComVariant value;
        VARTYPE vt;
    };
    Case cases[] = {
        {ATL::CComVariant(u"t"), VT_BSTR},
        {ATL::CComVariant(true), VT_BOOL},
        {ATL::CComVariant(7), VT_I4},
        {ATL::CComVariant(7u), VT_UI4},
        {ATL::CComVariant(static_cast<BYTE>(7)), VT_UI1},
        {ATL::CComVariant(static_cast<SHORT>(7)), VT_I2},
        {ATL::CComVariant(static_cast<LONGLONG>(7)), VT_I8},
        {ATL::CComVariant(static_cast<ULONGLONG>(7)), VT_UI8},
        {ATL::CComVariant(1.5), VT_R8},
        {ATL::CComVariant(1.5f), VT_R4},
        {ATL::CComVariant(static_cast<IUnknown*>(&object)), VT_UNKNOWN},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.vt, c.vt);
    // A C++ true must be stored as VARIANT_TRUE, which is -1 and not 1.
    EXPECT_EQ(cases[1].value.boolVal, VARIANT_TRUE);
    // Only the VARIANT in the table holds a reference; building the table has left no other
    // behind.
    EXPECT_EQ(object.refs, 1u);
}

TEST(ComVariant, FailedCopyThrowsAndLeavesTheCode) {
    VARIANT bad;
    VariantInit(&bad);
    // A plain VT_VARIANT is a type that VariantCopy refuses, so the copy fails at once and without
    // any need to run out of memory.
    bad.vt = VT_VARIANT;
    try {
        ATL::CComVariant v(bad);
        FAIL() << "no exception";
    } catch (const ATL::CAtlException& e) {
        EXPECT_EQ(static_cast<HRESULT>(e), DISP_E_BADVARTYPE);
    }
    ATL::CComVariant target(u"kept");
    // The old content is lost in a failed assignment: the target no longer holds "kept" but a
    // VT_ERROR that carries the failure code.
    EXPECT_THROW(target = bad, ATL::CAtlException);
    EXPECT_EQ(target.vt, VT_ERROR);
    EXPECT_EQ(target.scode, DISP_E_BADVARTYPE);

    ATL::CComVariant text(u"moved");
    VARIANT out;
    VariantInit(&out);
    // Detach and Attach pass the content on and leave the giver VT_EMPTY, so the string has one
    // owner at each step and is freed once.
    ASSERT_EQ(text.Detach(&out), S_OK);
    EXPECT_EQ(text.vt, VT_EMPTY);
    EXPECT_EQ(Text(out.bstrVal), u"moved");
    ATL::CComVariant back;
    ASSERT_EQ(back.Attach(&out), S_OK);
    EXPECT_EQ(out.vt, VT_EMPTY);
    EXPECT_EQ(back.vt, VT_BSTR);

    // The same BSTR pointer must come out of both moves below; a copy would have allocated a new
    // one.
    const BSTR held = back.bstrVal;
    ATL::CComVariant moved(std::move(back));
    EXPECT_EQ(back.vt, VT_EMPTY) << "a move takes the content";
    EXPECT_EQ(moved.bstrVal, held);
    ATL::CComVariant assigned(7);
    assigned = std::move(moved);
    EXPECT_EQ(moved.vt, VT_EMPTY);
    EXPECT_EQ(assigned.bstrVal, held);
}

}  // namespace
