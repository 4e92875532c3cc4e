// Writing objects as CIM-XML.
#include "HostSim/cim/cimxml.h"

#include "HostSim/cim/text.h"
#include "HostSim/cim/xml.h"
#include "Pal/textcodec/textcodec.h"

namespace hostsim::cim {

namespace {

// Shows up as CLASSORIGIN on the system properties, and there only when includeClassOrigin is set.
constexpr std::u16string_view kSystemOrigin = u"___SYSTEM";

// The leading space lets calls be chained straight after a tag name. The value is escaped but the
// name is written as given, so pass a literal that is already a valid XML name.
void Attr(std::u16string& out, std::u16string_view name, std::u16string_view value) {
    out.push_back(u' ');
    out += name;
    out += u"=\"";
    xml::AppendEscaped(out, value);
    out.push_back(u'"');
}

std::u16string TypeName(CimType t) {
    return pal::textcodec::Utf8ToUtf16(CimTypeName(t), pal::textcodec::BadInput::Replace).text;
}

// Declared ahead because objects and values recurse into one another: WriteObject reaches
// WriteScalarValue through its properties, and that calls back here for an embedded object.
void WriteObject(std::u16string& out, const Object& object, const TextOptions& options, int depth);

// Writes one VALUE element. A null object pointer, or an object at the depth limit, leaves the
// element empty instead of dropping it, so an array keeps its element count.
void WriteScalarValue(std::u16string& out, const Scalar& s, CimType t, const TextOptions& options, int depth) {
    out += u"<VALUE>";
    if (auto* o = std::get_if<ObjectPtr>(&s)) {
        if (*o && depth < kMaxEmbeddingDepth) {
            // The embedded object is rendered to its own string and then escaped as a whole,
            // because it travels as text inside VALUE and not as child elements. Each further
            // level is escaped once more: a "<" two levels down comes out as "&amp;lt;".
            std::u16string inner;
            WriteObject(inner, **o, options, depth + 1);
            xml::AppendEscaped(out, inner);
        }
    } else {
        xml::AppendEscaped(out, ScalarText(s, t));
    }
    out += u"</VALUE>";
}

void WriteValue(std::u16string& out, const Value& v, const TextOptions& options, int depth) {
    // Null produces no element at all, which keeps it apart from an empty string, written as an
    // empty VALUE, and from an empty array, written as an empty VALUE.ARRAY.
    if (v.IsNull()) return;
    if (!v.IsArray()) {
        WriteScalarValue(out, v.Get(), v.Type(), options, depth);
        return;
    }
    out += u"<VALUE.ARRAY>";
    for (const auto& e : v.Elements()) WriteScalarValue(out, e, v.Type(), options, depth);
    out += u"</VALUE.ARRAY>";
}

// Splits the namespace at backslashes into one NAMESPACE element per part, so root\cimv2 gives
// "root" and then "cimv2". Empty parts from leading, doubled or trailing backslashes are skipped.
void WriteLocalNamespace(std::u16string& out, std::u16string_view ns) {
    out += u"<LOCALNAMESPACEPATH>";
    std::size_t start = 0;
    // The bound includes ns.size() because a trailing backslash moves start to exactly that
    // position. find then returns npos, substr gives an empty part, and the loop ends through the
    // break.
    while (start <= ns.size()) {
        std::size_t sep = ns.find(u'\\', start);
        std::u16string_view part = ns.substr(
            start, sep == std::u16string_view::npos ? std::u16string_view::npos : sep - start);
        if (!part.empty()) {
            out += u"<NAMESPACE";
            Attr(out, u"NAME", part);
            out += u"/>";
        }
        if (sep == std::u16string_view::npos) break;
        start = sep + 1;
    }
    out += u"</LOCALNAMESPACEPATH>";
}

// Writes the class name and its key bindings. A path without keys gives an INSTANCENAME with no
// children.
void WriteInstanceName(std::u16string& out, const ObjectPath& p) {
    out += u"<INSTANCENAME";
    Attr(out, u"CLASSNAME", p.className);
    out += u">";
    for (const auto& k : p.keys) {
        // KEYVALUE knows three value types here, so whatever is neither boolean nor a number, such
        // as a datetime or a reference, goes out as "string".
        std::u16string valueType = u"string";
        if (k.value.Type() == CimType::Boolean)
            valueType = u"boolean";
        else if (IsIntegerType(k.value.Type()) || IsRealType(k.value.Type()))
            valueType = u"numeric";
        // A path may give a key value without naming the key, as in Class="x". The KEYVALUE then
        // stands directly in INSTANCENAME with no KEYBINDING around it; the closing tag below
        // repeats this test.
        if (!k.name.empty()) {
            out += u"<KEYBINDING";
            Attr(out, u"NAME", k.name);
            out += u">";
        }
        out += u"<KEYVALUE";
        Attr(out, u"VALUETYPE", valueType);
        out += u">";
        if (!k.value.IsNull() && !k.value.IsArray()) xml::AppendEscaped(out, ScalarText(k.value.Get(), k.value.Type()));
        out += u"</KEYVALUE>";
        if (!k.name.empty()) out += u"</KEYBINDING>";
    }
    out += u"</INSTANCENAME>";
}

// Turns path text into the element form that fits how much of the path is present: server and
// namespace give a full path, a namespace alone a local path, and otherwise the bare class or
// instance name is written.
void WriteReferenceValue(std::u16string& out, std::u16string_view pathText) {
    ObjectPath p;
    // Parsing comes before the first write, so a path that can't be parsed leaves out untouched
    // instead of holding a half-open element.
    if (Failed(ParsePath(pathText, p))) return;
    out += u"<VALUE.REFERENCE>";
    bool isClass = p.IsClassPath();
    if (!p.server.empty() && !p.nameSpace.empty()) {
        out += isClass ? u"<CLASSPATH>" : u"<INSTANCEPATH>";
        out += u"<NAMESPACEPATH><HOST>";
        xml::AppendEscaped(out, p.server);
        out += u"</HOST>";
        WriteLocalNamespace(out, p.nameSpace);
        out += u"</NAMESPACEPATH>";
    } else if (!p.nameSpace.empty()) {
        out += isClass ? u"<LOCALCLASSPATH>" : u"<LOCALINSTANCEPATH>";
        WriteLocalNamespace(out, p.nameSpace);
    }
    if (isClass) {
        out += u"<CLASSNAME";
        Attr(out, u"NAME", p.className);
        out += u"/>";
    } else {
        WriteInstanceName(out, p);
    }
    // These conditions must mirror the ones that chose the opening tags above; changing one side
    // alone produces unbalanced XML.
    if (!p.server.empty() && !p.nameSpace.empty())
        out += isClass ? u"</CLASSPATH>" : u"</INSTANCEPATH>";
    else if (!p.nameSpace.empty())
        out += isClass ? u"</LOCALCLASSPATH>" : u"</LOCALINSTANCEPATH>";
    out += u"</VALUE.REFERENCE>";
}

void WriteQualifier(std::u16string& out, const Qualifier& q, bool propagated) {
    out += u"<QUALIFIER";
    Attr(out, u"NAME", q.name);
    // A qualifier without a typed value is declared boolean, since TYPE still has to name a type.
    CimType t = q.value.Type() == CimType::Empty ? CimType::Boolean : q.value.Type();
    Attr(out, u"TYPE", TypeName(t));
    if (propagated) Attr(out, u"PROPAGATED", u"true");
    // The flavor attributes are written just where they differ from the defaults of CIM-XML.
    // Flavor 0x2 adds none of them, 0x12 adds OVERRIDABLE="false", and 0 adds TOSUBCLASS="false".
    if (q.flavor & kFlavorNotOverridable) Attr(out, u"OVERRIDABLE", u"false");
    if (!(q.flavor & kFlavorToSubclass)) Attr(out, u"TOSUBCLASS", u"false");
    if (q.flavor & kFlavorToInstance) Attr(out, u"TOINSTANCE", u"true");
    if (q.flavor & kFlavorAmended) Attr(out, u"TRANSLATABLE", u"true");
    out += u">";
    // Passing the depth limit keeps objects from being expanded inside a qualifier, which is also
    // why default options are enough here.
    if (!q.value.IsNull()) WriteValue(out, q.value, TextOptions{}, kMaxEmbeddingDepth);
    out += u"</QUALIFIER>";
}

void WriteQualifiers(std::u16string& out, const std::vector<Qualifier>& qualifiers, bool instance,
                     const TextOptions& options) {
    if (!options.includeQualifiers) return;
    for (const auto& q : qualifiers) {
        // An instance shows just the qualifiers flagged to reach instances. They come from its
        // class, so the call below marks them all as propagated.
        if (instance && !(q.flavor & kFlavorToInstance)) continue;
        if (options.localOnly && (q.flavor & kFlavorPropagated)) continue;
        WriteQualifier(out, q, instance || (q.flavor & kFlavorPropagated));
    }
}

// Writes one property, with p supplying the declaration and v the value to show, which need not be
// p's default. A null v still gives the element with its attributes and qualifiers, but with no
// value inside.
void WriteProperty(std::u16string& out, const PropertyDef& p, const Value& v, bool propagated, bool instance,
                   const TextOptions& options, int depth) {
    bool ref = p.type == CimType::Reference;
    std::u16string tag = ref ? (p.array ? u"PROPERTY.REFARRAY" : u"PROPERTY.REFERENCE")
                             : (p.array ? u"PROPERTY.ARRAY" : u"PROPERTY");
    out += u"<" + tag;
    Attr(out, u"NAME", p.name);
    if (ref && !p.refClass.empty()) Attr(out, u"REFERENCECLASS", p.refClass);
    if (options.includeClassOrigin && !p.classOrigin.empty()) Attr(out, u"CLASSORIGIN", p.classOrigin);
    if (propagated) Attr(out, u"PROPAGATED", u"true");
    // CIM-XML has no object type, so an embedded object is declared as a string and flagged by the
    // EmbeddedObject attribute. References carry no TYPE because their tag already tells it.
    if (!ref) Attr(out, u"TYPE", p.type == CimType::Object ? u"string" : TypeName(p.type));
    if (p.type == CimType::Object) Attr(out, u"EmbeddedObject", u"object");
    out += u">";
    WriteQualifiers(out, p.qualifiers, instance, options);
    if (!v.IsNull()) {
        if (ref && !p.array) {
            WriteReferenceValue(out, v.AsText());
        } else if (ref) {
            out += u"<VALUE.REFARRAY>";
            // Elements that hold no text, and paths WriteReferenceValue can't parse, are left out,
            // so the written array can be shorter than the value.
            for (const auto& e : v.Elements())
                if (auto* s = std::get_if<std::u16string>(&e)) WriteReferenceValue(out, *s);
            out += u"</VALUE.REFARRAY>";
        } else {
            WriteValue(out, v, options, depth);
        }
    }
    out += u"</" + tag + u">";
}

// Builds a temporary PropertyDef for each system property so that WriteProperty can render it like
// a declared one. The array fixes the output order, and localOnly doesn't filter these.
void WriteSystemProperties(std::u16string& out, const Object& object, const TextOptions& options) {
    static const std::u16string_view order[] = {u"__PATH",           u"__NAMESPACE", u"__SERVER",  u"__DERIVATION",
                                                u"__PROPERTY_COUNT", u"__RELPATH",   u"__DYNASTY", u"__SUPERCLASS",
                                                u"__CLASS",          u"__GENUS"};
    for (auto name : order) {
        Value v;
        object.Get(name, v);
        PropertyDef p;
        p.name = std::u16string(name);
        // A value with no type is declared as a string, so the element still gets a usable TYPE.
        p.type = v.Type() == CimType::Empty ? CimType::String : v.Type();
        p.array = v.IsArray();
        p.classOrigin = std::u16string(kSystemOrigin);
        WriteProperty(out, p, v, false, false, options, kMaxEmbeddingDepth);
    }
}

void WriteParameter(std::u16string& out, const PropertyDef& p, const TextOptions& options) {
    bool ref = p.type == CimType::Reference;
    std::u16string tag = ref ? (p.array ? u"PARAMETER.REFARRAY" : u"PARAMETER.REFERENCE")
                             : (p.array ? u"PARAMETER.ARRAY" : u"PARAMETER");
    out += u"<" + tag;
    Attr(out, u"NAME", p.name);
    if (ref) {
        if (!p.refClass.empty()) Attr(out, u"REFERENCECLASS", p.refClass);
    } else {
        Attr(out, u"TYPE", p.type == CimType::Object ? u"string" : TypeName(p.type));
    }
    out += u">";
    // Written directly and not through WriteQualifiers, so localOnly doesn't filter parameter
    // qualifiers.
    if (options.includeQualifiers)
        for (const auto& q : p.qualifiers) WriteQualifier(out, q, false);
    out += u"</" + tag + u">";
}

// Joins the separate in and out signatures back into one parameter list. With in-parameters a and
// c and an out-parameter b declared between them, the order written is a, c, b.
void WriteMethod(std::u16string& out, const MethodDef& m, const std::u16string& className, const TextOptions& options) {
    bool propagated = !EqualsNoCase(m.classOrigin, className);
    if (options.localOnly && propagated) return;
    out += u"<METHOD";
    Attr(out, u"NAME", m.name);
    if (m.returnType != CimType::Empty) Attr(out, u"TYPE", TypeName(m.returnType));
    if (options.includeClassOrigin) Attr(out, u"CLASSORIGIN", m.classOrigin);
    if (propagated) Attr(out, u"PROPAGATED", u"true");
    out += u">";
    if (options.includeQualifiers)
        for (const auto& q : m.qualifiers) WriteQualifier(out, q, (q.flavor & kFlavorPropagated) != 0);
    // Borrowed pointers into the two signature classes, which m keeps alive during the call.
    std::vector<const PropertyDef*> params;
    if (m.in)
        for (const auto& p : m.in->properties) params.push_back(&p);
    if (m.out) {
        for (const auto& p : m.out->properties) {
            // The return value is already given by the TYPE attribute. The name must match the one
            // MakeSignature assigns.
            if (p.name == u"ReturnValue") continue;
            bool seen = false;
            // A parameter that is both in and out stands in both signatures; it is written once,
            // from the in side, whose copy carries the full qualifier list.
            for (auto* q : params) seen = seen || EqualsNoCase(q->name, p.name);
            if (!seen) params.push_back(&p);
        }
    }
    for (auto* p : params) WriteParameter(out, *p, options);
    out += u"</METHOD>";
}

// Writes a class or an instance, depending on the object, and needs Def() to be non-null. depth
// counts the enclosing objects and is passed down to the property values.
void WriteObject(std::u16string& out, const Object& object, const TextOptions& options, int depth) {
    const ClassDef& def = *object.Def();
    bool instance = !object.IsClass();
    if (instance) {
        out += u"<INSTANCE";
        Attr(out, u"CLASSNAME", def.name);
    } else {
        out += u"<CLASS";
        Attr(out, u"NAME", def.name);
        if (!def.superclass.empty()) Attr(out, u"SUPERCLASS", def.superclass);
    }
    out += u">";
    WriteQualifiers(out, def.qualifiers, instance, options);
    if (!options.excludeSystemProperties) WriteSystemProperties(out, object, options);
    for (std::size_t i = 0; i < object.PropertyCount(); ++i) {
        const PropertyDef& p = object.PropertyAt(i);
        // A property counts as propagated when another class introduced it. With localOnly it is
        // then skipped on instances too, whatever its value.
        bool propagated = !EqualsNoCase(p.classOrigin, def.name);
        if (options.localOnly && propagated) continue;
        WriteProperty(out, p, object.ValueAt(i), propagated, instance, options, depth);
    }
    if (!instance)
        for (const auto& m : def.methods) WriteMethod(out, m, def.name, options);
    out += instance ? u"</INSTANCE>" : u"</CLASS>";
}

}  // namespace

// Starts at depth 0 and returns the bare CLASS or INSTANCE element, with no XML declaration or
// message envelope around it.
std::u16string ToCimXml(const Object& object, const TextOptions& options) {
    std::u16string out;
    WriteObject(out, object, options, 0);
    return out;
}

}  // namespace hostsim::cim
