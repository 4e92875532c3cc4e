#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_args.h"

#include <algorithm>

#include <tinyxml.h>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/strutil.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"
#include "Basekit/xml/xml_text.h"

namespace qcp {
namespace {

// Indexed by code.
constexpr const char* kTypeNames[] = {
    "EVar",          "EString",        "EPassword",      "EBoolean",    "EInt16",       "EUInt16",
    "EInt32",        "EUInt32",        "EInt64",         "EUInt64",     "EGuid",        "EBase64",
    "EBlob",         "EBinaryBlob",    "EQcpArgs",       "EDouble",     "EDateTime",    "EVarArray",
    "EStringArray",  "EPasswordArray", "EBooleanArray",  "EInt16Array", "EUInt16Array", "EInt32Array",
    "EUInt32Array",  "EInt64Array",    "EUInt64Array",   "EGuidArray",  "EBase64Array", "EBlobArray",
    "EQcpArgsArray", "EDoubleArray",   "EDateTimeArray",
};
constexpr std::int32_t kTypeCount = static_cast<std::int32_t>(sizeof kTypeNames / sizeof kTypeNames[0]);
static_assert(kTypeCount == 33);

const std::map<std::string, EArgType>& TypesByName() {
    static const std::map<std::string, EArgType> table = [] {
        std::map<std::string, EArgType> t;
        for (std::int32_t code = 0; code < kTypeCount; ++code) t.emplace(kTypeNames[code], EArgType(code));
        return t;
    }();
    return table;
}

const char kArgsRoot[] = "QCPCommandArgs";
const char kArgsError[] = "Agent: Failed to parse QCP command arguments: ";

[[noreturn]] void ThrowBadSequence(int point) {
    throw exc::runtime_exc_t("Failed to parse value (at point: " + util::ToString(point) + "): bad sequence");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The escapes both codings share; 0 for a byte that either coding handles on its own.
const char* CommonEscape(char c) {
    switch (c) {
        case '~': return "~~";
        case '"': return "~=";
        case '\'': return "~-";
        case '\r': return "~r";
        case '\n': return "~n";
        default: return nullptr;
    }
}

// The byte of a shared escape letter, or -1.
int CommonUnescape(char c) {
    switch (c) {
        case '~': return '~';
        case '=': return '"';
        case '-': return '\'';
        case 'r': return '\r';
        case 'n': return '\n';
        default: return -1;
    }
}

// "{<kind>: <n> <unit>}" for the types whose values the log does not show.
bool SizeNote(EArgType type, const std::string& text, std::string& out) {
    const char* kind = nullptr;
    switch (type) {
        case EArgType::EBase64:
        case EArgType::EBase64Array: kind = "EBase64"; break;
        case EArgType::EBlob:
        case EArgType::EBlobArray: kind = "EBlob"; break;
        case EArgType::EBinaryBlob: kind = "EBinaryBlob"; break;
        default: return false;
    }
    out = std::string("{") + kind + ": " + util::ToString(text.size()) + " bytes}";
    return true;
}

std::string NestedNote(const args_ptr& nested) {
    return "{EQcpArgs: " + util::ToString(nested ? nested->Items().size() : 0) + " kvps}";
}

bool IsPassword(EArgType type) { return type == EArgType::EPassword || type == EArgType::EPasswordArray; }

// Up to 74 columns of cells " text," padded to the widest element + 2.
void AppendColumns(const std::vector<std::string>& cells, std::string& out) {
    std::size_t widest = 0;
    for (const std::string& c : cells) widest = std::max(widest, c.size());
    const std::size_t width = widest + 2;
    const std::size_t perLine = std::max<std::size_t>(74 / width, 1);
    bool lineOpen = false;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (!lineOpen) out += "   ";
        lineOpen = true;
        std::string cell = " " + cells[i];
        if (i + 1 < cells.size()) cell += ',';
        cell.resize(std::max(cell.size(), width), ' ');
        out += cell;
        if ((i + 1) % perLine == 0) {
            out += '\n';
            lineOpen = false;
        }
    }
    if (lineOpen) out += '\n';
}

// A text in an attribute value as the XML printer writes it: the five markup
// characters as entities, a control byte as "&#xNN;", every other byte as itself.
void AppendEscaped(std::string& out, const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const char* entity = nullptr;
        switch (c) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '"': entity = "&quot;"; break;
            case '\'': entity = "&apos;"; break;
            default:
                if (c >= 0x20) continue;
        }
        out.append(text, from, i - from);
        if (entity) {
            out += entity;
        } else {
            const char reference[] = {'&', '#', 'x', kHex[c >> 4], kHex[c & 15], ';'};
            out.append(reference, sizeof reference);
        }
        from = i + 1;
    }
    out.append(text, from, std::string::npos);
}

// One attribute of an element as the XML printer writes it: a blank, the
// name, and the value in double quotes, or in single quotes when it holds a
// double quote.
void AppendAttribute(std::string& out, const char* name, const std::string& value) {
    const char quote = value.find('"') == std::string::npos ? '"' : '\'';
    out += ' ';
    out += name;
    out += '=';
    out += quote;
    AppendEscaped(out, value);
    out += quote;
}

}  // namespace

std::string ArgTypeName(EArgType type) {
    const auto code = static_cast<std::int32_t>(type);
    if (code < 0 || code >= kTypeCount)
        throw exc::runtime_exc_t(
            "Agent: Failed to convert enum representation of argument type into string representation");
    return kTypeNames[code];
}

EArgType ArgTypeFromName(const std::string& name) {
    const auto& table = TypesByName();
    const auto it = table.find(name);
    if (it == table.end())
        throw exc::runtime_exc_t(
            "Agent: Failed to convert string representation of argument type into enum representation");
    return it->second;
}

bool IsArrayType(EArgType type) {
    const auto code = static_cast<std::int32_t>(type);
    return code >= 17 && code <= 32;
}

bool IsNestedType(EArgType type) { return type == EArgType::EQcpArgs || type == EArgType::EQcpArgsArray; }

namespace {

// The text with each byte that `escape` gives an escape for replaced by it;
// the bytes between go over in runs.
template <class Escape>
std::string Encode(const std::string& text, Escape escape) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t from = 0;
    char buffer[5];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* e = escape(text[i], buffer);
        if (!e) continue;
        out.append(text, from, i - from);
        out += e;
        from = i + 1;
    }
    out.append(text, from, std::string::npos);
    return out;
}

// Decodes the text: the bytes up to each "~" go over in runs, and `escaped`
// appends what the sequence at the "~" stands for and gives the position of
// its last byte.
template <class Escaped>
std::string Decode(const std::string& text, Escaped escaped) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t tilde = std::min(text.find('~', i), text.size());
        out.append(text, i, tilde - i);
        if (tilde == text.size()) break;
        i = escaped(tilde, out);
    }
    return out;
}

}  // namespace

namespace escape {

std::string EncodeU4(const std::string& text) {
    return Encode(text, [](char c, char* buffer) -> const char* {
        if (const char* e = CommonEscape(c)) return e;
        if (c == '\t') return "~t";
        if (static_cast<unsigned char>(c) >= 0x20) return nullptr;
        const int v = static_cast<unsigned char>(c);
        buffer[0] = '~';
        buffer[1] = 'c';
        buffer[2] = static_cast<char>('0' + v / 10);
        buffer[3] = static_cast<char>('0' + v % 10);
        buffer[4] = '\0';
        return buffer;
    });
}

std::string EncodeU3A(const std::string& text) {
    return Encode(text, [](char c, char*) { return CommonEscape(c); });
}

std::string DecodeU4(const std::string& text) {
    const std::size_t n = text.size();
    return Decode(text, [&](std::size_t i, std::string& out) {
        if (i + 1 >= n) ThrowBadSequence(1);
        const char c = text[++i];
        if (const int b = CommonUnescape(c); b >= 0) {
            out += static_cast<char>(b);
        } else if (c == 't') {
            out += '\t';
        } else if (c == 'c') {
            if (i + 1 >= n) ThrowBadSequence(2);
            if (!IsDigit(text[i + 1])) ThrowBadSequence(7);
            if (i + 2 >= n) ThrowBadSequence(3);
            if (!IsDigit(text[i + 2])) ThrowBadSequence(7);
            const int v = (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
            if (v >= 32) ThrowBadSequence(4);
            out += static_cast<char>(v);
            i += 2;
        } else {
            ThrowBadSequence(5);
        }
        return i;
    });
}

std::string DecodeU3A(const std::string& text) {
    const std::size_t n = text.size();
    return Decode(text, [&](std::size_t i, std::string& out) {
        if (i + 1 >= n) ThrowBadSequence(6);
        const int b = CommonUnescape(text[++i]);
        if (b < 0) throw exc::runtime_exc_t("Failed to parse QCP argument value.");
        out += static_cast<char>(b);
        return i;
    });
}

}  // namespace escape

std::string CQCPCommandArgs::GetString(const std::string& name) const {
    const auto it = items_.find(name);
    if (it == items_.end()) throw exc::runtime_exc_t("Agent: Argument '" + name + "' does not exist");
    const CQcpArgValue& v = it->second;
    if (v.isArray)
        throw exc::runtime_exc_t("Agent: Failed to convert argument '" + name + "' with array type {" +
                                 ArgTypeName(v.type) + "} to scalar type");
    if (v.isNested)
        throw exc::runtime_exc_t("Agent: Failed to convert nested arguments '" + name + "' into scalar type");
    return v.text;
}

std::shared_ptr<std::vector<std::string>> CQCPCommandArgs::GetStringList(const std::string& name) const {
    const auto it = items_.find(name);
    if (it == items_.end()) throw exc::runtime_exc_t("Agent: Argument '" + name + "' does not exist");
    const CQcpArgValue& v = it->second;
    if (!v.isArray)
        throw exc::runtime_exc_t("Agent: Failed to convert argument '" + name + "' with scalar type {" +
                                 ArgTypeName(v.type) + "} to array type");
    if (v.isNested)
        throw exc::runtime_exc_t("Agent: Failed to convert nested arguments '" + name + "' into scalar type");
    return v.list ? std::make_shared<std::vector<std::string>>(*v.list) : std::make_shared<std::vector<std::string>>();
}

void CQCPCommandArgs::SetString(const std::string& name, const std::u16string& value) {
    SetString(name, util::WideToUtf8(value));
}

void CQCPCommandArgs::SetString(const std::string& name, const std::string& value) {
    CQcpArgValue v;
    v.type = EArgType::EString;
    v.text = value;
    Set(name, std::move(v));
}

void CQCPCommandArgs::SetStringList(const std::string& name, const std::vector<std::string>& values) {
    CQcpArgValue v;
    v.isArray = true;
    v.type = EArgType::EStringArray;
    v.list = std::make_shared<std::vector<std::string>>(values);
    Set(name, std::move(v));
}

void CQCPCommandArgs::Set(const std::string& name, CQcpArgValue value) { items_[name] = std::move(value); }

std::string CQCPCommandArgs::SerialValue(const CQcpFeatureSet& features, const std::string& text) {
    if (features.Has(EFeature::Escape95U4)) return escape::EncodeU4(text);
    if (features.Has(EFeature::Escape95U3A)) return escape::EncodeU3A(text);
    throw exc::runtime_exc_t(
        "CQCPCommandArgs::SerialValue(): Failed to serialize value. No one serialization algorithm can be used.");
}

std::string CQCPCommandArgs::UnserialValue(const CQcpFeatureSet& features, const std::string& text) {
    if (features.Has(EFeature::Escape95U4)) return escape::DecodeU4(text);
    if (features.Has(EFeature::Escape95U3A)) return escape::DecodeU3A(text);
    throw exc::runtime_exc_t(
        "CQCPCommandArgs::UnserialValue(): Failed to deserialize value. No one deserialization algorithm can be "
        "used.");
}

std::string CQCPCommandArgs::ToXml(const CQcpFeatureSet& features) const {
    if (items_.empty()) return std::string("<") + kArgsRoot + " />";
    std::string out = std::string("<") + kArgsRoot + ">";
    for (const auto& [name, v] : items_) {
        std::string value;
        if (v.type == EArgType::EQcpArgs) {
            if (v.nested) value = v.nested->ToXml(features);
        } else if (v.type == EArgType::EQcpArgsArray) {
            if (v.nestedList)
                for (const args_ptr& e : *v.nestedList) {
                    value += SerialValue(features, e ? e->ToXml(features) : CQCPCommandArgs().ToXml(features));
                    value += '\n';
                }
        } else if (v.isArray) {
            if (v.list)
                for (const std::string& e : *v.list) {
                    value += SerialValue(features, e);
                    value += '\n';
                }
        } else {
            value = v.text;
        }
        const std::string typeName = ArgTypeName(v.type);
        const std::string coded = SerialValue(features, value);
        out += "<Item";
        AppendAttribute(out, "key", name);
        AppendAttribute(out, "type", typeName);
        AppendAttribute(out, "value", coded);
        out += " />";
    }
    return out + "</" + kArgsRoot + ">";
}

void CQCPCommandArgs::FromXml(const CQcpFeatureSet& features, const std::string& text) { FromXml(features, text, 0); }

void CQCPCommandArgs::FromXml(const CQcpFeatureSet& features, const std::string& text, int depth) {
    items_.clear();
    xml::document_ptr doc;
    try {
        // Values keep their bytes: one that is not UTF-8 fails the command that converts it, not the session.
        doc = xml::ParseDocument(text, xml::NonUtf8::Keep);
    } catch (const std::exception&) {
        doc.reset();
    }
    const TiXmlElement* root = doc ? doc->FirstChildElement(kArgsRoot) : nullptr;
    if (!root) throw exc::runtime_exc_t(std::string(kArgsError) + "Root node 'QCPCommandArgs' is not found");
    for (const TiXmlNode* node = root->FirstChild(); node; node = node->NextSibling()) {
        if (node->ValueStr() != "Item")
            throw exc::runtime_exc_t(std::string(kArgsError) + "Unexpected item node (expected: 'Item', received: '" +
                                     node->ValueStr() + "')");
        const TiXmlElement* item = node->ToElement();
        const auto attribute = [&](const char* name) {
            const std::string* value = item ? item->Attribute(std::string(name)) : nullptr;
            if (!value) throw exc::runtime_exc_t(std::string(kArgsError) + "Attribute '" + name + "' is not found");
            return *value;
        };
        const std::string key = attribute("key");
        const std::string coded = attribute("value");
        const std::string typeName = attribute("type");
        const EArgType type = ArgTypeFromName(typeName);
        const std::string decoded = UnserialValue(features, coded);

        const auto parseNested = [&](const std::string& nestedText) {
            if (depth + 1 > kMaxNesting)
                throw exc::runtime_exc_t(std::string(kArgsError) + "Nested arguments deeper than " +
                                         util::ToString(kMaxNesting) + " levels");
            auto nested = std::make_shared<CQCPCommandArgs>();
            nested->FromXml(features, nestedText, depth + 1);
            return nested;
        };

        CQcpArgValue v;
        v.type = type;
        v.isArray = IsArrayType(type);
        v.isNested = IsNestedType(type);
        if (type == EArgType::EQcpArgs) {
            v.nested = parseNested(decoded);
        } else if (v.isArray) {
            std::vector<std::string> pieces;
            util::SplitByAny(decoded, "\n", pieces);
            if (type == EArgType::EQcpArgsArray) {
                v.nestedList = std::make_shared<std::vector<args_ptr>>();
                for (const std::string& p : pieces) v.nestedList->push_back(parseNested(UnserialValue(features, p)));
            } else {
                v.list = std::make_shared<std::vector<std::string>>();
                v.list->reserve(pieces.size());
                for (const std::string& p : pieces) v.list->push_back(UnserialValue(features, p));
            }
        } else {
            v.text = decoded;
        }
        items_[key] = std::move(v);
    }
}

void CQCPCommandArgs::Write(const CQcpFeatureSet& features, CQCPStream& stream) const {
    stream.WriteString(ToXml(features));
}

void CQCPCommandArgs::Read(const CQcpFeatureSet& features, CQCPStream& stream) {
    items_.clear();
    FromXml(features, stream.ReadString());
}

void CQCPCommandArgs::WriteBinary(const CQcpFeatureSet& features, CQCPStream& stream) const {
    if (!features.Has(EFeature::BinaryTransferSupport12A))
        throw exc::runtime_exc_t("CQCPCommandArgs::WriteBinary(): mutual transfer of binary data is not supported");
    if (!stream.SupportsBinary())
        throw exc::runtime_exc_t("CQCPCommandArgs::WriteBinary(): stream doesn't support binary data transfer");
    if (HasNonEmptyBinary()) stream.WriteBytes(payload_->data(), payload_->size());
}

void CQCPCommandArgs::ReadBinary(const CQcpFeatureSet& features, CQCPStream& stream) {
    if (!features.Has(EFeature::BinaryTransferSupport12A))
        throw exc::runtime_exc_t("CQCPCommandArgs::ReadBinary(): mutual transfer of binary data is not supported");
    if (!stream.SupportsBinary())
        throw exc::runtime_exc_t("CQCPCommandArgs::ReadBinary(): stream doesn't support binary data transfer");
    payload_t bytes = stream.ReadBytes();
    if (!bytes.empty()) payload_ = boost::make_shared<payload_t>(std::move(bytes));
}

std::string CQCPCommandArgs::ToLogString() const {
    std::string out;
    for (const auto& [name, v] : items_) {
        if (IsPassword(v.type)) continue;
        const std::string head = "  (" + ArgTypeName(v.type) + ") " + name + " =";
        const bool empty = v.text.empty() && (!v.list || v.list->empty()) && !v.nested &&
                           (!v.nestedList || v.nestedList->empty());
        if (empty) {
            out += head + " <empty>\n";
        } else if (!v.isArray) {
            std::string shown;
            if (v.type == EArgType::EQcpArgs)
                shown = NestedNote(v.nested);
            else if (!SizeNote(v.type, v.text, shown))
                shown = xml::MaskSecrets(v.text);
            out += head + " " + shown + "\n";
        } else {
            std::vector<std::string> cells;
            if (v.type == EArgType::EQcpArgsArray) {
                if (v.nestedList)
                    for (const args_ptr& e : *v.nestedList) cells.push_back(NestedNote(e));
            } else if (v.list) {
                for (const std::string& e : *v.list) {
                    std::string shown;
                    if (!SizeNote(v.type, e, shown)) shown = xml::MaskSecrets(e);
                    cells.push_back(std::move(shown));
                }
            }
            out += head + "\n  {\n";
            AppendColumns(cells, out);
            out += "  }\n";
        }
    }
    return out;
}

}  // namespace qcp
