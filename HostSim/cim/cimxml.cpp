#include "HostSim/cim/cimxml.h"

#include "HostSim/cim/text.h"
#include "HostSim/cim/xml.h"

namespace hostsim::cim {

namespace {

constexpr int kMaxEmbeddingDepth = 8;
constexpr std::u16string_view kSystemOrigin = u"___SYSTEM";

// ---------------------------------------------------------------- writing

void Attr(std::u16string& out, std::u16string_view name, std::u16string_view value) {
    out.push_back(u' ');
    out += name;
    out += u"=\"";
    xml::AppendEscaped(out, value);
    out.push_back(u'"');
}

std::u16string TypeName(CimType t) { return FromUtf8(CimTypeName(t)); }

void WriteObject(std::u16string& out, const Object& object, const TextOptions& options, int depth);

void WriteScalarValue(std::u16string& out, const Scalar& s, CimType t, const TextOptions& options, int depth) {
    out += u"<VALUE>";
    if (auto* o = std::get_if<ObjectPtr>(&s)) {
        if (*o && depth < kMaxEmbeddingDepth) {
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
    if (v.IsNull()) return;
    if (!v.IsArray()) {
        WriteScalarValue(out, v.Get(), v.Type(), options, depth);
        return;
    }
    out += u"<VALUE.ARRAY>";
    for (const auto& e : v.Elements()) WriteScalarValue(out, e, v.Type(), options, depth);
    out += u"</VALUE.ARRAY>";
}

void WriteLocalNamespace(std::u16string& out, std::u16string_view ns) {
    out += u"<LOCALNAMESPACEPATH>";
    std::size_t start = 0;
    while (start <= ns.size()) {
        std::size_t sep = ns.find(u'\\', start);
        std::u16string_view part = ns.substr(start, sep == std::u16string_view::npos ? std::u16string_view::npos : sep - start);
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

void WriteInstanceName(std::u16string& out, const ObjectPath& p) {
    out += u"<INSTANCENAME";
    Attr(out, u"CLASSNAME", p.className);
    out += u">";
    for (const auto& k : p.keys) {
        std::u16string valueType = u"string";
        if (k.value.Type() == CimType::Boolean) valueType = u"boolean";
        else if (IsIntegerType(k.value.Type()) || IsRealType(k.value.Type())) valueType = u"numeric";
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

void WriteReferenceValue(std::u16string& out, std::u16string_view pathText) {
    ObjectPath p;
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
    if (!p.server.empty() && !p.nameSpace.empty())
        out += isClass ? u"</CLASSPATH>" : u"</INSTANCEPATH>";
    else if (!p.nameSpace.empty())
        out += isClass ? u"</LOCALCLASSPATH>" : u"</LOCALINSTANCEPATH>";
    out += u"</VALUE.REFERENCE>";
}

void WriteQualifier(std::u16string& out, const Qualifier& q, bool propagated) {
    out += u"<QUALIFIER";
    Attr(out, u"NAME", q.name);
    CimType t = q.value.Type() == CimType::Empty ? CimType::Boolean : q.value.Type();
    Attr(out, u"TYPE", TypeName(t));
    if (propagated) Attr(out, u"PROPAGATED", u"true");
    if (q.flavor & kFlavorNotOverridable) Attr(out, u"OVERRIDABLE", u"false");
    if (!(q.flavor & kFlavorToSubclass)) Attr(out, u"TOSUBCLASS", u"false");
    if (q.flavor & kFlavorToInstance) Attr(out, u"TOINSTANCE", u"true");
    if (q.flavor & kFlavorAmended) Attr(out, u"TRANSLATABLE", u"true");
    out += u">";
    if (!q.value.IsNull()) WriteValue(out, q.value, TextOptions{}, kMaxEmbeddingDepth);
    out += u"</QUALIFIER>";
}

void WriteQualifiers(std::u16string& out, const std::vector<Qualifier>& qualifiers, bool instance,
                     const TextOptions& options) {
    if (!options.includeQualifiers) return;
    for (const auto& q : qualifiers) {
        if (instance && !(q.flavor & kFlavorToInstance)) continue;
        if (options.localOnly && (q.flavor & kFlavorPropagated)) continue;
        WriteQualifier(out, q, instance || (q.flavor & kFlavorPropagated));
    }
}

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
    if (!ref) Attr(out, u"TYPE", p.type == CimType::Object ? u"string" : TypeName(p.type));
    if (p.type == CimType::Object) Attr(out, u"EmbeddedObject", u"object");
    out += u">";
    WriteQualifiers(out, p.qualifiers, instance, options);
    if (!v.IsNull()) {
        if (ref && !p.array) {
            WriteReferenceValue(out, v.AsText());
        } else if (ref) {
            out += u"<VALUE.REFARRAY>";
            for (const auto& e : v.Elements())
                if (auto* s = std::get_if<std::u16string>(&e)) WriteReferenceValue(out, *s);
            out += u"</VALUE.REFARRAY>";
        } else {
            WriteValue(out, v, options, depth);
        }
    }
    out += u"</" + tag + u">";
}

void WriteSystemProperties(std::u16string& out, const Object& object, const TextOptions& options) {
    static const std::u16string_view order[] = {u"__PATH",    u"__NAMESPACE", u"__SERVER",   u"__DERIVATION",
                                                u"__PROPERTY_COUNT", u"__RELPATH", u"__DYNASTY", u"__SUPERCLASS",
                                                u"__CLASS",   u"__GENUS"};
    for (auto name : order) {
        Value v;
        object.Get(name, v);
        PropertyDef p;
        p.name = std::u16string(name);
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
    if (options.includeQualifiers)
        for (const auto& q : p.qualifiers) WriteQualifier(out, q, false);
    out += u"</" + tag + u">";
}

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
    std::vector<const PropertyDef*> params;
    if (m.in)
        for (const auto& p : m.in->properties) params.push_back(&p);
    if (m.out) {
        for (const auto& p : m.out->properties) {
            if (p.name == u"ReturnValue") continue;
            bool seen = false;
            for (auto* q : params) seen = seen || EqualsNoCase(q->name, p.name);
            if (!seen) params.push_back(&p);
        }
    }
    for (auto* p : params) WriteParameter(out, *p, options);
    out += u"</METHOD>";
}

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
        bool propagated = !EqualsNoCase(p.classOrigin, def.name);
        if (options.localOnly && propagated) continue;
        WriteProperty(out, p, object.ValueAt(i), propagated, instance, options, depth);
    }
    if (!instance)
        for (const auto& m : def.methods) WriteMethod(out, m, def.name, options);
    out += instance ? u"</INSTANCE>" : u"</CLASS>";
}

// ---------------------------------------------------------------- reading

using xml::Element;

bool Fail(std::string& error, std::string why, const Element* at = nullptr) {
    error = std::move(why);
    if (at) error += " (in " + ToUtf8(at->name) + ")";
    return false;
}

bool Is(const Element& e, std::u16string_view name) { return EqualsNoCase(e.name, name); }

bool BoolAttr(const Element& e, std::u16string_view name, bool fallback) {
    const std::u16string* v = e.Attr(name);
    if (!v) return fallback;
    return EqualsNoCase(*v, u"true");
}

bool TypeAttr(const Element& e, CimType& type, std::string& error) {
    const std::u16string* t = e.Attr(u"TYPE");
    if (!t) return Fail(error, "missing TYPE", &e);
    if (!CimTypeFromName(*t, type)) return Fail(error, "unknown TYPE '" + ToUtf8(*t) + "'", &e);
    return true;
}

const std::u16string* NameAttr(const Element& e, std::string& error) {
    const std::u16string* n = e.Attr(u"NAME");
    if (!n || n->empty()) Fail(error, "missing NAME", &e);
    return n && !n->empty() ? n : nullptr;
}

// A VALUE or VALUE.ARRAY element read as a value of a type.
bool ReadTypedValue(const Element& v, CimType type, bool array, Value& out, std::string& error) {
    if (type == CimType::Object) return Fail(error, "object values are not allowed here", &v);
    if (!array) {
        if (!Is(v, u"VALUE")) return Fail(error, "expected VALUE", &v);
        Scalar s;
        if (!ParseScalar(v.text, type, s)) return Fail(error, "bad " + std::string(CimTypeName(type)) + " value", &v);
        out = Value::Text(v.text);
        return Succeeded(Coerce(out, type, false, out)) || Fail(error, "bad value", &v);
    }
    if (!Is(v, u"VALUE.ARRAY")) return Fail(error, "expected VALUE.ARRAY", &v);
    std::vector<Scalar> elems;
    for (const auto& c : v.children) {
        std::u16string text = Is(*c, u"VALUE.NULL") ? std::u16string() : c->text;
        if (!Is(*c, u"VALUE") && !Is(*c, u"VALUE.NULL")) return Fail(error, "unexpected element", c.get());
        Scalar s;
        if (!ParseScalar(text, type, s)) return Fail(error, "bad " + std::string(CimTypeName(type)) + " element", c.get());
        elems.push_back(std::move(s));
    }
    out = Value::Array(type, std::move(elems));
    return true;
}

bool ReadQualifier(const Element& e, Qualifier& q, std::string& error) {
    const std::u16string* name = NameAttr(e, error);
    if (!name) return false;
    CimType type;
    if (!TypeAttr(e, type, error)) return false;
    q.name = *name;
    q.flavor = 0;
    if (!BoolAttr(e, u"OVERRIDABLE", true)) q.flavor |= kFlavorNotOverridable;
    if (BoolAttr(e, u"TOSUBCLASS", true)) q.flavor |= kFlavorToSubclass;
    if (BoolAttr(e, u"TOINSTANCE", false)) q.flavor |= kFlavorToInstance;
    if (BoolAttr(e, u"TRANSLATABLE", false)) q.flavor |= kFlavorAmended;
    q.value = Value::Null(type);
    for (const auto& c : e.children) {
        if (Is(*c, u"VALUE")) {
            if (!ReadTypedValue(*c, type, false, q.value, error)) return false;
        } else if (Is(*c, u"VALUE.ARRAY")) {
            if (!ReadTypedValue(*c, type, true, q.value, error)) return false;
        } else {
            return Fail(error, "unexpected element", c.get());
        }
    }
    return true;
}

bool ReadNamespace(const Element& e, std::u16string& ns, std::u16string& host, std::string& error) {
    const Element* local = &e;
    if (Is(e, u"NAMESPACEPATH")) {
        const Element* h = e.Child(u"HOST");
        local = e.Child(u"LOCALNAMESPACEPATH");
        if (!h || !local) return Fail(error, "incomplete NAMESPACEPATH", &e);
        host = h->text;
    } else if (!Is(e, u"LOCALNAMESPACEPATH")) {
        return Fail(error, "expected a namespace path", &e);
    }
    ns.clear();
    for (const auto& c : local->children) {
        if (!Is(*c, u"NAMESPACE")) return Fail(error, "unexpected element", c.get());
        const std::u16string* n = NameAttr(*c, error);
        if (!n) return false;
        if (!ns.empty()) ns.push_back(u'\\');
        ns += *n;
    }
    if (ns.empty()) return Fail(error, "empty namespace path", &e);
    return true;
}

bool ReadPath(const Element& e, ObjectPath& out, std::string& error, int depth);

bool ReadKeyValue(const Element& e, Value& out, std::string& error, int depth) {
    if (Is(e, u"VALUE.REFERENCE")) {
        if (e.children.size() != 1) return Fail(error, "VALUE.REFERENCE needs one path", &e);
        ObjectPath p;
        if (!ReadPath(*e.children[0], p, error, depth + 1)) return false;
        out = Value::Text(p.ToString());
        return true;
    }
    if (!Is(e, u"KEYVALUE")) return Fail(error, "expected KEYVALUE", &e);
    const std::u16string* vt = e.Attr(u"VALUETYPE");
    if (!vt || EqualsNoCase(*vt, u"string")) {
        out = Value::Text(e.text);
    } else if (EqualsNoCase(*vt, u"boolean")) {
        Scalar s;
        if (!ParseScalar(e.text, CimType::Boolean, s)) return Fail(error, "bad boolean key", &e);
        out = Value::Boolean(std::get<bool>(s));
    } else if (EqualsNoCase(*vt, u"numeric")) {
        Scalar s;
        if (ParseScalar(e.text, CimType::UInt64, s))
            out = Value::Unsigned(CimType::UInt64, std::get<std::uint64_t>(s));
        else if (ParseScalar(e.text, CimType::SInt64, s))
            out = Value::Signed(CimType::SInt64, std::get<std::int64_t>(s));
        else
            return Fail(error, "bad numeric key", &e);
    } else {
        return Fail(error, "bad VALUETYPE", &e);
    }
    return true;
}

bool ReadInstanceName(const Element& e, ObjectPath& out, std::string& error, int depth) {
    const std::u16string* cls = e.Attr(u"CLASSNAME");
    if (!cls || cls->empty()) return Fail(error, "missing CLASSNAME", &e);
    out.className = *cls;
    for (const auto& c : e.children) {
        KeyBinding k;
        if (Is(*c, u"KEYBINDING")) {
            const std::u16string* n = NameAttr(*c, error);
            if (!n) return false;
            if (c->children.size() != 1) return Fail(error, "KEYBINDING needs one value", c.get());
            k.name = *n;
            if (!ReadKeyValue(*c->children[0], k.value, error, depth)) return false;
        } else if (e.children.size() == 1) {
            if (!ReadKeyValue(*c, k.value, error, depth)) return false;
        } else {
            return Fail(error, "unexpected element", c.get());
        }
        out.keys.push_back(std::move(k));
    }
    return true;
}

bool ReadPath(const Element& e, ObjectPath& out, std::string& error, int depth) {
    if (depth > kMaxEmbeddingDepth) return Fail(error, "references nested too deeply", &e);
    out = ObjectPath{};
    auto className = [&](const Element& c) {
        const std::u16string* n = NameAttr(c, error);
        if (!n) return false;
        out.className = *n;
        return true;
    };
    if (Is(e, u"CLASSNAME")) return className(e);
    if (Is(e, u"INSTANCENAME")) return ReadInstanceName(e, out, error, depth);
    if (e.children.size() != 2) return Fail(error, "incomplete path", &e);
    const Element& nsEl = *e.children[0];
    const Element& nameEl = *e.children[1];
    std::u16string host;
    if (!ReadNamespace(nsEl, out.nameSpace, host, error)) return false;
    out.server = host;
    if (Is(e, u"CLASSPATH") || Is(e, u"LOCALCLASSPATH")) {
        if (!Is(nameEl, u"CLASSNAME")) return Fail(error, "expected CLASSNAME", &nameEl);
        return className(nameEl);
    }
    if (Is(e, u"INSTANCEPATH") || Is(e, u"LOCALINSTANCEPATH")) {
        if (!Is(nameEl, u"INSTANCENAME")) return Fail(error, "expected INSTANCENAME", &nameEl);
        std::u16string ns = out.nameSpace, server = out.server;
        if (!ReadInstanceName(nameEl, out, error, depth)) return false;
        out.nameSpace = ns;
        out.server = server;
        return true;
    }
    return Fail(error, "unexpected element", &e);
}

bool ReadInstance(const Element& e, InstanceText& out, std::string& error, int depth);

bool ReadEmbedded(const std::u16string& text, std::shared_ptr<InstanceText>& out, std::string& error, int depth) {
    if (depth >= kMaxEmbeddingDepth) return Fail(error, "embedded objects nested too deeply");
    std::unique_ptr<Element> root;
    if (!xml::Parse(std::u16string_view(text), root, error)) return false;
    out = std::make_shared<InstanceText>();
    return ReadInstance(*root, *out, error, depth + 1);
}

bool ReadPropertyText(const Element& e, PropertyText& p, std::string& error, int depth) {
    const std::u16string* name = NameAttr(e, error);
    if (!name) return false;
    p.name = *name;
    bool refArray = Is(e, u"PROPERTY.REFARRAY");
    p.reference = Is(e, u"PROPERTY.REFERENCE") || refArray;
    p.array = Is(e, u"PROPERTY.ARRAY") || refArray;
    if (p.reference) {
        p.type = CimType::Reference;
    } else if (!TypeAttr(e, p.type, error)) {
        return false;
    }
    p.embedded = p.type == CimType::Object || e.Attr(u"EmbeddedObject") != nullptr;
    if (p.embedded) p.type = CimType::Object;
    for (const auto& c : e.children) {
        if (Is(*c, u"QUALIFIER")) {
            Qualifier q;
            if (!ReadQualifier(*c, q, error)) return false;
            p.qualifiers.push_back(std::move(q));
        } else if (p.reference && !p.array && Is(*c, u"VALUE.REFERENCE")) {
            ObjectPath path;
            if (c->children.size() != 1 || !ReadPath(*c->children[0], path, error, 0))
                return error.empty() ? Fail(error, "bad VALUE.REFERENCE", c.get()) : false;
            p.refs.push_back(std::move(path));
            p.isNull = false;
        } else if (p.reference && p.array && Is(*c, u"VALUE.REFARRAY")) {
            for (const auto& r : c->children) {
                ObjectPath path;
                if (!Is(*r, u"VALUE.REFERENCE") || r->children.size() != 1 || !ReadPath(*r->children[0], path, error, 0))
                    return error.empty() ? Fail(error, "bad VALUE.REFARRAY", r.get()) : false;
                p.refs.push_back(std::move(path));
            }
            p.isNull = false;
        } else if (!p.reference && !p.array && Is(*c, u"VALUE")) {
            if (p.embedded) {
                std::shared_ptr<InstanceText> inner;
                if (!ReadEmbedded(c->text, inner, error, depth)) return false;
                p.objects.push_back(std::move(inner));
            } else {
                p.texts.push_back(c->text);
            }
            p.isNull = false;
        } else if (!p.reference && p.array && Is(*c, u"VALUE.ARRAY")) {
            for (const auto& v : c->children) {
                if (!Is(*v, u"VALUE") && !Is(*v, u"VALUE.NULL")) return Fail(error, "unexpected element", v.get());
                if (p.embedded) {
                    std::shared_ptr<InstanceText> inner;
                    if (!ReadEmbedded(v->text, inner, error, depth)) return false;
                    p.objects.push_back(std::move(inner));
                } else {
                    p.texts.push_back(v->text);
                }
            }
            p.isNull = false;
        } else {
            return Fail(error, "unexpected element", c.get());
        }
    }
    return true;
}

bool ReadInstance(const Element& e, InstanceText& out, std::string& error, int depth) {
    if (!Is(e, u"INSTANCE")) return Fail(error, "expected INSTANCE", &e);
    const std::u16string* cls = e.Attr(u"CLASSNAME");
    if (!cls || cls->empty()) return Fail(error, "missing CLASSNAME", &e);
    out.className = *cls;
    for (const auto& c : e.children) {
        if (Is(*c, u"QUALIFIER")) {
            Qualifier q;
            if (!ReadQualifier(*c, q, error)) return false;
            out.qualifiers.push_back(std::move(q));
        } else if (Is(*c, u"PROPERTY") || Is(*c, u"PROPERTY.ARRAY") || Is(*c, u"PROPERTY.REFERENCE") ||
                   Is(*c, u"PROPERTY.REFARRAY")) {
            PropertyText p;
            if (!ReadPropertyText(*c, p, error, depth)) return false;
            out.properties.push_back(std::move(p));
        } else {
            return Fail(error, "unexpected element", c.get());
        }
    }
    return true;
}

bool ReadParameter(const Element& e, ParameterDecl& p, std::string& error) {
    const std::u16string* name = NameAttr(e, error);
    if (!name) return false;
    p.name = *name;
    if (Is(e, u"PARAMETER.REFERENCE") || Is(e, u"PARAMETER.REFARRAY")) {
        p.type = CimType::Reference;
        p.array = Is(e, u"PARAMETER.REFARRAY");
        if (const std::u16string* rc = e.Attr(u"REFERENCECLASS")) p.refClass = *rc;
    } else {
        if (!TypeAttr(e, p.type, error)) return false;
        p.array = Is(e, u"PARAMETER.ARRAY");
        if (e.Attr(u"EmbeddedObject")) p.type = CimType::Object;
    }
    for (const auto& c : e.children) {
        if (!Is(*c, u"QUALIFIER")) return Fail(error, "unexpected element", c.get());
        Qualifier q;
        if (!ReadQualifier(*c, q, error)) return false;
        p.qualifiers.push_back(std::move(q));
    }
    return true;
}

bool ReadMethod(const Element& e, MethodDecl& m, std::string& error) {
    const std::u16string* name = NameAttr(e, error);
    if (!name) return false;
    m.name = *name;
    if (e.Attr(u"TYPE") && !TypeAttr(e, m.returnType, error)) return false;
    for (const auto& c : e.children) {
        if (Is(*c, u"QUALIFIER")) {
            Qualifier q;
            if (!ReadQualifier(*c, q, error)) return false;
            m.qualifiers.push_back(std::move(q));
        } else if (Is(*c, u"PARAMETER") || Is(*c, u"PARAMETER.ARRAY") || Is(*c, u"PARAMETER.REFERENCE") ||
                   Is(*c, u"PARAMETER.REFARRAY")) {
            ParameterDecl p;
            if (!ReadParameter(*c, p, error)) return false;
            m.parameters.push_back(std::move(p));
        } else {
            return Fail(error, "unexpected element", c.get());
        }
    }
    return true;
}

bool ReadClass(const Element& e, ClassDecl& out, std::string& error) {
    const std::u16string* name = NameAttr(e, error);
    if (!name) return false;
    out.name = *name;
    if (const std::u16string* sc = e.Attr(u"SUPERCLASS")) out.superclass = *sc;
    for (const auto& c : e.children) {
        if (Is(*c, u"QUALIFIER")) {
            Qualifier q;
            if (!ReadQualifier(*c, q, error)) return false;
            out.qualifiers.push_back(std::move(q));
        } else if (Is(*c, u"PROPERTY") || Is(*c, u"PROPERTY.ARRAY") || Is(*c, u"PROPERTY.REFERENCE") ||
                   Is(*c, u"PROPERTY.REFARRAY")) {
            PropertyText t;
            if (!ReadPropertyText(*c, t, error, kMaxEmbeddingDepth)) return false;
            PropertyDef p;
            p.name = t.name;
            p.type = t.type;
            p.array = t.array;
            p.qualifiers = std::move(t.qualifiers);
            if (t.reference)
                if (const std::u16string* rc = c->Attr(u"REFERENCECLASS")) p.refClass = *rc;
            if (!t.isNull) {
                if (t.embedded) return Fail(error, "embedded object defaults are not supported", c.get());
                Value v;
                if (t.reference) {
                    std::vector<Scalar> refs;
                    for (const auto& r : t.refs) refs.emplace_back(r.ToString());
                    v = t.array ? Value::Array(CimType::String, std::move(refs))
                                : Value::Text(refs.empty() ? std::u16string() : std::get<std::u16string>(refs[0]));
                } else if (t.array) {
                    v = Value::Array(CimType::String, std::vector<Scalar>(t.texts.begin(), t.texts.end()));
                } else {
                    v = Value::Text(t.texts.empty() ? std::u16string() : t.texts[0]);
                }
                if (Failed(Coerce(v, p.type, p.array, p.defaultValue))) return Fail(error, "bad default value", c.get());
            }
            out.properties.push_back(std::move(p));
        } else if (Is(*c, u"METHOD")) {
            MethodDecl m;
            if (!ReadMethod(*c, m, error)) return false;
            out.methods.push_back(std::move(m));
        } else {
            return Fail(error, "unexpected element", c.get());
        }
    }
    return true;
}

bool ReadObjectElement(const Element& e, const std::u16string& ns, const std::u16string& host,
                       std::vector<Declaration>& out, std::string& error) {
    Declaration d;
    d.nameSpace = ns;
    d.host = host;
    if (Is(e, u"CLASS")) {
        ClassDecl c;
        if (!ReadClass(e, c, error)) return false;
        d.item = std::move(c);
    } else if (Is(e, u"INSTANCE")) {
        InstanceText t;
        if (!ReadInstance(e, t, error, 0)) return false;
        d.item = std::move(t);
    } else {
        return Fail(error, "expected CLASS or INSTANCE", &e);
    }
    out.push_back(std::move(d));
    return true;
}

bool ReadGroup(const Element& g, std::vector<Declaration>& out, std::string& error) {
    std::u16string ns, host;
    bool withPath = Is(g, u"DECLGROUP.WITHPATH");
    if (!withPath && !Is(g, u"DECLGROUP") && !Is(g, u"DECLGROUP.WITHNAME"))
        return Fail(error, "expected a DECLGROUP", &g);
    std::size_t before = out.size();
    for (const auto& c : g.children) {
        const Element& e = *c;
        if (!withPath && (Is(e, u"LOCALNAMESPACEPATH") || Is(e, u"NAMESPACEPATH"))) {
            if (!ReadNamespace(e, ns, host, error)) return false;
        } else if (Is(e, u"QUALIFIER.DECLARATION")) {
            continue;  // qualifier types are not kept
        } else if (!withPath && Is(e, u"VALUE.OBJECT")) {
            if (e.children.size() != 1) return Fail(error, "VALUE.OBJECT needs one object", &e);
            if (!ReadObjectElement(*e.children[0], ns, host, out, error)) return false;
        } else if (!withPath && Is(e, u"VALUE.NAMEDOBJECT")) {
            if (e.children.empty()) return Fail(error, "empty VALUE.NAMEDOBJECT", &e);
            if (!ReadObjectElement(*e.children.back(), ns, host, out, error)) return false;
        } else if (withPath && (Is(e, u"VALUE.OBJECTWITHPATH") || Is(e, u"VALUE.OBJECTWITHLOCALPATH"))) {
            if (e.children.size() != 2) return Fail(error, "expected a path and an object", &e);
            ObjectPath p;
            if (!ReadPath(*e.children[0], p, error, 0)) return false;
            if (!ReadObjectElement(*e.children[1], p.nameSpace, p.server, out, error)) return false;
        } else {
            return Fail(error, "unexpected element", &e);
        }
    }
    if (out.size() == before && !ns.empty()) {
        Declaration d;
        d.nameSpace = ns;
        d.host = host;
        out.push_back(std::move(d));
    }
    return true;
}

}  // namespace

std::u16string ToCimXml(const Object& object, const TextOptions& options) {
    std::u16string out;
    WriteObject(out, object, options, 0);
    return out;
}

bool ReadInstanceText(std::u16string_view text, InstanceText& out, std::string& error) {
    std::unique_ptr<Element> root;
    if (!xml::Parse(text, root, error)) return false;
    const Element* e = root.get();
    while ((Is(*e, u"VALUE.OBJECT") || Is(*e, u"VALUE.NAMEDINSTANCE")) && !e->children.empty())
        e = e->children.back().get();
    out = InstanceText{};
    return ReadInstance(*e, out, error, 0);
}

bool ReadDeclarations(std::string_view utf8, std::vector<Declaration>& out, std::string& error) {
    std::unique_ptr<Element> root;
    if (!xml::Parse(utf8, root, error)) return false;
    out.clear();
    const Element* e = root.get();
    if (Is(*e, u"CLASS") || Is(*e, u"INSTANCE")) return ReadObjectElement(*e, {}, {}, out, error);
    if (Is(*e, u"CIM")) {
        if (e->children.size() != 1 || !Is(*e->children[0], u"DECLARATION"))
            return Fail(error, "a CIM document needs one DECLARATION", e);
        e = e->children[0].get();
    }
    if (!Is(*e, u"DECLARATION")) return Fail(error, "expected a CIM document", e);
    for (const auto& g : e->children)
        if (!ReadGroup(*g, out, error)) return false;
    return true;
}

namespace {

HRESULT BuildAt(const InstanceText& text, const ClassResolver& resolve, MutableObjectPtr& out, int depth) {
    if (depth > kMaxEmbeddingDepth) return wbem::kInvalidObject;
    ClassDefPtr def = resolve(text.className);
    if (!def) return wbem::kInvalidClass;
    auto obj = std::make_shared<Object>(def, Genus::Instance);
    for (const auto& p : text.properties) {
        if (Object::IsSystemProperty(p.name)) continue;
        int idx = def->FindProperty(p.name);
        if (idx < 0) return wbem::kInvalidProperty;
        const PropertyDef& pd = def->properties[static_cast<std::size_t>(idx)];
        Value v;
        if (p.isNull) {
            v = Value::Null(pd.type, pd.array);
        } else if (p.embedded) {
            std::vector<Scalar> objs;
            for (const auto& o : p.objects) {
                MutableObjectPtr inner;
                HRESULT hr = BuildAt(*o, resolve, inner, depth + 1);
                if (Failed(hr)) return hr;
                objs.emplace_back(ObjectPtr(std::move(inner)));
            }
            if (p.array)
                v = Value::Array(CimType::Object, std::move(objs));
            else if (!objs.empty())
                v = Value::Embedded(std::get<ObjectPtr>(objs[0]));
        } else if (p.reference) {
            std::vector<Scalar> refs;
            for (const auto& r : p.refs) refs.emplace_back(r.ToString());
            if (p.array)
                v = Value::Array(CimType::String, std::move(refs));
            else if (!refs.empty())
                v = Value::Text(std::get<std::u16string>(refs[0]));
        } else if (p.array) {
            v = Value::Array(CimType::String, std::vector<Scalar>(p.texts.begin(), p.texts.end()));
        } else if (!p.texts.empty()) {
            v = Value::Text(p.texts[0]);
        }
        Value typed;
        HRESULT hr = Coerce(v, pd.type, pd.array, typed);
        if (Failed(hr)) return hr;
        obj->SetValueAt(static_cast<std::size_t>(idx), std::move(typed));
    }
    out = std::move(obj);
    return wbem::kOk;
}

}  // namespace

HRESULT BuildInstance(const InstanceText& text, const ClassResolver& resolve, MutableObjectPtr& out) {
    return BuildAt(text, resolve, out, 0);
}

}  // namespace hostsim::cim
