#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/xml/xml_holder.h"

namespace {

TEST(XmlHolder, SetAttributeReplacesAndEscapesOnOutput) {
    auto doc = boost::make_shared<TiXmlDocument>();
    auto* root = new TiXmlElement("item");
    doc->LinkEndChild(root);
    const xml::xml_holder_t item(doc, root);
    xml::SetAttribute(item, "a", "first");
    xml::SetAttribute(item, "a", "<x & \"y\">");
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    doc->Accept(&printer);
    EXPECT_EQ(std::string(printer.CStr()), "<item a='&lt;x &amp; &quot;y&quot;&gt;' />");
}

TEST(XmlHolder, AHolderWithoutElementFailsWithTheAttributeNamed) {
    auto doc = boost::make_shared<TiXmlDocument>();
    try {
        xml::SetAttribute(xml::xml_holder_t(doc, nullptr), "EventXml", "v");
        FAIL() << "no exception";
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to set attribute value. Attribute: [EventXml]. Value: [v]."),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
