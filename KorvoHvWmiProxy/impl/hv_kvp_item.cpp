// One key-value item of the exchange, as a guest or the host wrote it: the
// CIM-XML text of a Msvm_KvpExchangeDataItem, of which only the values of the
// properties "Name" and "Data" are read. Element text is read as written,
// blanks and line breaks included, with its entities decoded.
#include <sstream>
#include <string>
#include <string_view>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_text.h"
#include "KorvoHvWmiProxy/impl/hv_methods.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"
#include "Pal/xmlscan/xmlscan.h"

namespace wmiproxy::methods {

namespace {

// Items come from guests, and the item reader's parser is recursive: the text
// is checked for depth first, by the scanner that checks every document from
// outside. The reader takes as elements, declarations or document types some
// markup that the scanner reads as text ("<" before a digit or a sign, "<?",
// "<!" other than a comment or CDATA section); no item holds any, and a text
// that does is refused, so that both count the same elements.
void CheckReadable(std::string_view text) {
    switch (pal::xmlscan::CheckReadable(text, xml::kMaxNesting, false, true)) {
        case pal::xmlscan::Unreadable::OtherMarkup:
            TARN_THROW("The key-value item holds markup other than elements, comments and CDATA sections.");
        case pal::xmlscan::Unreadable::TooDeep:
            TARN_THROW("The key-value item nests elements deeper than " + std::to_string(xml::kMaxNesting) + ".");
        default: break;
    }
}

}  // namespace

void CHvWmiMethods::ParseKvpString(const std::u16string& text, std::u16string* out_key, std::u16string* out_value) {
    try {
        if (!out_key) TARN_THROW("Input variable 'out_key' can't be NULL");
        if (!out_value) TARN_THROW("Input variable 'out_value' can't be NULL");
        std::string utf8 = util::WideToUtf8(text);
        // A declaration up front says nothing the reader uses.
        if (utf8.starts_with("<?xml")) {
            const std::size_t end = utf8.find('>');
            if (end != std::string::npos && utf8[end - 1] == '?') utf8.erase(0, end + 1);
        }
        CheckReadable(utf8);
        namespace pt = boost::property_tree;
        std::istringstream stream(utf8);
        pt::ptree document;
        pt::read_xml(stream, document);
        std::string key, value;
        for (const auto& [name, property] : document.get_child("INSTANCE")) {
            if (name != "PROPERTY") continue;
            const std::string which = property.get<std::string>("<xmlattr>.NAME", "");
            if (which == "Name") key = property.get_child("VALUE").data();
            if (which == "Data") value = property.get_child("VALUE").data();
        }
        std::u16string wideKey = util::Utf8ToWide(key);
        std::u16string wideValue = util::Utf8ToWide(value);
        *out_key = std::move(wideKey);
        *out_value = std::move(wideValue);
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy::methods
