// Reading CIM-XML documents and instances, and typing instance text by its class.
#include "HostSim/cim/cimxml.h"

#include "HostSim/cim/text.h"
#include "HostSim/cim/xml.h"
#include "Pal/textcodec/textcodec.h"

namespace hostsim::cim {

namespace {

using xml::Element;

// Returns false in every case, so a caller can report and leave in one statement with return
// Fail(...). It replaces whatever the error string held. With an element given, the message ends
// in its name, as in "missing NAME (in PROPERTY)"; characters that do not convert to UTF-8 are
// replaced, so building the message does not fail on them.
bool Fail(std::string& error, std::string why, const Element* at = nullptr) {
    error = std::move(why);
    if (at) error += " (in " + pal::textcodec::Utf16ToUtf8(at->name, pal::textcodec::BadInput::Replace).text + ")";
    return false;
}

bool Is(const Element& e, std::u16string_view name) { return EqualsNoCase(e.name, name); }

// The fallback serves only an absent attribute. A present one is true only for the word "true" in
// either case; other text, "1" included, reads as false even where the fallback is true.
bool BoolAttr(const Element& e, std::u16string_view name, bool fallback) {
    const std::u16string* v = e.Attr(name);
    if (!v) return fallback;
    return EqualsNoCase(*v, u"true");
}

bool TypeAttr(const Element& e, CimType& type, std::string& error) {
    const std::u16string* t = e.Attr(u"TYPE");
    if (!t) return Fail(error, "missing TYPE", &e);
    if (!CimTypeFromName(*t, type))
        return Fail(error,
                    "unknown TYPE '" + pal::textcodec::Utf16ToUtf8(*t, pal::textcodec::BadInput::Replace).text + "'",
                    &e);
    return true;
}

// An empty NAME counts as a missing one. On null the error is already set, so callers just return
// false.
const std::u16string* NameAttr(const Element& e, std::string& error) {
    const std::u16string* n = e.Attr(u"NAME");
    if (!n || n->empty()) Fail(error, "missing NAME", &e);
    return n && !n->empty() ? n : nullptr;
}

// A VALUE or VALUE.ARRAY element read as a value of a type.
bool ReadTypedValue(const Element& v, CimType type, bool array, Value& out, std::string& error) {
    // Qualifier values are what comes through here, and they have no form for an embedded object.
    if (type == CimType::Object) return Fail(error, "object values are not allowed here", &v);
    if (!array) {
        if (!Is(v, u"VALUE")) return Fail(error, "expected VALUE", &v);
        Scalar s;
        if (!ParseScalar(v.text, type, s)) return Fail(error, "bad " + std::string(CimTypeName(type)) + " value", &v);
        out = Value::Text(v.text);
        // Coerce reads and writes the same value here. Fail returns false, so the whole expression
        // is true only when the conversion worked.
        return Succeeded(Coerce(out, type, false, out)) || Fail(error, "bad value", &v);
    }
    if (!Is(v, u"VALUE.ARRAY")) return Fail(error, "expected VALUE.ARRAY", &v);
    std::vector<Scalar> elems;
    for (const auto& c : v.children) {
        // The array keeps no null slots: VALUE.NULL is parsed as empty text, so whether it is
        // accepted depends on what ParseScalar makes of empty text for this type.
        std::u16string text = Is(*c, u"VALUE.NULL") ? std::u16string() : c->text;
        if (!Is(*c, u"VALUE") && !Is(*c, u"VALUE.NULL")) return Fail(error, "unexpected element", c.get());
        Scalar s;
        if (!ParseScalar(text, type, s))
            return Fail(error, "bad " + std::string(CimTypeName(type)) + " element", c.get());
        elems.push_back(std::move(s));
    }
    // The elements were parsed as the target type one by one, so no Coerce is needed as in the
    // scalar case.
    out = Value::Array(type, std::move(elems));
    return true;
}

// OVERRIDABLE and TOSUBCLASS default to true, the other two flags to false. A qualifier with none
// of these attributes thus gets kFlavorToSubclass alone, and one with TOSUBCLASS="false" gets 0.
// Changing a fallback changes which qualifiers subclasses inherit.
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
    // Set before the children are read, so a qualifier without a VALUE ends as a null that still
    // has its type.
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

// Takes either form of namespace path. Only NAMESPACEPATH writes the host; with LOCALNAMESPACEPATH
// the caller's host string stays as it was.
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
        // The separator goes in front of each part but the first: root, virtualization, v2 become
        // root\virtualization\v2.
        if (!ns.empty()) ns.push_back(u'\\');
        ns += *n;
    }
    // Because an empty path is refused, an empty namespace string elsewhere can only mean that
    // none was named.
    if (ns.empty()) return Fail(error, "empty namespace path", &e);
    return true;
}

// Declared early because paths and keys recurse: a key of an instance name may itself be a
// reference that holds another path.
bool ReadPath(const Element& e, ObjectPath& out, std::string& error, int depth);

bool ReadKeyValue(const Element& e, Value& out, std::string& error, int depth) {
    if (Is(e, u"VALUE.REFERENCE")) {
        if (e.children.size() != 1) return Fail(error, "VALUE.REFERENCE needs one path", &e);
        ObjectPath p;
        // The one place where the depth of a path grows. ReadInstanceName hands it on unchanged,
        // so it counts references inside keys and not elements. The inner path is kept as its text
        // form.
        if (!ReadPath(*e.children[0], p, error, depth + 1)) return false;
        out = Value::Text(p.ToString());
        return true;
    }
    if (!Is(e, u"KEYVALUE")) return Fail(error, "expected KEYVALUE", &e);
    const std::u16string* vt = e.Attr(u"VALUETYPE");
    // A KEYVALUE without VALUETYPE is a string.
    if (!vt || EqualsNoCase(*vt, u"string")) {
        out = Value::Text(e.text);
    } else if (EqualsNoCase(*vt, u"boolean")) {
        Scalar s;
        if (!ParseScalar(e.text, CimType::Boolean, s)) return Fail(error, "bad boolean key", &e);
        out = Value::Boolean(std::get<bool>(s));
    } else if (EqualsNoCase(*vt, u"numeric")) {
        Scalar s;
        // Unsigned is tried first, so 5 is stored as UInt64. SInt64 is used only for text that the
        // unsigned parse refused.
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

// Sets the class name and appends keys without clearing either the keys or the namespace; ReadPath
// empties the path beforehand.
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
    // Callers start at 0, so a path may have eight further levels of references in its keys; the
    // ninth fails.
    if (depth > kMaxEmbeddingDepth) return Fail(error, "references nested too deeply", &e);
    out = ObjectPath{};
    auto className = [&](const Element& c) {
        const std::u16string* n = NameAttr(c, error);
        if (!n) return false;
        out.className = *n;
        return true;
    };
    // The two bare names carry no namespace, so nameSpace and server stay empty.
    if (Is(e, u"CLASSNAME")) return className(e);
    if (Is(e, u"INSTANCENAME")) return ReadInstanceName(e, out, error, depth);
    // The remaining forms are a pair in fixed order: the namespace path first, then the class or
    // instance name.
    if (e.children.size() != 2) return Fail(error, "incomplete path", &e);
    const Element& nsEl = *e.children[0];
    const Element& nameEl = *e.children[1];
    std::u16string host;
    if (!ReadNamespace(nsEl, out.nameSpace, host, error)) return false;
    // Empty when the first child was a LOCALNAMESPACEPATH, because ReadNamespace then leaves host
    // alone.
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

// Declared early for the cycle ReadInstance, ReadPropertyText, ReadEmbedded and back to
// ReadInstance.
bool ReadInstance(const Element& e, InstanceText& out, std::string& error, int depth);

// An embedded object is XML held as the text of a VALUE, so it is parsed again as a document of
// its own. Its root must be the INSTANCE itself: wrappers such as VALUE.OBJECT are unwrapped only
// by ReadInstanceText.
bool ReadEmbedded(const std::u16string& text, std::shared_ptr<InstanceText>& out, std::string& error, int depth) {
    // Tested before parsing, so text that is too deep costs no further parse. From an outer
    // instance at depth 0, the last call that passes has depth 7 and reads an instance at depth 8,
    // which is also the deepest level BuildAt accepts.
    if (depth >= kMaxEmbeddingDepth) return Fail(error, "embedded objects nested too deeply");
    std::unique_ptr<Element> root;
    if (!xml::Parse(std::u16string_view(text), root, error)) return false;
    out = std::make_shared<InstanceText>();
    return ReadInstance(*root, *out, error, depth + 1);
}

// The element's name fixes the shape (scalar or array, reference or not), and the loop then
// accepts only the value element of that shape. Values stay text here because the class is not
// known yet; TYPE is checked only for being a known name.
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
    // An EmbeddedObject attribute counts by its presence, whatever its text. The declared TYPE,
    // often string, must still be valid before it is replaced by Object.
    p.embedded = p.type == CimType::Object || e.Attr(u"EmbeddedObject") != nullptr;
    if (p.embedded) p.type = CimType::Object;
    for (const auto& c : e.children) {
        if (Is(*c, u"QUALIFIER")) {
            Qualifier q;
            if (!ReadQualifier(*c, q, error)) return false;
            p.qualifiers.push_back(std::move(q));
        } else if (p.reference && !p.array && Is(*c, u"VALUE.REFERENCE")) {
            ObjectPath path;
            // ReadPath writes its own message, which is kept; the general one is for a wrong
            // number of children. The test relies on the error string being empty when reading
            // starts, so callers pass a fresh one.
            if (c->children.size() != 1 || !ReadPath(*c->children[0], path, error, 0))
                return error.empty() ? Fail(error, "bad VALUE.REFERENCE", c.get()) : false;
            p.refs.push_back(std::move(path));
            p.isNull = false;
        } else if (p.reference && p.array && Is(*c, u"VALUE.REFARRAY")) {
            for (const auto& r : c->children) {
                ObjectPath path;
                if (!Is(*r, u"VALUE.REFERENCE") || r->children.size() != 1 ||
                    !ReadPath(*r->children[0], path, error, 0))
                    return error.empty() ? Fail(error, "bad VALUE.REFARRAY", r.get()) : false;
                p.refs.push_back(std::move(path));
            }
            // Set after the loop, not inside it, so an empty VALUE.REFARRAY gives an empty array
            // and not null.
            p.isNull = false;
        } else if (!p.reference && !p.array && Is(*c, u"VALUE")) {
            if (p.embedded) {
                std::shared_ptr<InstanceText> inner;
                if (!ReadEmbedded(c->text, inner, error, depth)) return false;
                p.objects.push_back(std::move(inner));
            } else {
                // A repeated VALUE is not refused: the texts pile up, and both ReadClass and
                // BuildAt use the first.
                p.texts.push_back(c->text);
            }
            // Presence of the element decides, not its content: an empty VALUE is an empty string,
            // while no VALUE at all leaves the property null.
            p.isNull = false;
        } else if (!p.reference && p.array && Is(*c, u"VALUE.ARRAY")) {
            for (const auto& v : c->children) {
                if (!Is(*v, u"VALUE") && !Is(*v, u"VALUE.NULL")) return Fail(error, "unexpected element", v.get());
                if (p.embedded) {
                    std::shared_ptr<InstanceText> inner;
                    if (!ReadEmbedded(v->text, inner, error, depth)) return false;
                    p.objects.push_back(std::move(inner));
                } else {
                    // A VALUE.NULL adds an entry too, so the elements after it keep their
                    // positions.
                    p.texts.push_back(v->text);
                }
            }
            // As with references, an empty VALUE.ARRAY is an empty array and not null.
            p.isNull = false;
        } else {
            return Fail(error, "unexpected element", c.get());
        }
    }
    return true;
}

// Appends to out, so callers pass an empty one. Duplicate property names are kept in document
// order; BuildAt sets them one after another. The depth goes to the properties unchanged, as only
// ReadEmbedded raises it.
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
        // As for properties, the attribute's presence turns the type into Object, but only after
        // TYPE itself has been accepted.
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
    // TYPE is optional for a method: without it returnType keeps the default of MethodDecl. A TYPE
    // that is present but unknown still fails.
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

// Reads properties through ReadPropertyText, as an instance does, then turns each into a
// definition whose value becomes the class default. The superclass is only recorded by name;
// nothing here checks that it exists.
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
            // Starting at the limit makes ReadEmbedded fail at once (8 >= 8), so the text of an
            // embedded default is not even parsed.
            if (!ReadPropertyText(*c, t, error, kMaxEmbeddingDepth)) return false;
            PropertyDef p;
            p.name = t.name;
            p.type = t.type;
            p.array = t.array;
            p.qualifiers = std::move(t.qualifiers);
            // PropertyText has no field for the reference class, so it is taken from the element
            // itself.
            if (t.reference)
                if (const std::u16string* rc = c->Attr(u"REFERENCECLASS")) p.refClass = *rc;
            if (!t.isNull) {
                // Still needed although the depth above stops embedded text: an empty VALUE.ARRAY
                // of objects is not null, yet ReadEmbedded was not called for it.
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
                // Defaults are built as text and converted here, so a value outside the type's
                // range rejects the whole document: 300 for a uint8 is an error, not a truncated
                // number.
                if (Failed(Coerce(v, p.type, p.array, p.defaultValue)))
                    return Fail(error, "bad default value", c.get());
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

// The declaration is appended only after its element has been read in full, so a failure adds no
// half-filled entry to out.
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

// A group's namespace and host apply to the objects that come after the namespace element, so
// order matters: an object placed before it would be declared with empty ones.
bool ReadGroup(const Element& g, std::vector<Declaration>& out, std::string& error) {
    std::u16string ns, host;
    // In a group with paths each object brings its own namespace, so a namespace element directly
    // in the group is refused as unexpected.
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
            // The object is the last child; the name in front of it is neither read nor checked.
            if (!ReadObjectElement(*e.children.back(), ns, host, out, error)) return false;
        } else if (withPath && (Is(e, u"VALUE.OBJECTWITHPATH") || Is(e, u"VALUE.OBJECTWITHLOCALPATH"))) {
            if (e.children.size() != 2) return Fail(error, "expected a path and an object", &e);
            ObjectPath p;
            // Only the namespace and host of the path are used. Its class name and keys are
            // dropped and not compared with the object.
            if (!ReadPath(*e.children[0], p, error, 0)) return false;
            if (!ReadObjectElement(*e.children[1], p.nameSpace, p.server, out, error)) return false;
        } else {
            return Fail(error, "unexpected element", &e);
        }
    }
    // Comparing sizes tells whether this group added anything, as out also holds the earlier
    // groups. A group with only qualifier declarations counts as empty. With DECLGROUP.WITHPATH ns
    // stays empty, so no such entry is made.
    if (out.size() == before && !ns.empty()) {
        Declaration d;
        d.nameSpace = ns;
        d.host = host;
        out.push_back(std::move(d));
    }
    return true;
}

}  // namespace

bool ReadInstanceText(std::u16string_view text, InstanceText& out, std::string& error) {
    std::unique_ptr<Element> root;
    if (!xml::Parse(text, root, error)) return false;
    const Element* e = root.get();
    // Takes the last child because VALUE.NAMEDINSTANCE puts the instance's name first. Nested
    // wrappers are peeled in turn; an empty one ends the loop and is then refused by ReadInstance.
    while ((Is(*e, u"VALUE.OBJECT") || Is(*e, u"VALUE.NAMEDINSTANCE")) && !e->children.empty())
        e = e->children.back().get();
    // ReadInstance appends, so a reused out must be emptied first.
    out = InstanceText{};
    return ReadInstance(*e, out, error, 0);
}

bool ReadDeclarations(std::string_view utf8, std::vector<Declaration>& out, std::string& error) {
    std::unique_ptr<Element> root;
    if (!xml::Parse(utf8, root, error)) return false;
    // Cleared only once the text has parsed: XML that is not well formed leaves the caller's old
    // list in place, while a later failure leaves the declarations read up to that point. Use the
    // list only when the result is true.
    out.clear();
    const Element* e = root.get();
    // A lone element has no group around it, so its namespace and host are empty.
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

// Builds the object from the outside in: resolve the class, then convert each named property,
// recursing for embedded instances with the same resolver. The declared TYPE and the qualifiers in
// the text are not used; the class alone decides. Properties that the text does not name stay as
// the new Object made them.
HRESULT BuildAt(const InstanceText& text, const ClassResolver& resolve, MutableObjectPtr& out, int depth) {
    // Text that came through the reader stays within this limit; the check bounds the recursion
    // for an InstanceText put together in another way.
    if (depth > kMaxEmbeddingDepth) return wbem::kInvalidObject;
    ClassDefPtr def = resolve(text.className);
    if (!def) return wbem::kInvalidClass;
    auto obj = std::make_shared<Object>(def, Genus::Instance);
    for (const auto& p : text.properties) {
        // Must come before the lookup. Text written by ToCimXml can hold properties such as
        // __CLASS, which would otherwise end in kInvalidProperty.
        if (Object::IsSystemProperty(p.name)) continue;
        int idx = def->FindProperty(p.name);
        if (idx < 0) return wbem::kInvalidProperty;
        const PropertyDef& pd = def->properties[static_cast<std::size_t>(idx)];
        Value v;
        if (p.isNull) {
            // The null takes its type and array flag from the class, even if the text declared
            // others.
            v = Value::Null(pd.type, pd.array);
        } else if (p.embedded) {
            std::vector<Scalar> objs;
            for (const auto& o : p.objects) {
                MutableObjectPtr inner;
                // The inner object's own failure code is returned as it is, so an unknown class
                // two levels down also gives kInvalidClass.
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
            // The elements go in as strings whatever TYPE said, and the Coerce below turns them
            // into the class's element type.
            v = Value::Array(CimType::String, std::vector<Scalar>(p.texts.begin(), p.texts.end()));
        } else if (!p.texts.empty()) {
            v = Value::Text(p.texts[0]);
        }
        Value typed;
        // All shapes meet here, and this is where a value that does not fit is caught. For a
        // uint64 property the text "12" converts although TYPE says string, and "big" fails.
        HRESULT hr = Coerce(v, pd.type, pd.array, typed);
        if (Failed(hr)) return hr;
        obj->SetValueAt(static_cast<std::size_t>(idx), std::move(typed));
    }
    // Assigned last, so on every failure the caller's pointer is unchanged.
    out = std::move(obj);
    return wbem::kOk;
}

}  // namespace

HRESULT BuildInstance(const InstanceText& text, const ClassResolver& resolve, MutableObjectPtr& out) {
    return BuildAt(text, resolve, out, 0);
}

}  // namespace hostsim::cim
