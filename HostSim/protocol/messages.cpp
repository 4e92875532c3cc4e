/*
 * Turns requests, responses and event pushes into payload bytes and back, and moves payloads over
 * a stream socket as length-prefixed frames. One field function per message kind names its fields
 * in wire order and runs against three IO types: Collector numbers the class definitions, Writer
 * emits bytes, Reader parses and checks them. Encoding runs it twice, because the definition table
 * precedes the fields and Writer needs its indexes. Decoding reads version, lead byte, table and
 * fields, and fills the caller's message only when the payload is used up. The Put and Get helpers
 * below the field functions have to be kept in step by hand.
 */
#include "HostSim/protocol/messages.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <type_traits>

#include "Pal/hostroot/hostroot.h"

namespace hostsim::wire {

namespace {

using cim::CimType;
using cim::ClassDef;
using cim::ClassDefPtr;
using cim::Object;
using cim::ObjectPtr;
using cim::Scalar;
using cim::Value;

// Counts nesting below a top-level object, which has depth 0: objects at depths 1 to 8 travel, one
// at depth 9 goes as a null. The limit also bounds the recursion, so that objects embedding each
// other in a circle still come to an end.
constexpr int kMaxObjectDepth = 8;
// Decoded values are several times larger than their bytes; a message may not
// make the decoder build more of them than this.
constexpr std::size_t kMaxDecodedItems = 1u << 22;

// ---------------------------------------------------------------- collecting class definitions

class Collector {
public:
    static constexpr bool kReads = false;
    // The definitions in table order; index maps each one back to its position here.
    std::vector<const ClassDef*> order;
    std::map<const ClassDef*, std::uint32_t> index;

    bool U8(std::uint8_t&) { return true; }
    bool U16(std::uint16_t&) { return true; }
    bool U32(std::uint32_t&) { return true; }
    bool U64(std::uint64_t&) { return true; }
    bool I32(std::int32_t&) { return true; }
    bool Str(std::u16string&) { return true; }
    bool Bytes(std::string&) { return true; }
    // A bare value starts one level shallower here than in Writer, which writes its object at
    // depth 1. Collector so reaches one level further and may list a definition that no written
    // object names, but it does not miss one that Writer looks up.
    bool Val(Value& v) {
        AddValue(v, 0);
        return true;
    }
    bool Obj(ObjectPtr& o) {
        if (o) AddObject(*o, 0);
        return true;
    }

    // Adds the signatures of the methods before the class itself, because GetSignature accepts
    // only definitions that came earlier. For a new class with one method that has two new
    // signatures without methods, in gets 0, out gets 1 and the class gets 2.
    void AddDef(const ClassDef* d) {
        // Definitions are told apart by address, not by name, so objects that share a definition
        // also share its table entry.
        if (index.count(d)) return;
        for (const auto& m : d->methods) {
            if (m.in) AddDef(m.in.get());
            if (m.out) AddDef(m.out.get());
        }
        index.emplace(d, static_cast<std::uint32_t>(order.size()));
        order.push_back(d);
    }

    void AddObject(const Object& o, int depth) {
        AddDef(o.Def().get());
        // At the limit the definition is still needed, since Writer does write an object at depth
        // 8; the objects embedded in it go as nulls and need no entry.
        if (depth >= kMaxObjectDepth) return;
        for (std::size_t i = 0; i < o.PropertyCount(); ++i) AddValue(o.ValueAt(i), depth + 1);
    }

    void AddValue(const Value& v, int depth) {
        if (v.IsNull() || v.Type() != CimType::Object || depth > kMaxObjectDepth) return;
        for (const auto& e : v.Elements())
            if (auto* o = std::get_if<ObjectPtr>(&e); o && *o) AddObject(**o, depth);
    }
};

// ---------------------------------------------------------------- writing

class Writer {
public:
    static constexpr bool kReads = false;
    // Keeps a reference to the map, so the Collector that owns it must outlive the Writer and must
    // have finished collecting.
    explicit Writer(const std::map<const ClassDef*, std::uint32_t>& index) : index_(index) {}
    std::string out;

    void Raw(const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); }
    // Low byte first, whatever the processor's own order: 300 as a uint32 goes as 2C 01 00 00. The
    // width on the wire is that of T, so the cast at the call decides how many bytes the reader
    // has to take.
    template <class T>
    void Int(T v) {
        unsigned char b[sizeof(T)];
        for (std::size_t i = 0; i < sizeof(T); ++i)
            b[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * i));
        Raw(b, sizeof b);
    }

    // These take non-const references only because Reader stores through the same signatures;
    // nothing is changed here.
    bool U8(std::uint8_t& v) { return Int(v), true; }
    bool U16(std::uint16_t& v) { return Int(v), true; }
    bool U32(std::uint32_t& v) { return Int(v), true; }
    bool U64(std::uint64_t& v) { return Int(v), true; }
    bool I32(std::int32_t& v) { return Int(static_cast<std::uint32_t>(v)), true; }
    bool Str(std::u16string& s) {
        PutStr(s);
        return true;
    }
    bool Bytes(std::string& s) {
        Int(static_cast<std::uint32_t>(s.size()));
        Raw(s.data(), s.size());
        return true;
    }
    bool Val(Value& v) {
        PutValue(v, 0);
        return true;
    }
    bool Obj(ObjectPtr& o) {
        Int<std::uint8_t>(o ? 1 : 0);
        if (o) PutObject(*o, 0);
        return true;
    }

    // The count is in UTF-16 units, while that of Bytes is in bytes.
    void PutStr(const std::u16string& s) {
        Int(static_cast<std::uint32_t>(s.size()));
        // Units little-endian: on such a processor the string's own bytes.
        if constexpr (std::endian::native == std::endian::little) {
            Raw(s.data(), s.size() * sizeof(char16_t));
        } else {
            for (char16_t c : s) Int(static_cast<std::uint16_t>(c));
        }
    }

    // Integers go as 64 bits whatever their CIM type, because Scalar holds them that wide: a
    // uint16 of 2 takes eight bytes. The type itself is not repeated here; the reader knows it
    // from the head of the value.
    void PutScalar(const Scalar& s, CimType t, int depth) {
        if (cim::IsSignedType(t))
            Int(static_cast<std::uint64_t>(std::get<std::int64_t>(s)));
        else if (cim::IsUnsignedType(t))
            Int(std::get<std::uint64_t>(s));
        else if (cim::IsRealType(t)) {
            // The bit pattern is copied into an integer, so that the bytes get the same fixed
            // order as those of the integers and no rounding takes place.
            double d = std::get<double>(s);
            std::uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            Int(bits);
        } else if (t == CimType::Boolean)
            Int<std::uint8_t>(std::get<bool>(s) ? 1 : 0);
        else if (t == CimType::Object)
            PutObject(*std::get<ObjectPtr>(s), depth + 1);
        else
            PutStr(std::get<std::u16string>(s));
    }

    // Objects past the depth limit and object values where none may be go as nulls.
    void PutValue(const Value& v, int depth, bool objectsAllowed = true) {
        bool null = v.IsNull() || (v.Type() == CimType::Object && (!objectsAllowed || depth >= kMaxObjectDepth));
        // The type number goes out even for a null: the reader takes both the base type and the
        // array flag from it.
        Int(v.TypeNumber());
        Int<std::uint8_t>(null ? 1 : 0);
        if (null) return;
        if (v.IsArray()) {
            Int(static_cast<std::uint32_t>(v.Elements().size()));
            for (const auto& e : v.Elements()) PutScalar(e, v.Type(), depth);
        } else {
            PutScalar(v.Get(), v.Type(), depth);
        }
    }

    void PutQualifiers(const std::vector<cim::Qualifier>& qs) {
        Int(static_cast<std::uint32_t>(qs.size()));
        for (const auto& q : qs) {
            PutStr(q.name);
            // No objects in qualifiers, nor in property defaults: the table that an object's index
            // refers to is still being read at that point, and Collector does not look into these
            // values.
            PutValue(q.value, 0, false);
            Int(static_cast<std::uint32_t>(q.flavor));
        }
    }

    // Nothing on the wire labels a field, so this order is the format. GetDef has to read the same
    // fields with the same widths, or everything after the first difference is misread.
    void PutDef(const ClassDef& d) {
        PutStr(d.name);
        PutStr(d.superclass);
        Int(static_cast<std::uint32_t>(d.derivation.size()));
        for (const auto& s : d.derivation) PutStr(s);
        PutStr(d.nameSpace);
        PutStr(d.server);
        PutQualifiers(d.qualifiers);
        Int<std::uint8_t>(d.partial ? 1 : 0);
        Int(static_cast<std::uint32_t>(d.classKeyCount));
        Int(static_cast<std::uint32_t>(d.properties.size()));
        for (const auto& p : d.properties) {
            PutStr(p.name);
            Int(static_cast<std::uint16_t>(p.type));
            Int<std::uint8_t>(p.array ? 1 : 0);
            PutStr(p.refClass);
            PutStr(p.classOrigin);
            PutQualifiers(p.qualifiers);
            PutValue(p.defaultValue, 0, false);
            Int<std::uint8_t>(p.key ? 1 : 0);
        }
        Int(static_cast<std::uint32_t>(d.methods.size()));
        for (const auto& m : d.methods) {
            PutStr(m.name);
            Int(static_cast<std::uint16_t>(m.returnType));
            PutStr(m.classOrigin);
            PutQualifiers(m.qualifiers);
            // Indexes are shifted by one so that 0 can mean no signature: table entry 0 goes as 1.
            Int(m.in ? index_.at(m.in.get()) + 1 : 0u);
            Int(m.out ? index_.at(m.out.get()) + 1 : 0u);
            Int<std::uint8_t>(m.isStatic ? 1 : 0);
        }
    }

    // Only the values go, without names or a count, as the reader takes those from the definition.
    // The object must therefore have exactly the properties of its definition, in that order. A
    // definition that Collector did not list makes at() throw.
    void PutObject(const Object& o, int depth) {
        Int(index_.at(o.Def().get()));
        Int(static_cast<std::uint8_t>(o.GetGenus()));
        for (std::size_t i = 0; i < o.PropertyCount(); ++i) PutValue(o.ValueAt(i), depth);
    }

private:
    const std::map<const ClassDef*, std::uint32_t>& index_;
};

// ---------------------------------------------------------------- reading

class Reader {
public:
    static constexpr bool kReads = true;
    // Points into the caller's buffer, which must stay alive while decoding; strings and byte
    // fields are copied out of it.
    Reader(std::string_view s) : p_(reinterpret_cast<const unsigned char*>(s.data())), end_(p_ + s.size()) {}
    // Complete before the first field is read. While it grows, its size tells GetSignature which
    // definitions have already come.
    std::vector<ClassDefPtr> table;

    bool AtEnd() const { return p_ == end_; }
    std::size_t Left() const { return static_cast<std::size_t>(end_ - p_); }

    // Checks the room before touching a byte; on failure neither the position nor v changes.
    template <class T>
    bool Int(T& v) {
        if (Left() < sizeof(T)) return false;
        std::uint64_t x = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) x |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
        p_ += sizeof(T);
        v = static_cast<T>(x);
        return true;
    }

    bool U8(std::uint8_t& v) { return Int(v); }
    bool U16(std::uint16_t& v) { return Int(v); }
    bool U32(std::uint32_t& v) { return Int(v); }
    bool U64(std::uint64_t& v) { return Int(v); }
    bool I32(std::int32_t& v) {
        std::uint32_t u;
        if (!Int(u)) return false;
        v = static_cast<std::int32_t>(u);
        return true;
    }
    bool Str(std::u16string& s) {
        std::uint32_t n;
        // Halves the bytes left instead of doubling n, and does so before the resize, so a huge
        // count fails without an allocation. With 5 bytes left, at most 2 units pass.
        if (!Int(n) || n > Left() / 2) return false;
        s.resize(n);
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(s.data(), p_, std::size_t{n} * sizeof(char16_t));
            p_ += std::size_t{n} * sizeof(char16_t);
        } else {
            for (auto& c : s) {
                std::uint16_t u;
                // Cannot fail: the check above covered all n units.
                Int(u);
                c = static_cast<char16_t>(u);
            }
        }
        return true;
    }
    bool Bytes(std::string& s) {
        std::uint32_t n;
        if (!Int(n) || n > Left()) return false;
        s.assign(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return true;
    }
    // Takes only 0 and 1, so a stray byte is an error and not one more way to say true.
    bool Flag(bool& b) {
        std::uint8_t v;
        if (!Int(v) || v > 1) return false;
        b = v != 0;
        return true;
    }
    bool Val(Value& v) { return GetValue(v, 0, true); }
    bool Obj(ObjectPtr& o) {
        bool present;
        if (!Flag(present)) return false;
        // An absent object is a success with a null pointer. Callers that need one, such as the
        // object list of a response, check for that themselves.
        o.reset();
        return !present || GetObject(o, 0);
    }

    // One budget serves the whole message, table included. A null value costs 1, a plain number 2
    // (the value and its scalar) and an array of 3 numbers 4.
    bool Spend() {
        if (items_ == 0) return false;
        --items_;
        return true;
    }

    // Mirrors PutScalar branch by branch. An embedded object is read one level deeper, which is
    // how the depth limit comes to apply.
    bool GetScalar(CimType t, Scalar& s, int depth) {
        if (!Spend()) return false;
        if (cim::IsSignedType(t)) {
            std::uint64_t u;
            if (!Int(u)) return false;
            s = static_cast<std::int64_t>(u);
        } else if (cim::IsUnsignedType(t)) {
            std::uint64_t u;
            if (!Int(u)) return false;
            s = u;
        } else if (cim::IsRealType(t)) {
            std::uint64_t bits;
            if (!Int(bits)) return false;
            double d;
            std::memcpy(&d, &bits, sizeof d);
            s = d;
        } else if (t == CimType::Boolean) {
            bool b;
            if (!Flag(b)) return false;
            s = b;
        } else if (t == CimType::Object) {
            ObjectPtr o;
            if (!GetObject(o, depth + 1)) return false;
            s = std::move(o);
        } else {
            std::u16string text;
            if (!Str(text)) return false;
            s = std::move(text);
        }
        return true;
    }

    bool GetValue(Value& v, int depth, bool objectsAllowed) {
        std::uint16_t number;
        bool null;
        if (!Spend() || !Int(number) || !Flag(null)) return false;
        bool array = (number & cim::kCimArrayFlag) != 0;
        std::uint16_t base = number & static_cast<std::uint16_t>(~cim::kCimArrayFlag);
        // 0, the empty type, passes here, but only for a null: the check after the null branch
        // refuses it with contents.
        if (base != 0 && !cim::IsValidCimType(base)) return false;
        auto type = static_cast<CimType>(base);
        if (null) {
            v = Value::Null(type, array);
            return true;
        }
        // Writer turns an object in such a place into a null, so one that arrives here did not
        // come from it and is refused.
        if (type == CimType::Empty || (type == CimType::Object && (!objectsAllowed || depth >= kMaxObjectDepth)))
            return false;
        if (!array) {
            Scalar s;
            if (!GetScalar(type, s, depth)) return false;
            v = MakeScalar(type, std::move(s));
            return true;
        }
        std::uint32_t n;
        // Each element takes at least one byte, a boolean being the smallest, so a larger count
        // cannot be met. The vector still grows one element at a time, because a Scalar needs far
        // more memory than one byte of input.
        if (!Int(n) || n > Left()) return false;
        std::vector<Scalar> elems;
        for (std::uint32_t i = 0; i < n; ++i) {
            Scalar s;
            if (!GetScalar(type, s, depth)) return false;
            elems.push_back(std::move(s));
        }
        v = Value::Array(type, std::move(elems));
        return true;
    }

    // The case numbers are the positions of the alternatives in Scalar; reordering those without
    // this switch would make std::get throw. The type is passed along because several CIM types
    // share one alternative, as the signed ones share int64.
    static Value MakeScalar(CimType t, Scalar s) {
        switch (s.index()) {
            case 0: return Value::Signed(t, std::get<std::int64_t>(s));
            case 1: return Value::Unsigned(t, std::get<std::uint64_t>(s));
            case 2: return Value::Real(t, std::get<double>(s));
            case 3: return Value::Boolean(std::get<bool>(s));
            case 4: return Value::Text(std::get<std::u16string>(std::move(s)), t);
            default: return Value::Embedded(std::get<ObjectPtr>(std::move(s)));
        }
    }

    bool GetQualifiers(std::vector<cim::Qualifier>& out) {
        std::uint32_t n;
        // Checked before the resize. The bytes left bound the count by the input, and items_
        // bounds it by what may still be built, as each qualifier's value spends at least one
        // item.
        if (!Int(n) || n > Left() || n > items_) return false;
        out.resize(n);
        for (auto& q : out) {
            std::uint32_t flavor;
            if (!Str(q.name) || !GetValue(q.value, 0, false) || !Int(flavor)) return false;
            q.flavor = static_cast<std::int32_t>(flavor);
        }
        return true;
    }

    bool GetSignature(ClassDefPtr& out) {
        std::uint32_t i;
        if (!Int(i)) return false;
        if (i == 0) return true;
        // The definition being read joins the table only at the end of GetDef, so it cannot name
        // itself and no cycle of shared pointers can form.
        if (i > table.size()) return false;  // only definitions that came before
        out = table[i - 1];
        return true;
    }

    bool GetType(CimType& t, bool emptyAllowed) {
        std::uint16_t n;
        if (!Int(n)) return false;
        // 0 passes only where emptyAllowed says so: for the return type of a method, not for a
        // property.
        if (n == 0 ? !emptyAllowed : !cim::IsValidCimType(n)) return false;
        t = static_cast<CimType>(n);
        return true;
    }

    bool GetDef() {
        auto d = std::make_shared<ClassDef>();
        std::uint32_t n, keyCount;
        if (!Spend() || !Str(d->name) || !Str(d->superclass) || !Int(n) || n > Left() || n > items_) return false;
        d->derivation.resize(n);
        for (auto& s : d->derivation)
            if (!Str(s)) return false;
        if (!Str(d->nameSpace) || !Str(d->server) || !GetQualifiers(d->qualifiers) || !Flag(d->partial) ||
            !Int(keyCount) || !Int(n) || n > Left() || n > items_)
            return false;
        d->properties.resize(n);
        for (auto& p : d->properties) {
            if (!Str(p.name) || !GetType(p.type, false) || !Flag(p.array) || !Str(p.refClass) || !Str(p.classOrigin) ||
                !GetQualifiers(p.qualifiers) || !GetValue(p.defaultValue, 0, false) || !Flag(p.key))
                return false;
            // A default has to match its property in type and array form. A null one is accepted
            // with any type number and then takes the property's type.
            if (!p.defaultValue.IsNull() && (p.defaultValue.Type() != p.type || p.defaultValue.IsArray() != p.array))
                return false;
            if (p.defaultValue.IsNull()) p.defaultValue = Value::Null(p.type, p.array);
        }
        if (!Int(n) || n > Left() || n > items_) return false;
        d->methods.resize(n);
        for (auto& m : d->methods) {
            if (!Str(m.name) || !GetType(m.returnType, true) || !Str(m.classOrigin) || !GetQualifiers(m.qualifiers) ||
                !GetSignature(m.in) || !GetSignature(m.out) || !Flag(m.isStatic))
                return false;
        }
        d->classKeyCount = keyCount;
        // Runs when the properties, methods and key count are in place, and before the definition
        // can be reached through the table.
        d->Finish();
        table.push_back(std::move(d));
        return true;
    }

    bool GetTable() {
        std::uint32_t n;
        if (!Int(n) || n > Left()) return false;
        for (std::uint32_t i = 0; i < n; ++i)
            if (!GetDef()) return false;
        return true;
    }

    // The definition drives the reading: one value for each of its properties, in its order. Any
    // mismatch fails the whole message, and out is set only at the end.
    bool GetObject(ObjectPtr& out, int depth) {
        if (depth > kMaxObjectDepth) return false;
        std::uint32_t idx;
        std::uint8_t genus;
        if (!Int(idx) || idx >= table.size() || !Int(genus) || (genus != 1 && genus != 2)) return false;
        // The reference stays valid because objects occur only among the fields, after the table
        // has stopped growing.
        const ClassDefPtr& def = table[idx];
        // Comes before the Object is built, since a few bytes can name a definition with many
        // properties. Each value takes at least three bytes, its type number and null flag, so
        // more properties than bytes cannot be right.
        if (def->properties.size() > Left() || !Spend()) return false;
        auto o = std::make_shared<Object>(def, static_cast<cim::Genus>(genus));
        for (std::size_t i = 0; i < def->properties.size(); ++i) {
            Value v;
            if (!GetValue(v, depth, true)) return false;
            const auto& p = def->properties[i];
            // A null takes the declared type, whatever type number it came with.
            if (v.IsNull())
                v = Value::Null(p.type, p.array);
            else if (v.Type() != p.type || v.IsArray() != p.array)
                return false;
            o->SetValueAt(i, std::move(v));
        }
        out = std::move(o);
        return true;
    }

private:
    const unsigned char* p_;
    const unsigned char* end_;
    std::size_t items_ = kMaxDecodedItems;
};

// ---------------------------------------------------------------- fields, shared by the three passes

template <class IO>
bool ScriptFields(IO& io, JobScript& s) {
    // The true count when collecting or writing; when reading, U32 overwrites it and the steps are
    // then sized to match.
    std::uint32_t n = static_cast<std::uint32_t>(s.steps.size());
    if (!io.U32(n)) return false;
    if constexpr (std::is_same_v<IO, Reader>) {
        // A step takes 12 bytes (2 + 2 + 4 + 4), so this bound is loose, but it keeps resize from
        // following a count that the message cannot hold.
        if (n > io.Left()) return false;
        s.steps.resize(n);
    }
    for (auto& step : s.steps)
        if (!io.U16(step.state) || !io.U16(step.percent) || !io.U32(step.polls) || !io.U32(step.delayMs)) return false;
    return io.U16(s.finalState) && io.U16(s.errorCode) && io.Str(s.errorDescription);
}

// An operation carries only the fields its case lists; the others keep their defaults in the
// decoded request. The order of the terms is the order on the wire. A new Op needs a case here, or
// its requests are refused on decoding.
template <class IO>
bool RequestFields(IO& io, Request& r) {
    switch (r.op) {
        case Op::OpenNamespace: return io.Str(r.ns);
        case Op::ExecQuery:
        case Op::GetObject:
        case Op::DeleteInstance:
        case Op::RemoveInstance:
        case Op::LoadCimXml:
        case Op::Subscribe: return io.Str(r.ns) && io.Str(r.text);
        case Op::DelayEvents: return io.U32(r.count);
        case Op::BurstModifications: return io.Str(r.ns) && io.Str(r.text) && io.Str(r.name) && io.U32(r.count);
        case Op::Next: return io.U64(r.cursor) && io.U32(r.count) && io.U32(r.timeoutMs);
        case Op::CloseCursor: return io.U64(r.cursor);
        case Op::ExecMethod: return io.Str(r.ns) && io.Str(r.text) && io.Str(r.name) && io.Obj(r.object);
        case Op::PutInstance: return io.Str(r.ns) && io.I32(r.flags) && io.Obj(r.object);
        case Op::SetProperty: return io.Str(r.ns) && io.Str(r.text) && io.Str(r.name) && io.Val(r.value);
        case Op::WriteDiskRanges: return io.Str(r.text) && io.Val(r.value);
        case Op::AddFault: {
            FaultRule& f = r.fault;
            // The enum and the optional go through plain locals, which Reader overwrites, and are
            // stored back only after all checks.
            auto op = static_cast<std::uint8_t>(f.operation);
            std::uint8_t hasValue = f.returnValue ? 1 : 0;
            std::uint32_t value = f.returnValue.value_or(0);
            // The value is sent even when hasValue is 0, which keeps the layout fixed. An
            // operation past CloseCursor ends the writing pass too, right after its byte, and the
            // decoder then refuses that byte.
            if (!io.U8(op) || op > static_cast<std::uint8_t>(Operation::CloseCursor) || !io.Str(f.nameSpace) ||
                !io.Str(f.className) || !io.Str(f.method) || !io.Str(f.textContains) || !io.I32(f.result) ||
                !io.U32(f.delayMs) || !io.U8(hasValue) || hasValue > 1 || !io.U32(value) || !io.U32(f.skip) ||
                !io.U32(f.times))
                return false;
            f.operation = static_cast<Operation>(op);
            f.returnValue = hasValue ? std::optional<std::uint32_t>(value) : std::nullopt;
            return true;
        }
        case Op::StallEnumerations:
            return io.Str(r.stall.nameSpace) && io.Str(r.stall.className) && io.Str(r.stall.textContains) &&
                   io.U32(r.stall.afterObjects) && io.U32(r.stall.times);
        case Op::SetJobScript:
            return io.Str(r.jobRule.nameSpace) && io.Str(r.jobRule.className) && io.Str(r.jobRule.method) &&
                   ScriptFields(io, r.jobRule.script) && io.U32(r.jobRule.times);
        case Op::RescriptJob: return io.Str(r.ns) && io.Str(r.text) && ScriptFields(io, r.script);
        case Op::ReleaseStalls:
        case Op::RestartEventService:
        case Op::SubscriptionCount:
        case Op::ClearScripts:
        case Op::Stop: return true;
        case Op::Cluster: return ClusterRequestFields(io, r.cluster);
    }
    // Reached by numbers outside the enum, since DecodeRequest casts the byte unchecked: an op of
    // 99 ends here.
    return false;
}

template <class IO>
bool ResponseFields(IO& io, Response& r) {
    std::uint32_t n = static_cast<std::uint32_t>(r.objects.size());
    // Bits beyond the two known ones are refused: 6 would be kResultsEnded with an unknown 4.
    if (!io.I32(r.hr) || !io.U64(r.cursor) || !io.U8(r.results) ||
        (r.results & ~(kResultsReadAhead | kResultsEnded)) != 0 || !io.U32(n))
        return false;
    if constexpr (std::is_same_v<IO, Reader>) {
        if (n > io.Left()) return false;
        r.objects.resize(n);
    }
    for (auto& o : r.objects)
        if (!io.Obj(o) || !o) return false;
    if (!io.Obj(r.object) || !io.Str(r.text)) return false;
    std::uint8_t cluster = r.cluster ? 1 : 0;
    if (!io.U8(cluster) || cluster > 1) return false;
    if (!cluster) return true;
    // When reading, the optional is still empty and must be filled before it is dereferenced. In
    // the other passes it has a value whenever cluster is 1.
    if constexpr (IO::kReads) r.cluster.emplace();
    return ClusterReplyFields(io, *r.cluster);
}

// The lead byte of a pushed frame, where a reply has 0.
constexpr std::uint8_t kPushLead = 0x80;

template <class IO>
bool PushFields(IO& io, EventPush& p) {
    std::uint32_t n = static_cast<std::uint32_t>(p.events.size());
    if (!io.I32(p.hr) || !io.U32(n)) return false;
    if constexpr (std::is_same_v<IO, Reader>) {
        if (n > io.Left()) return false;
        p.events.resize(n);
    }
    for (auto& o : p.events)
        if (!io.Obj(o) || !o) return false;
    // A batch carries events; an end carries a failure and none.
    return p.hr == 0 ? n > 0 : (p.hr < 0 && n == 0);
}

// Takes the message by value because the field functions want non-const references. Their results
// are dropped: a push without events still yields bytes, and it is the decoder that refuses them.
template <class Msg, class Fields>
std::string Encode(Msg copy, std::uint8_t lead, Fields fields) {
    Collector c;
    // Has to finish before the first definition is written, as PutDef and PutObject both look up
    // indexes in this map.
    fields(c, copy);
    Writer w(c.index);
    w.Int(kFormatVersion);
    w.Int(lead);
    w.Int(static_cast<std::uint32_t>(c.order.size()));
    for (const ClassDef* d : c.order) w.PutDef(*d);
    fields(w, copy);
    // A member of a local is not moved implicitly; without std::move the whole payload would be
    // copied.
    return std::move(w.out);
}

}  // namespace

std::string EncodeRequest(const Request& request) {
    return Encode(request, static_cast<std::uint8_t>(request.op),
                  [](auto& io, Request& r) { return RequestFields(io, r); });
}

bool DecodeRequest(std::string_view payload, Request& out) {
    Reader r(payload);
    std::uint8_t version, op;
    if (!r.Int(version) || version != kFormatVersion || !r.Int(op)) return false;
    Request req;
    req.op = static_cast<Op>(op);
    // AtEnd refuses bytes left over after the last field. Until all three conditions hold, the
    // caller's request stays as it was.
    if (!r.GetTable() || !RequestFields(r, req) || !r.AtEnd()) return false;
    out = std::move(req);
    return true;
}

std::string EncodeResponse(const Response& response) {
    return Encode(response, 0, [](auto& io, Response& r) { return ResponseFields(io, r); });
}

// The lead byte keeps the kinds apart: 0 for a reply, 0x80 for a push, the Op for a request, and
// no Op has either of those two numbers.
bool DecodeResponse(std::string_view payload, Response& out) {
    Reader r(payload);
    std::uint8_t version, lead;
    if (!r.Int(version) || version != kFormatVersion || !r.Int(lead) || lead != 0) return false;
    Response resp;
    if (!r.GetTable() || !ResponseFields(r, resp) || !r.AtEnd()) return false;
    out = std::move(resp);
    return true;
}

std::string EncodeEventPush(const EventPush& push) {
    return Encode(push, kPushLead, [](auto& io, EventPush& p) { return PushFields(io, p); });
}

bool DecodeEventPush(std::string_view payload, EventPush& out) {
    Reader r(payload);
    std::uint8_t version, lead;
    if (!r.Int(version) || version != kFormatVersion || !r.Int(lead) || lead != kPushLead) return false;
    EventPush push;
    if (!r.GetTable() || !PushFields(r, push) || !r.AtEnd()) return false;
    out = std::move(push);
    return true;
}

// A stream may deliver fewer bytes than asked, so this loops until n have come. On failure part of
// the buffer may be filled, and those bytes are gone from the stream.
bool ReadAll(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::string SocketPath(const std::string& hostRoot) { return pal::hostroot::HostSimSocket(hostRoot); }

// A length of 0 gives an empty payload and true. After a failure in the middle, payload holds a
// partial frame and the stream no longer stands at the start of one.
bool ReadFrame(int fd, std::string& payload) {
    unsigned char len[4];
    if (!ReadAll(fd, reinterpret_cast<char*>(len), 4)) return false;
    // The last byte is widened first, because 128 or more shifted left by 24 does not fit in an
    // int.
    std::uint32_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<std::uint32_t>(len[3]) << 24);
    if (n > kMaxFrame) return false;
    // The buffer grows with what arrives, not with what the peer announces.
    payload.clear();
    constexpr std::size_t kChunk = 1u << 20;
    // A frame of 2.5 MiB comes in pieces of 1, 1 and 0.5 MiB. A peer that announces 64 MiB and
    // then sends nothing costs one piece.
    while (payload.size() < n) {
        std::size_t take = std::min<std::size_t>(kChunk, n - payload.size());
        std::size_t at = payload.size();
        payload.resize(at + take);
        if (!ReadAll(fd, payload.data() + at, take)) return false;
    }
    return true;
}

// An oversized payload is refused before anything is sent. After a later failure part of the frame
// may already be out, so another frame on the same connection would be misread.
bool WriteFrame(int fd, std::string_view payload) {
    if (payload.size() > kMaxFrame) return false;
    std::string frame;
    frame.reserve(payload.size() + 4);
    auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    frame.append(payload);
    const char* p = frame.data();
    std::size_t left = frame.size();
    while (left > 0) {
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default
        // ends the process; with it, send fails and the caller gets false. A partial send
        // continues from where it stopped.
        ssize_t sent = ::send(fd, p, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        p += sent;
        left -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace hostsim::wire
