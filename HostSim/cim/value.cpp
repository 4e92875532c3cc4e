/*
 * Builds typed values, converts them between CIM types and turns single elements into text and
 * back. A value holds its type, an array mark, a null mark and a list of elements, and a scalar is
 * a list of one. Coerce settles null and array shape and hands each element to CoerceScalar, which
 * ParseScalar also uses for plain text, so both follow the same rules. Integers are kept in 64
 * bits whatever their CIM type, which is why narrower ranges are checked during conversion.
 */
#include "HostSim/cim/value.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "HostSim/cim/object.h"
#include "HostSim/cim/path.h"
#include "HostSim/cim/text.h"
#include "Pal/textcodec/textcodec.h"

namespace hostsim::cim {

namespace {

struct TypeNameEntry {
    CimType type;
    const char* name;
};

// Searched from both sides, by type and by name, and it also decides which type numbers are valid.
// A type missing here has the name "" and counts as invalid.
constexpr TypeNameEntry kTypeNames[] = {
    {CimType::SInt8, "sint8"},       {CimType::UInt8, "uint8"},         {CimType::SInt16, "sint16"},
    {CimType::UInt16, "uint16"},     {CimType::SInt32, "sint32"},       {CimType::UInt32, "uint32"},
    {CimType::SInt64, "sint64"},     {CimType::UInt64, "uint64"},       {CimType::Real32, "real32"},
    {CimType::Real64, "real64"},     {CimType::Boolean, "boolean"},     {CimType::String, "string"},
    {CimType::DateTime, "datetime"}, {CimType::Reference, "reference"}, {CimType::Char16, "char16"},
    {CimType::Object, "object"},
};

// Leaves lo and hi untouched and returns false for a type that is not signed.
bool SignedRange(CimType t, std::int64_t& lo, std::int64_t& hi) {
    switch (t) {
        case CimType::SInt8:
            lo = INT8_MIN;
            hi = INT8_MAX;
            return true;
        case CimType::SInt16:
            lo = INT16_MIN;
            hi = INT16_MAX;
            return true;
        case CimType::SInt32:
            lo = INT32_MIN;
            hi = INT32_MAX;
            return true;
        case CimType::SInt64:
            lo = INT64_MIN;
            hi = INT64_MAX;
            return true;
        default: return false;
    }
}

// Char16 shares the limit of uint16, as it holds one UTF-16 unit. Any type not listed gets the
// 64-bit limit.
std::uint64_t UnsignedMax(CimType t) {
    switch (t) {
        case CimType::UInt8: return UINT8_MAX;
        case CimType::UInt16: return UINT16_MAX;
        case CimType::Char16: return UINT16_MAX;
        case CimType::UInt32: return UINT32_MAX;
        default: return UINT64_MAX;
    }
}

std::u16string Trim(std::u16string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t' || s[b] == u'\r' || s[b] == u'\n')) ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t' || s[e - 1] == u'\r' || s[e - 1] == u'\n')) --e;
    return std::u16string(s.substr(b, e - b));
}

// Reads an integer as sign and magnitude; false on anything but [+-]digits or [+-]0xhex.
bool ParseInteger(std::u16string_view text, bool& negative, std::uint64_t& magnitude) {
    std::u16string s = Trim(text);
    std::size_t i = 0;
    negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
        negative = s[i] == u'-';
        ++i;
    }
    int base = 10;
    // Needs a character after the zero, so a plain "0" stays decimal.
    if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    // Nothing is left after the sign or prefix: refuses empty text, a lone "-" and a bare "0x".
    if (i >= s.size()) return false;
    std::uint64_t v = 0;
    for (; i < s.size(); ++i) {
        char16_t c = s[i];
        unsigned d;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            d = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else
            return false;
        // Tests before multiplying, as the product could wrap. With v = 1844674407370955161 in
        // base 10, the digit 5 still fits and gives 2^64 - 1, while 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / base) return false;
        v = v * base + d;
    }
    magnitude = v;
    return true;
}

// The type must be signed; for others both limits stay 0. The negative side reaches one further
// than the positive: for sint8 a magnitude of 128 with a minus gives -128, while 129 with it or
// 128 without it is refused.
bool ToSignedInRange(CimType t, bool negative, std::uint64_t magnitude, std::int64_t& out) {
    std::int64_t lo = 0, hi = 0;
    SignedRange(t, lo, hi);
    if (negative) {
        if (magnitude > static_cast<std::uint64_t>(hi) + 1) return false;
        // The lowest value is taken from lo directly, because for sint64 its magnitude 2^63 does
        // not fit in the signed type and could not be negated there.
        out = magnitude == static_cast<std::uint64_t>(hi) + 1 ? lo : -static_cast<std::int64_t>(magnitude);
        return out >= lo;
    }
    if (magnitude > static_cast<std::uint64_t>(hi)) return false;
    out = static_cast<std::int64_t>(magnitude);
    return true;
}

bool ParseReal(std::u16string_view text, double& out) {
    std::string s = pal::textcodec::Utf16ToUtf8(Trim(text), pal::textcodec::BadInput::Replace).text;
    if (s.empty()) return false;
    // strtod would also take "inf", "nan" and hexadecimal floats; this filter keeps them out.
    for (char c : s)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return false;
    char* end = nullptr;
    // strtod sets errno only on failure, so an old value has to be cleared first.
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    // The end check refuses text that is only partly a number, such as "1.2.3" or "1e"; ERANGE
    // refuses what a double cannot hold, such as "1e999".
    if (end != s.c_str() + s.size() || errno == ERANGE) return false;
    out = v;
    return true;
}

bool ParseBool(std::u16string_view text, bool& out) {
    std::u16string s = Trim(text);
    if (EqualsNoCase(s, u"true")) {
        out = true;
        return true;
    }
    if (EqualsNoCase(s, u"false")) {
        out = false;
        return true;
    }
    bool neg = false;
    std::uint64_t mag = 0;
    // Any integer spelling works, with zero as false: "0x0" is false and "-5" is true. Other
    // words, such as "yes", are refused.
    if (ParseInteger(s, neg, mag)) {
        out = mag != 0;
        return true;
    }
    return false;
}

// Converts one element to the target type; false on a mismatch.
bool CoerceScalar(const Scalar& in, CimType target, Scalar& out) {
    // The target type picks the branch, and the kind of the source picks the conversion inside it.
    // The result is assigned only just before success, so a refused element leaves out as it was.
    if (IsSignedType(target)) {
        std::int64_t v = 0;
        if (auto* i = std::get_if<std::int64_t>(&in)) {
            // Negating in unsigned arithmetic gives the magnitude even for the lowest sint64,
            // where negating the signed value would overflow.
            if (!ToSignedInRange(target, *i < 0,
                                 *i < 0 ? 0 - static_cast<std::uint64_t>(*i) : static_cast<std::uint64_t>(*i), v))
                return false;
        } else if (auto* u = std::get_if<std::uint64_t>(&in)) {
            if (!ToSignedInRange(target, false, *u, v)) return false;
        } else if (auto* d = std::get_if<double>(&in)) {
            // Only whole numbers pass: 2.0 converts and 2.5 does not. The bound lies just below
            // 2^63 (about 9.223e18), so the cast that follows is always defined.
            if (!std::isfinite(*d) || std::trunc(*d) != *d || std::fabs(*d) > 9.2e18) return false;
            auto i64 = static_cast<std::int64_t>(*d);
            if (!ToSignedInRange(target, i64 < 0,
                                 i64 < 0 ? 0 - static_cast<std::uint64_t>(i64) : static_cast<std::uint64_t>(i64), v))
                return false;
        } else if (auto* s = std::get_if<std::u16string>(&in)) {
            bool neg = false;
            std::uint64_t mag = 0;
            if (!ParseInteger(*s, neg, mag) || !ToSignedInRange(target, neg, mag, v)) return false;
        } else {
            // Booleans and objects end here: a boolean does not become a number, although a number
            // does become a boolean below.
            return false;
        }
        out = v;
        return true;
    }
    if (IsUnsignedType(target)) {
        std::uint64_t v = 0;
        if (auto* i = std::get_if<std::int64_t>(&in)) {
            if (*i < 0) return false;
            v = static_cast<std::uint64_t>(*i);
        } else if (auto* u = std::get_if<std::uint64_t>(&in)) {
            v = *u;
        } else if (auto* d = std::get_if<double>(&in)) {
            // The bound lies just below 2^64 (about 1.845e19), which keeps the cast defined.
            if (!std::isfinite(*d) || *d < 0 || std::trunc(*d) != *d || *d > 1.8e19) return false;
            v = static_cast<std::uint64_t>(*d);
        } else if (auto* s = std::get_if<std::u16string>(&in)) {
            // A single character that is not a digit stands for its own code, so "A" gives 65. A
            // digit is read as a number instead, so "7" gives 7 and not the code of the character.
            if (target == CimType::Char16 && s->size() == 1 && !(s->front() >= u'0' && s->front() <= u'9')) {
                v = s->front();
            } else {
                bool neg = false;
                if (!ParseInteger(*s, neg, v)) return false;
                // Allows "-0" and refuses every other negative number.
                if (neg && v != 0) return false;
            }
        } else {
            return false;
        }
        // Catches values too large for the narrower types, such as 256 for uint8; for uint64 it
        // cannot fail.
        if (v > UnsignedMax(target)) return false;
        out = v;
        return true;
    }
    if (IsRealType(target)) {
        double v = 0;
        // Integers beyond 2^53 may be rounded here, as a double has 53 bits of precision.
        if (auto* i = std::get_if<std::int64_t>(&in))
            v = static_cast<double>(*i);
        else if (auto* u = std::get_if<std::uint64_t>(&in))
            v = static_cast<double>(*u);
        else if (auto* d = std::get_if<double>(&in))
            v = *d;
        else if (auto* s = std::get_if<std::u16string>(&in)) {
            if (!ParseReal(*s, v)) return false;
        } else
            return false;
        // Rounds to float precision so that the stored double is exactly what a real32 can hold;
        // 0.1 becomes about 0.10000000149.
        if (target == CimType::Real32) v = static_cast<double>(static_cast<float>(v));
        out = v;
        return true;
    }
    switch (target) {
        case CimType::Boolean: {
            if (auto* b = std::get_if<bool>(&in)) {
                out = *b;
                return true;
            }
            if (auto* i = std::get_if<std::int64_t>(&in)) {
                out = *i != 0;
                return true;
            }
            if (auto* u = std::get_if<std::uint64_t>(&in)) {
                out = *u != 0;
                return true;
            }
            if (auto* s = std::get_if<std::u16string>(&in)) {
                bool b = false;
                if (!ParseBool(*s, b)) return false;
                out = b;
                return true;
            }
            return false;
        }
        // Only text becomes a string; numbers and booleans are a mismatch and are not formatted.
        case CimType::String: {
            if (auto* s = std::get_if<std::u16string>(&in)) {
                out = *s;
                return true;
            }
            return false;
        }
        case CimType::DateTime: {
            if (auto* s = std::get_if<std::u16string>(&in); s && IsCimDateTime(*s)) {
                out = *s;
                return true;
            }
            return false;
        }
        // The text must parse as an object path, but it is kept as it was spelled, and nothing
        // here asks whether the named object exists.
        case CimType::Reference: {
            if (auto* s = std::get_if<std::u16string>(&in)) {
                ObjectPath p;
                if (Failed(ParsePath(*s, p))) return false;
                out = *s;
                return true;
            }
            return false;
        }
        // An empty pointer is refused, because the lack of an object is expressed by a null value
        // and not by an element.
        case CimType::Object: {
            if (auto* o = std::get_if<ObjectPtr>(&in); o && *o) {
                out = *o;
                return true;
            }
            return false;
        }
        default: return false;
    }
}

}  // namespace

bool IsValidCimType(std::uint16_t number) {
    for (const auto& e : kTypeNames)
        if (static_cast<std::uint16_t>(e.type) == number) return true;
    return false;
}

const char* CimTypeName(CimType type) {
    for (const auto& e : kTypeNames)
        if (e.type == type) return e.name;
    return "";
}

// Names match without regard to case; type is left alone when the name is unknown.
bool CimTypeFromName(std::u16string_view name, CimType& type) {
    for (const auto& e : kTypeNames) {
        if (EqualsNoCase(name, pal::textcodec::Utf8ToUtf16(e.name, pal::textcodec::BadInput::Replace).text)) {
            type = e.type;
            return true;
        }
    }
    return false;
}

bool IsSignedType(CimType t) {
    return t == CimType::SInt8 || t == CimType::SInt16 || t == CimType::SInt32 || t == CimType::SInt64;
}
// Char16 counts as an unsigned integer, so characters are stored and compared as numbers.
bool IsUnsignedType(CimType t) {
    return t == CimType::UInt8 || t == CimType::UInt16 || t == CimType::UInt32 || t == CimType::UInt64 ||
           t == CimType::Char16;
}
bool IsIntegerType(CimType t) { return IsSignedType(t) || IsUnsignedType(t); }
bool IsRealType(CimType t) { return t == CimType::Real32 || t == CimType::Real64; }
// These three types share the string alternative of Scalar and differ only in what conversion
// demands of the text.
bool IsTextType(CimType t) { return t == CimType::String || t == CimType::DateTime || t == CimType::Reference; }

// Keeps type and array mark, so a null still tells what it would hold. It has no elements and
// relies on a fresh Value being null.
Value Value::Null(CimType type, bool array) {
    Value v;
    v.type_ = type;
    v.array_ = array;
    return v;
}

// Neither this nor the other factories check the number against the type's range; a caller with
// unchecked input goes through Coerce or ParseScalar.
Value Value::Signed(CimType type, std::int64_t x) {
    Value v;
    v.type_ = type;
    v.null_ = false;
    v.elems_.emplace_back(x);
    return v;
}

Value Value::Unsigned(CimType type, std::uint64_t x) {
    Value v;
    v.type_ = type;
    v.null_ = false;
    v.elems_.emplace_back(x);
    return v;
}

Value Value::Real(CimType type, double x) {
    Value v;
    v.type_ = type;
    v.null_ = false;
    v.elems_.emplace_back(x);
    return v;
}

Value Value::Boolean(bool x) {
    Value v;
    v.type_ = CimType::Boolean;
    v.null_ = false;
    v.elems_.emplace_back(x);
    return v;
}

Value Value::Text(std::u16string x, CimType type) {
    Value v;
    v.type_ = type;
    v.null_ = false;
    v.elems_.emplace_back(std::move(x));
    return v;
}

// An empty pointer turns into a null of type Object, so Embedded makes no element without an
// object.
Value Value::Embedded(ObjectPtr x) {
    if (!x) return Null(CimType::Object);
    Value v;
    v.type_ = CimType::Object;
    v.null_ = false;
    v.elems_.emplace_back(std::move(x));
    return v;
}

// The elements are taken over unchecked and should already be of the kind that belongs to type. An
// empty list gives an empty array, which is not null and does not equal a null array.
Value Value::Array(CimType type, std::vector<Scalar> elements) {
    Value v;
    v.type_ = type;
    v.array_ = true;
    v.null_ = false;
    v.elems_ = std::move(elements);
    return v;
}

// An unsigned element is reinterpreted, not limited: 2^64 - 1 comes back as -1. Elements that are
// no integer give 0, which cannot be told from a real zero.
std::int64_t Value::AsSigned() const {
    if (auto* i = std::get_if<std::int64_t>(&Get())) return *i;
    if (auto* u = std::get_if<std::uint64_t>(&Get())) return static_cast<std::int64_t>(*u);
    return 0;
}

std::uint64_t Value::AsUnsigned() const {
    if (auto* u = std::get_if<std::uint64_t>(&Get())) return *u;
    if (auto* i = std::get_if<std::int64_t>(&Get())) return static_cast<std::uint64_t>(*i);
    return 0;
}

// Integers are not converted: an element holding 5 as an integer gives 0 here.
double Value::AsReal() const {
    if (auto* d = std::get_if<double>(&Get())) return *d;
    return 0;
}

bool Value::AsBool() const {
    if (auto* b = std::get_if<bool>(&Get())) return *b;
    return false;
}

const std::u16string& Value::AsText() const {
    // Returned by reference when the element is no text, so it has to outlive the call.
    static const std::u16string empty;
    if (auto* s = std::get_if<std::u16string>(&Get())) return *s;
    return empty;
}

const ObjectPtr& Value::AsObject() const {
    static const ObjectPtr none;
    if (auto* o = std::get_if<ObjectPtr>(&Get())) return *o;
    return none;
}

// Type and shape count as well as content: a uint8 5 differs from a uint16 5, and a scalar from an
// array of one. Text compares with regard to case.
bool Value::operator==(const Value& other) const {
    if (type_ != other.type_ || array_ != other.array_ || null_ != other.null_) return false;
    if (elems_.size() != other.elems_.size()) return false;
    for (std::size_t i = 0; i < elems_.size(); ++i) {
        const auto& a = elems_[i];
        const auto& b = other.elems_[i];
        if (a.index() != b.index()) return false;
        if (auto* oa = std::get_if<ObjectPtr>(&a)) {
            const auto& ob = std::get<ObjectPtr>(b);
            // The same object, or two empty pointers, needs no deeper comparison; different
            // objects are compared by content through Equals.
            if (oa->get() == ob.get()) continue;
            if (!*oa || !ob || !(*oa)->Equals(*ob)) return false;
        } else if (a != b) {
            return false;
        }
    }
    return true;
}

// An embedded object has no text form and gives an empty string. A Char16 is written as its
// number, so the character "A" gives "65", which ParseScalar reads back as the same code.
std::u16string ScalarText(const Scalar& s, CimType type) {
    if (auto* i = std::get_if<std::int64_t>(&s))
        return pal::textcodec::Utf8ToUtf16(std::to_string(*i), pal::textcodec::BadInput::Replace).text;
    if (auto* u = std::get_if<std::uint64_t>(&s))
        return pal::textcodec::Utf8ToUtf16(std::to_string(*u), pal::textcodec::BadInput::Replace).text;
    if (auto* d = std::get_if<double>(&s)) {
        char buf[64];
        // 9 significant digits are enough to restore any float and 17 any double, so reading the
        // text back gives the same number. A real32 of 0.1 prints as 0.100000001.
        std::snprintf(buf, sizeof buf, type == CimType::Real32 ? "%.9g" : "%.17g", *d);
        return pal::textcodec::Utf8ToUtf16(buf, pal::textcodec::BadInput::Replace).text;
    }
    if (auto* b = std::get_if<bool>(&s)) return *b ? u"TRUE" : u"FALSE";
    if (auto* t = std::get_if<std::u16string>(&s)) return *t;
    return {};
}

// Wraps the text as a string element and lets CoerceScalar convert it, so "300" fails for uint8.
// Object and Empty have no text form to read. Blanks around a number are ignored, but a string
// keeps them.
bool ParseScalar(std::u16string_view text, CimType type, Scalar& out) {
    if (type == CimType::Object || type == CimType::Empty) return false;
    return CoerceScalar(Scalar(std::u16string(text)), type, out);
}

// Checks the form only: 14 places, a point, 6 places, then a sign or colon and 3 more, 25 in all.
// An interval of 1 day, 2 hours, 3 minutes and 4 seconds is "00000001020304.000000:000". Asterisks
// may stand for digits, and a month of 99 passes.
bool IsCimDateTime(std::u16string_view t) {
    if (t.size() != 25) return false;
    auto digitOrStar = [&](std::size_t i) { return (t[i] >= u'0' && t[i] <= u'9') || t[i] == u'*'; };
    for (std::size_t i = 0; i < 14; ++i)
        if (!digitOrStar(i)) return false;
    if (t[14] != u'.') return false;
    for (std::size_t i = 15; i < 21; ++i)
        if (!digitOrStar(i)) return false;
    // A colon marks an interval, which has no time zone, so exactly "000" must follow and
    // asterisks are not accepted.
    if (t[21] == u':') return t.substr(22) == u"000";
    if (t[21] != u'+' && t[21] != u'-') return false;
    for (std::size_t i = 22; i < 25; ++i)
        if (!digitOrStar(i)) return false;
    return true;
}

// Null converts to any type and shape. Otherwise the shape must match: a scalar is not wrapped
// into an array, nor an array of one unwrapped. On a mismatch out keeps its former value.
HRESULT Coerce(const Value& in, CimType target, bool array, Value& out) {
    if (in.IsNull()) {
        out = Value::Null(target, array);
        return wbem::kOk;
    }
    if (in.IsArray() != array) return wbem::kTypeMismatch;
    if (!array) {
        Scalar s;
        if (!CoerceScalar(in.Get(), target, s)) return wbem::kTypeMismatch;
        Value v;
        // The case numbers are the positions of the alternatives in Scalar, so reordering that
        // variant means changing this switch. Boolean takes no target because only a Boolean
        // target yields a bool.
        switch (s.index()) {
            case 0: v = Value::Signed(target, std::get<std::int64_t>(s)); break;
            case 1: v = Value::Unsigned(target, std::get<std::uint64_t>(s)); break;
            case 2: v = Value::Real(target, std::get<double>(s)); break;
            case 3: v = Value::Boolean(std::get<bool>(s)); break;
            case 4: v = Value::Text(std::get<std::u16string>(std::move(s)), target); break;
            default: v = Value::Embedded(std::get<ObjectPtr>(s)); break;
        }
        out = std::move(v);
        return wbem::kOk;
    }
    std::vector<Scalar> elems;
    elems.reserve(in.Elements().size());
    for (const auto& e : in.Elements()) {
        Scalar s;
        // One bad element refuses the whole array: "1" and "x" to uint8 is a mismatch. Collecting
        // into a separate list keeps a half-converted result out of the caller's value.
        if (!CoerceScalar(e, target, s)) return wbem::kTypeMismatch;
        elems.push_back(std::move(s));
    }
    out = Value::Array(target, std::move(elems));
    return wbem::kOk;
}

}  // namespace hostsim::cim
