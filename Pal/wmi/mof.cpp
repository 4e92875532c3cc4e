// The MOF text of WMI objects: an instance lists its non-null property values,
// a class its own qualifiers, properties and methods.
#include <set>
#include <string>

#include "HostSim/cim/text.h"
#include "Pal/wmi/objects.h"
#include "Pal/textcodec/textcodec.h"

namespace pal::wmi {
namespace {

using hostsim::cim::CimType;
using hostsim::cim::Object;
using hostsim::cim::Scalar;
using hostsim::cim::Value;

std::u16string Quoted(std::u16string_view text) {
    std::u16string out = u"\"";
    for (char16_t c : text) {
        switch (c) {
            case u'\\': out += u"\\\\"; break;
            case u'"': out += u"\\\""; break;
            case u'\n': out += u"\\n"; break;
            case u'\r': out += u"\\r"; break;
            case u'\t': out += u"\\t"; break;
            default: out += c; break;
        }
    }
    return out + u"\"";
}

std::u16string Indented(const std::u16string& text) {
    std::u16string out;
    for (char16_t c : text) {
        out += c;
        if (c == u'\n') out += u'\t';
    }
    return out;
}

std::u16string ScalarMof(const Scalar& s, CimType type, bool withFlavors) {
    if (hostsim::cim::IsTextType(type)) return Quoted(std::get<std::u16string>(s));
    if (type == CimType::Object) {
        const auto& embedded = std::get<hostsim::cim::ObjectPtr>(s);
        if (!embedded) return u"NULL";
        std::u16string text = MofText(*embedded, withFlavors);
        while (!text.empty() && (text.back() == u'\n' || text.back() == u';')) text.pop_back();
        while (!text.empty() && text.front() == u'\n') text.erase(text.begin());
        return Indented(text);
    }
    return hostsim::cim::ScalarText(s, type);
}

std::u16string ValueMof(const Value& v, bool withFlavors) {
    if (v.IsNull()) return u"NULL";
    if (!v.IsArray()) return ScalarMof(v.Get(), v.Type(), withFlavors);
    std::u16string out = u"{";
    bool first = true;
    for (const auto& e : v.Elements()) {
        if (!first) out += u", ";
        first = false;
        out += ScalarMof(e, v.Type(), withFlavors);
    }
    return out + u"}";
}

std::u16string Qualifiers(const std::vector<hostsim::cim::Qualifier>& qualifiers, bool withFlavors) {
    std::u16string out;
    for (const auto& q : qualifiers) {
        if (q.flavor & hostsim::cim::kFlavorPropagated) continue;  // inherited: the superclass shows it
        out += out.empty() ? u"[" : u", ";
        out += q.name;
        const bool plainTrue = !q.value.IsNull() && !q.value.IsArray() && q.value.Type() == CimType::Boolean &&
                               q.value.AsBool();
        if (!q.value.IsNull() && !plainTrue) {
            const std::u16string value = ValueMof(q.value, withFlavors);
            out += q.value.IsArray() ? value : u"(" + value + u")";
        }
        if (withFlavors) {
            std::u16string flavors;
            if (q.flavor & hostsim::cim::kFlavorToInstance) flavors += u" ToInstance";
            if (q.flavor & hostsim::cim::kFlavorToSubclass) flavors += u" ToSubclass";
            if (q.flavor & hostsim::cim::kFlavorNotOverridable) flavors += u" DisableOverride";
            if (q.flavor & hostsim::cim::kFlavorAmended) flavors += u" Amended";
            if (!flavors.empty()) out += u" :" + flavors;
        }
    }
    return out.empty() ? out : out + u"] ";
}

std::u16string TypeName(CimType type, const std::u16string& refClass) {
    if (type == CimType::Reference) return (refClass.empty() ? u"object" : refClass) + u" ref";
    const char* name = hostsim::cim::CimTypeName(type);
    return pal::textcodec::Utf8ToUtf16(name ? name : "", pal::textcodec::BadInput::Replace).text;
}

std::u16string InstanceText(const Object& o, bool withFlavors) {
    std::u16string out = u"\ninstance of " + o.ClassName() + u"\n{\n";
    for (std::size_t i = 0; i < o.PropertyCount(); ++i) {
        const Value& v = o.ValueAt(i);
        if (v.IsNull()) continue;
        out += u"\t" + o.PropertyAt(i).name + u" = " + ValueMof(v, withFlavors) + u";\n";
    }
    return out + u"};\n";
}

std::u16string ClassText(const Object& o, bool withFlavors) {
    const auto& def = *o.Def();
    std::u16string out = u"\n" + Qualifiers(def.qualifiers, withFlavors);
    if (!out.empty() && out.back() == u' ') out.back() = u'\n';
    out += u"class " + def.name;
    if (!def.superclass.empty()) out += u" : " + def.superclass;
    out += u"\n{\n";
    for (std::size_t i = 0; i < def.properties.size(); ++i) {
        const auto& p = def.properties[i];
        if (!hostsim::cim::EqualsNoCase(p.classOrigin, def.name)) continue;
        out += u"\t" + Qualifiers(p.qualifiers, withFlavors) + TypeName(p.type, p.refClass) + u" " + p.name;
        if (p.array) out += u"[]";
        if (!o.ValueAt(i).IsNull()) out += u" = " + ValueMof(o.ValueAt(i), withFlavors);
        out += u";\n";
    }
    for (const auto& m : def.methods) {
        if (!hostsim::cim::EqualsNoCase(m.classOrigin, def.name)) continue;
        out += u"\t" + Qualifiers(m.qualifiers, withFlavors);
        out += (m.returnType == CimType::Empty ? std::u16string(u"void") : TypeName(m.returnType, u"")) + u" " +
               m.name + u"(";
        bool first = true;
        std::set<std::u16string, hostsim::cim::NoCaseLess> seen;
        for (const auto* sig : {m.in.get(), m.out.get()}) {
            if (!sig) continue;
            for (const auto& p : sig->properties) {
                if (hostsim::cim::EqualsNoCase(p.name, u"ReturnValue") || !seen.insert(p.name).second) continue;
                if (!first) out += u", ";
                first = false;
                out += Qualifiers(p.qualifiers, withFlavors) + TypeName(p.type, p.refClass) + u" " + p.name;
                if (p.array) out += u"[]";
            }
        }
        out += u");\n";
    }
    return out + u"};\n";
}

}  // namespace

std::u16string MofText(const Object& object, bool withFlavors) {
    return object.IsClass() ? ClassText(object, withFlavors) : InstanceText(object, withFlavors);
}

}  // namespace pal::wmi
