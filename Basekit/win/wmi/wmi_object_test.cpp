/*
 * Checks the typed getters, the setters and the property enumeration of CManagmentObject from two
 * sides. Tests on the fixture load a small class with one instance into WMI and work on the object
 * that comes back, so they show which VARIANT types and conversions WMI itself produces. The plain
 * tests put a ScriptedObject behind the wrapper instead, to hand out rare type pairs and failing
 * calls and to count references and EndEnumeration calls. Most checks are tables whose rows hold a
 * call or a value and the expected text, run by one loop under each table.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Basekit/runtime/unicode.h"
#include "Basekit/win/wmi/wmi_test_util.h"

namespace {

using impl::wmi::CManagmentObject;
using impl::wmi::property_map_t;
using impl::wmi::property_values_t;
using wmi_test::Catch;
using wmi_test::Failure;
using wmi_test::MakeArray;
using wmi_test::ScriptedObject;

// A class of every CIM type the proxy reads, with one instance: Id 1. Reals
// hold a third; Uint64 is above the signed 64-bit range; Ints holds 65538;
// ReturnValue is a uint64, so it arrives as text. Name, NullFlag, NullList and
// NullWords are null. Korvo_Part (no key) is what the object properties embed.
const char kTyped[] =
    "<CIM><DECLARATION><DECLGROUP>"
    "<VALUE.OBJECT><CLASS NAME=\"Korvo_Part\"><PROPERTY NAME=\"Label\" TYPE=\"string\"/></CLASS></VALUE.OBJECT>"
    "<VALUE.OBJECT><CLASS NAME=\"Korvo_Typed\">"
    "<PROPERTY NAME=\"Id\" TYPE=\"uint32\"><QUALIFIER NAME=\"Key\" TYPE=\"boolean\"><VALUE>true</VALUE></QUALIFIER>"
    "</PROPERTY>"
    "<PROPERTY NAME=\"Real32\" TYPE=\"real32\"/><PROPERTY NAME=\"Real64\" TYPE=\"real64\"/>"
    "<PROPERTY NAME=\"Sint8\" TYPE=\"sint8\"/><PROPERTY NAME=\"Uint8\" TYPE=\"uint8\"/>"
    "<PROPERTY NAME=\"Sint16\" TYPE=\"sint16\"/><PROPERTY NAME=\"Uint16\" TYPE=\"uint16\"/>"
    "<PROPERTY NAME=\"Sint32\" TYPE=\"sint32\"/><PROPERTY NAME=\"Uint32\" TYPE=\"uint32\"/>"
    "<PROPERTY NAME=\"Sint64\" TYPE=\"sint64\"/><PROPERTY NAME=\"Uint64\" TYPE=\"uint64\"/>"
    "<PROPERTY NAME=\"Flag\" TYPE=\"boolean\"/><PROPERTY NAME=\"NullFlag\" TYPE=\"boolean\"/>"
    "<PROPERTY NAME=\"When\" TYPE=\"datetime\"/><PROPERTY NAME=\"Name\" TYPE=\"string\"/>"
    "<PROPERTY NAME=\"Text\" TYPE=\"string\"/><PROPERTY NAME=\"Word\" TYPE=\"string\"/>"
    "<PROPERTY NAME=\"ReturnValue\" TYPE=\"uint64\"/>"
    "<PROPERTY NAME=\"Inner\" TYPE=\"object\"/>"
    "<PROPERTY.ARRAY NAME=\"Flags\" TYPE=\"boolean\"/><PROPERTY.ARRAY NAME=\"Ints\" TYPE=\"sint32\"/>"
    "<PROPERTY.ARRAY NAME=\"Words\" TYPE=\"uint16\"/><PROPERTY.ARRAY NAME=\"NullWords\" TYPE=\"uint16\"/>"
    "<PROPERTY.ARRAY NAME=\"Texts\" TYPE=\"string\"/><PROPERTY.ARRAY NAME=\"NullList\" TYPE=\"string\"/>"
    "<PROPERTY.ARRAY NAME=\"Parts\" TYPE=\"object\"/>"
    "</CLASS></VALUE.OBJECT>"
    "<VALUE.OBJECT><INSTANCE CLASSNAME=\"Korvo_Typed\">"
    "<PROPERTY NAME=\"Id\" TYPE=\"uint32\"><VALUE>1</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"Real32\" TYPE=\"real32\"><VALUE>0.3333333333333333</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"Real64\" TYPE=\"real64\"><VALUE>0.3333333333333333</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"Sint8\" TYPE=\"sint8\"><VALUE>-5</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"Uint8\" TYPE=\"uint8\"><VALUE>250</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"Sint16\" TYPE=\"sint16\"><VALUE>-300</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"Uint16\" TYPE=\"uint16\"><VALUE>65535</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"Sint32\" TYPE=\"sint32\"><VALUE>-70000</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"Uint32\" TYPE=\"uint32\"><VALUE>4294967295</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"Sint64\" TYPE=\"sint64\"><VALUE>-9000000000</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"Uint64\" TYPE=\"uint64\"><VALUE>18446744073709551615</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"Flag\" TYPE=\"boolean\"><VALUE>true</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"When\" TYPE=\"datetime\"><VALUE>20240102030405.000000+000</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"Text\" TYPE=\"string\"><VALUE>70000</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"Word\" TYPE=\"string\"><VALUE>abc</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"ReturnValue\" TYPE=\"uint64\"><VALUE>0</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"Inner\" TYPE=\"object\"><VALUE>&lt;INSTANCE CLASSNAME=\"Korvo_Part\"&gt;&lt;PROPERTY "
    "NAME=\"Label\" TYPE=\"string\"&gt;&lt;VALUE&gt;inner&lt;/VALUE&gt;&lt;/PROPERTY&gt;&lt;/INSTANCE&gt;</VALUE>"
    "</PROPERTY>"
    "<PROPERTY.ARRAY NAME=\"Flags\" TYPE=\"boolean\"><VALUE.ARRAY><VALUE>true</VALUE><VALUE>false</VALUE>"
    "</VALUE.ARRAY></PROPERTY.ARRAY>"
    "<PROPERTY.ARRAY NAME=\"Ints\" TYPE=\"sint32\"><VALUE.ARRAY><VALUE>65538</VALUE><VALUE>-1</VALUE>"
    "</VALUE.ARRAY></PROPERTY.ARRAY>"
    "<PROPERTY.ARRAY NAME=\"Words\" TYPE=\"uint16\"><VALUE.ARRAY><VALUE>1</VALUE><VALUE>65535</VALUE>"
    "</VALUE.ARRAY></PROPERTY.ARRAY>"
    "<PROPERTY.ARRAY NAME=\"Texts\" TYPE=\"string\"><VALUE.ARRAY><VALUE>a</VALUE><VALUE></VALUE><VALUE>c</VALUE>"
    "</VALUE.ARRAY></PROPERTY.ARRAY>"
    "<PROPERTY.ARRAY NAME=\"Parts\" TYPE=\"object\"><VALUE.ARRAY><VALUE>&lt;INSTANCE CLASSNAME=\"Korvo_Part\"/&gt;"
    "</VALUE><VALUE>&lt;INSTANCE CLASSNAME=\"Korvo_Part\"/&gt;</VALUE></VALUE.ARRAY></PROPERTY.ARRAY>"
    "</INSTANCE></VALUE.OBJECT>"
    "</DECLGROUP></DECLARATION></CIM>";

// A relative path: class name, key property and key value. It resolves because Id carries the Key
// qualifier in kTyped and the instance there has Id 1. GetRelPath must give back the same text.
constexpr char16_t kTypedPath[] = u"Korvo_Typed.Id=1";

// Renders a vector so that a failed comparison is readable: numbers as {2,65535}, texts in quotes
// as {'a','','c'}, and an empty vector as {}. The quotes keep an empty element visible, so it
// can't be mistaken for a missing one.
template <class T>
std::string Join(const std::vector<T>& values) {
    std::string text;
    for (const T& v : values) {
        // Testing the text instead of an index works because each element adds at least one
        // character. Even an empty text leaves two quotes, so a comma still follows it.
        if (!text.empty()) text += ",";
        // The choice has to be made at compile time: std::to_string takes no std::u16string and
        // WideToUtf8 takes text, so an ordinary if would not compile for either kind of element.
        if constexpr (std::is_same_v<T, std::u16string>)
            text += "'" + util::WideToUtf8(v) + "'";
        else
            text += std::to_string(v);
    }
    return "{" + text + "}";
}

// What a getter gives, as text, or the text of its failure.
std::string Outcome(const std::function<std::string()>& call) {
    try {
        return call();
    } catch (const std::exception& e) {
        // The failure text takes the place of the value, so a table can list successes and
        // failures in one column. An exception that does not derive from std::exception is not
        // caught here and fails the running test.
        return e.what();
    }
}

// The fixture for tests that need real WMI behaviour. The plain TEST cases of this file do without
// it, since they build their objects themselves.
class WmiObjectTest : public wmi_test::WmiTest {
protected:
    // Load has to come first, because the path names an instance that exists only once kTyped is
    // loaded. The object returned is a local copy: the setters change that copy, and nothing is
    // written back to WMI unless the instance is put.
    boost::shared_ptr<CManagmentObject> Typed() {
        Load(kTyped);
        return Connect()->GetObject(kTypedPath);
    }
};

// Pins the mapping from CIM type to VARIANT type that the getters depend on. WMI delivers uint16
// and uint32 as VT_I4, sint8 as VT_I2, uint8 as VT_UI1 and 64-bit numbers as VT_BSTR, so a
// getter's name alone does not tell which properties it can read.
TEST_F(WmiObjectTest, GettersTakeTheirVariantTypesAndNameTheOthers) {
    auto o = Typed();
    struct Case {
        const char* what;
        std::function<std::string()> call;
        std::string expected;
    };
    // Integral promotion turns a bool into an int before it is printed, so true is "1" and false
    // is "0". A uint16 goes the same way and keeps its value.
    auto s = [](auto v) { return std::to_string(v); };
    // The cut numbers follow from arithmetic modulo 65536: 65538 gives 2, 70000 gives 4464, -5
    // gives 65531 and -70000 gives 131072 - 70000 = 61072. The uint64 reading of -9000000000 is
    // 2^64 - 9000000000. The datetime text starts with more digits than 32 bits hold, so GetInt
    // stops at 2147483647. In the messages an array type is VT_ARRAY (8192) plus the element type:
    // 8195 is an array of VT_I4 (3), 8200 one of VT_BSTR (8).
    const Case cases[] = {
        {"GetBool of VT_BOOL", [&] { return s(o->GetBool(u"Flag")); }, "1"},
        {"GetBool of null", [&] { return s(o->GetBool(u"NullFlag")); }, "0"},
        {"GetBool of VT_I4", [&] { return s(o->GetBool(u"Sint32")); },
         "Unexpected type '3' of the property 'Sint32'. Expected: 'VT_BOOL'."},
        {"GetStringArray", [&] { return Join(o->GetStringArray(u"Texts")); }, "{'a','','c'}"},
        {"GetStringArray of null", [&] { return Join(o->GetStringArray(u"NullList")); }, "{}"},
        {"GetStringArray of VT_ARRAY|VT_I4", [&] { return Join(o->GetStringArray(u"Ints")); },
         "Unexpected type '8195' of the property 'Ints'. Expected: 'VT_ARRAY'."},
        {"GetUInt16Array cuts to 16 bits", [&] { return Join(o->GetUInt16Array(u"Ints")); }, "{2,65535}"},
        {"GetUInt16Array", [&] { return Join(o->GetUInt16Array(u"Words")); }, "{1,65535}"},
        {"GetUInt16Array of null", [&] { return Join(o->GetUInt16Array(u"NullWords")); },
         "Unexpected type '1' of the property 'NullWords'. Expected: 'VT_ARRAY'."},
        {"GetUInt16Array of texts", [&] { return Join(o->GetUInt16Array(u"Texts")); },
         "Unexpected type '8200' of the property 'Texts'. Expected: 'VT_ARRAY'."},
        {"GetInt32", [&] { return s(o->GetInt32(u"Sint32")); }, "-70000"},
        {"GetInt32 of text", [&] { return s(o->GetInt32(u"Uint64")); },
         "Unexpected type '8' of the property 'Uint64'. Expected: 'VT_I4'."},
        {"GetInt32 of VT_I2", [&] { return s(o->GetInt32(u"Sint8")); },
         "Unexpected type '2' of the property 'Sint8'. Expected: 'VT_I4'."},
        {"GetInt", [&] { return s(o->GetInt(u"Uint32")); }, "-1"},
        {"GetInt of text", [&] { return s(o->GetInt(u"Text")); }, "70000"},
        {"GetInt of text beyond 32 bits", [&] { return s(o->GetInt(u"When")); }, "2147483647"},
        {"GetInt of text without a number", [&] { return s(o->GetInt(u"Word")); },
         "Cannot convert string value to signed integer. Given string: [abc]."},
        {"GetInt of VT_BOOL", [&] { return s(o->GetInt(u"Flag")); },
         "Unexpected type '11' of the property 'Flag'. Expected: 'VT_I4'."},
        {"GetInt of a null text", [&] { return s(o->GetInt(u"Name")); },
         "Unexpected type '1' of the property 'Name'. Expected: 'VT_I4'."},
        {"GetUInt16 of VT_I4", [&] { return s(o->GetUInt16(u"Uint16")); }, "65535"},
        {"GetUInt16 of VT_I2", [&] { return s(o->GetUInt16(u"Sint8")); }, "65531"},
        {"GetUInt16 cuts to 16 bits", [&] { return s(o->GetUInt16(u"Sint32")); }, "61072"},
        {"GetUInt16 of text", [&] { return s(o->GetUInt16(u"Text")); }, "4464"},
        {"GetUInt16 of text without a number", [&] { return s(o->GetUInt16(u"Word")); },
         "Cannot convert string value to unsigned integer. Given string: [abc]."},
        {"GetUInt16 of VT_UI1", [&] { return s(o->GetUInt16(u"Uint8")); },
         "Unexpected type '17' of the property 'Uint8'. Expected: 'VT_UI2'."},
        {"GetUInt64 above 2^63", [&] { return s(o->GetUInt64(u"Uint64")); }, "18446744073709551615"},
        {"GetUInt64 of a negative text", [&] { return s(o->GetUInt64(u"Sint64")); }, "18446744064709551616"},
        {"GetUInt64 of text without a number", [&] { return s(o->GetUInt64(u"Word")); }, "0"},
        {"GetUInt64 of an array", [&] { return s(o->GetUInt64(u"Texts")); },
         "Unexpected type '8200' of the property 'Texts'. Expected: 'VT_UI8'."},
        {"GetUInt64 of VT_I4", [&] { return s(o->GetUInt64(u"Uint32")); },
         "Unexpected type '3' of the property 'Uint32'. Expected: 'VT_UI8'."},
        {"GetObject", [&] { return util::WideToUtf8(o->GetObject(u"Inner")->GetString(u"Label")); }, "inner"},
        {"GetObject of text", [&] { return s(o->GetObject(u"Text") != nullptr); },
         "Unexpected type '8' of the property 'Text'. Expected: 'VT_UNKNOWN'."},
        {"GetRelPath", [&] { return util::WideToUtf8(o->GetRelPath()); }, "Korvo_Typed.Id=1"},
        {"HasProperty of a set value", [&] { return s(o->HasProperty(u"Sint32")); }, "1"},
        {"HasProperty of a null value", [&] { return s(o->HasProperty(u"Name")); }, "1"},
        {"HasProperty of none", [&] { return s(o->HasProperty(u"NoSuch")); }, "0"},
        {"a getter of none", [&] { return s(o->GetBool(u"NoSuch")); }, "Failed to get property 'NoSuch' value."},
    };
    for (const Case& c : cases) {
        // The getter runs here and not where the table is built, so a failure stays with its own
        // row and the rows after it still run.
        const std::string outcome = Outcome(c.call);
        // The text of a refused Get is only searched for, because the COM exception's message
        // holds more than this sentence. The type and conversion messages are complete and are
        // compared whole.
        if (c.expected.starts_with("Failed to get property"))
            EXPECT_NE(outcome.find(c.expected), std::string::npos) << c.what << ": " << outcome;
        else
            EXPECT_EQ(outcome, c.expected) << c.what;
    }
    // The full path starts with two backslashes and the machine's name, which differs from one
    // computer to the next. So only the beginning and the part from the namespace on are compared.
    const std::u16string path = o->GetPath();
    EXPECT_TRUE(path.starts_with(u"\\\\")) << util::WideToUtf8(path);
    EXPECT_TRUE(path.ends_with(u"\\root\\virtualization\\v2:Korvo_Typed.Id=1")) << util::WideToUtf8(path);
}

// Holds GetUInt64 to the numbers that a signed 64-bit conversion would lose, and to its lenient
// reading of other text, where a text without a number counts as 0 and does not fail.
TEST_F(WmiObjectTest, GetUInt64ReadsTextOverTheWholeUnsignedRange) {
    auto o = Typed();
    struct Case {
        const char16_t* text;
        std::uint64_t value;
    };
    // The first row is 2^63, one above the signed maximum. "-1" wraps round to 2^64 - 1, the same
    // result as the largest decimal text. In " 42 and more" the leading blank is skipped and
    // reading stops at the first character that is no digit.
    for (const Case& c : {Case{u"9223372036854775808", 9223372036854775808ull},
                          Case{u"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
                          Case{u"-1", std::numeric_limits<std::uint64_t>::max()}, Case{u" 42 and more", 42},
                          Case{u"not a number", 0}, Case{u"", 0}}) {
        // Name is a string property, so the text is stored as it stands and comes back as VT_BSTR.
        // A uint64 property would not do here, as WMI would have to convert the text first and
        // "not a number" could not be stored.
        o->SetString(u"Name", c.text);
        EXPECT_EQ(o->GetUInt64(u"Name"), c.value) << util::WideToUtf8(c.text);
    }
}

// Writes through each setter and reads back through the matching getter, so that WMI's own
// conversion from text to the property's type lies between the two.
TEST_F(WmiObjectTest, SettersWriteWhatWmiConverts) {
    // The comma operator fixes the order: the class is loaded before the connection is made, and
    // wmi receives the result of Connect.
    auto wmi = (Load(kTyped), Connect());
    auto o = wmi->GetObject(kTypedPath);
    // The same call on two kinds of property shows who converts. A string property keeps the word
    // "true", while the boolean properties below turn the text into a VT_BOOL, which GetBool
    // requires.
    o->SetBool(u"Name", true);
    EXPECT_EQ(o->GetString(u"Name"), u"true") << "a text, not a VT_BOOL";
    o->SetBool(u"Flag", false);
    EXPECT_FALSE(o->GetBool(u"Flag"));
    o->SetBool(u"NullFlag", true);
    EXPECT_TRUE(o->GetBool(u"NullFlag"));
    // An empty text in the middle and letters outside ASCII: neither may be dropped or changed on
    // the way through the BSTR array.
    const std::u16string texts[] = {u"x", u"", u"\u00e9t\u00e9"};
    o->SetStringArray(u"Texts", texts, 3);
    EXPECT_EQ(o->GetStringArray(u"Texts"), std::vector<std::u16string>(texts, texts + 3));
    // With a count of 0 no element of texts may be read, although the pointer is valid.
    o->SetStringArray(u"NullList", texts, 0);
    EXPECT_EQ(o->GetStringArray(u"NullList"), std::vector<std::u16string>());
    const std::uint16_t words[] = {0, 7, 65535};
    o->SetUInt16Array(u"Words", words, 3);
    EXPECT_EQ(o->GetUInt16Array(u"Words"), std::vector<std::uint16_t>(words, words + 3));
    // 2^63 + 1 is above the signed range and has an odd last bit that a double could not hold, so
    // the number survives only if it travels as exact decimal text.
    o->SetUInt64(u"Uint64", 9223372036854775809ull);
    EXPECT_EQ(o->GetUInt64(u"Uint64"), 9223372036854775809ull);
    // GetObject hands out a copy of the embedded instance. A change to it reaches the outer object
    // only through SetObject, which the checks before and after that call show.
    auto inner = o->GetObject(u"Inner");
    inner->SetString(u"Label", u"changed");
    EXPECT_EQ(o->GetObject(u"Inner")->GetString(u"Label"), u"inner") << "the embedded object is a copy";
    o->SetObject(u"Inner", inner);
    EXPECT_EQ(o->GetObject(u"Inner")->GetString(u"Label"), u"changed");

    // A refused write names the setter's value text and the VARIANT type.
    struct Case {
        std::function<void()> call;
        const char* text;
    };
    // Each row offers a value that WMI can't convert: "true" to a number, "x" to a uint16, an
    // array to a scalar, an object to a string, a scalar to an array. The type is that of the
    // VARIANT handed over: 8 is VT_BSTR, 8200 an array of them, 13 VT_UNKNOWN. Only SetUInt64
    // reports the value itself; the other setters report a fixed word for its kind.
    const Case failures[] = {
        {[&] { o->SetBool(u"Sint32", true); },
         "Failed to set 'Sint32' property to a new value. Value: 'bool'. Type: '8'."},
        {[&] { o->SetStringArray(u"Words", texts, 1); },
         "Failed to set 'Words' property to a new value. Value: 'wstr*'. Type: '8200'."},
        {[&] { o->SetUInt16Array(u"Sint32", words, 3); },
         "Failed to set 'Sint32' property to a new value. Value: 'uint16_t*'. Type: '8200'."},
        {[&] { o->SetObject(u"Text", inner); },
         "Failed to set 'Text' property to a new value. Value: 'ManagementObject'. Type: '13'."},
        {[&] { o->SetUInt64(u"Flags", 5); }, "Failed to set 'Flags' property to a new value. Value: '5'. Type: '8'."},
    };
    for (const Case& c : failures) {
        const Failure f = Catch(c.call);
        ASSERT_TRUE(f.com) << c.text;
        EXPECT_EQ(f.code, WBEM_E_TYPE_MISMATCH) << c.text;
        EXPECT_NE(f.text.find(c.text), std::string::npos) << f.text;
    }
    // The property was the target of two refused writes above, from SetBool and SetUInt16Array,
    // and still holds the value it was loaded with.
    EXPECT_EQ(o->GetInt32(u"Sint32"), -70000) << "a refused write changes nothing";
}

// Calls the array builder directly, without WMI, to check the form of its result: VT_BSTR
// elements, a lower bound of 0 and a valid array for no values.
TEST(WmiUInt16TextArray, HoldsTheDecimalTextOfEachValue) {
    const std::uint16_t values[] = {0, 10, 65535};
    VARIANT v;
    ASSERT_EQ(impl::wmi::MakeUInt16TextArray(values, 3, &v), S_OK);
    ASSERT_EQ(v.vt, VT_ARRAY | VT_BSTR);
    // Both bounds start at a value that is wrong for this array, so a bound left unwritten would
    // show in the comparisons below.
    LONG lower = -1;
    LONG upper = -1;
    ASSERT_EQ(SafeArrayGetLBound(v.parray, 1, &lower), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(v.parray, 1, &upper), S_OK);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 2);
    std::vector<std::u16string> texts;
    for (LONG i = lower; i <= upper; ++i) {
        BSTR element = nullptr;
        // SafeArrayGetElement returns a copy of the BSTR, which belongs to the caller. That is why
        // each element is freed in the loop, while the array keeps its own strings until
        // VariantClear.
        ASSERT_EQ(SafeArrayGetElement(v.parray, &i, &element), S_OK);
        texts.emplace_back(element, SysStringLen(element));
        SysFreeString(element);
    }
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"0", u"10", u"65535"}));
    // Frees the array together with its strings. It must happen before v is filled again below, or
    // the first array would leak.
    VariantClear(&v);
    EXPECT_EQ(impl::wmi::MakeUInt16TextArray(values, 3, nullptr), E_POINTER);
    // No values is a valid request even with a null source pointer. The result is an array with
    // zero elements and not a null VARIANT, so it still has to be cleared.
    ASSERT_EQ(impl::wmi::MakeUInt16TextArray(nullptr, 0, &v), S_OK);
    EXPECT_EQ(v.parray->rgsabound[0].cElements, 0u);
    VariantClear(&v);
}

// Runs the whole enumeration over a real instance. The expected map also fixes what the null kinds
// look like and that a property never set, such as Name, is still listed.
TEST_F(WmiObjectTest, AllPropertiesAsText) {
    auto o = Typed();
    const property_map_t all = o->GetAllProperties(false);
    // Integers appear with the sign and width of their CIM type, not of their VARIANT: Uint32
    // arrives as a VT_I4 holding -1 and is shown as 4294967295. The same third has 6 digits as
    // Real32 and 14 as Real64. An empty array element stays in the list as an empty text.
    const property_map_t expected = {
        {u"Flag", {u"scalar", u"True"}},
        {u"Flags", {u"array", u"True", u"False"}},
        {u"Id", {u"scalar", u"1"}},
        {u"Inner", {u"scalar", u""}},  // an embedded instance has no path
        {u"Ints", {u"array", u"65538", u"-1"}},
        {u"Name", {u"scalar:null"}},
        {u"NullFlag", {u"scalar:null"}},
        {u"NullList", {u"array:null"}},
        {u"NullWords", {u"array:null"}},
        {u"Parts", {u"array", u"", u""}},
        {u"Real32", {u"scalar", u"0.333333"}},
        {u"Real64", {u"scalar", u"0.33333333333333"}},
        {u"ReturnValue", {u"scalar", u"0"}},
        {u"Sint16", {u"scalar", u"-300"}},
        {u"Sint32", {u"scalar", u"-70000"}},
        {u"Sint64", {u"scalar", u"-9000000000"}},
        {u"Sint8", {u"scalar", u"-5"}},
        {u"Text", {u"scalar", u"70000"}},
        {u"Texts", {u"array", u"a", u"", u"c"}},
        {u"Uint16", {u"scalar", u"65535"}},
        {u"Uint32", {u"scalar", u"4294967295"}},
        {u"Uint64", {u"scalar", u"18446744073709551615"}},
        {u"Uint8", {u"scalar", u"250"}},
        {u"When", {u"scalar", u"20240102030405.000000+000"}},
        {u"Word", {u"scalar", u"abc"}},
        {u"Words", {u"array", u"1", u"65535"}},
    };
    EXPECT_EQ(all, expected);
    for (const auto& [name, values] : all) EXPECT_FALSE(name.starts_with(u"__")) << util::WideToUtf8(name);

    // Built from the full map by removing the four null properties, so the two expectations can't
    // drift apart when a property is added to kTyped.
    property_map_t withoutNulls = expected;
    for (const char16_t* name : {u"Name", u"NullFlag", u"NullList", u"NullWords"}) withoutNulls.erase(name);
    EXPECT_EQ(o->GetAllProperties(true), withoutNulls);
    // The position of an enumeration is kept inside the WMI object. A second call gives the full
    // map only because the first one ended its walk and the second begins another.
    EXPECT_EQ(o->GetAllProperties(true), withoutNulls) << "a second walk begins anew";

    // An embedded object with a key shows its relative path.
    auto item = Connect()->GetObject(kTypedPath);
    // Korvo_Part has no key property and so no relative path, which is why Inner was an empty text
    // above. Korvo_Typed has the key Id, so the instance embedded here can be named.
    o->SetObject(u"Inner", item);
    EXPECT_EQ(o->GetAllProperties(true).at(u"Inner"), (property_values_t{u"scalar", u"Korvo_Typed.Id=1"}));
}

// Values as a WMI object could hand them out, the rarer forms included.
TEST(WmiPropertyText, EachCimTypeFromEachVariantType) {
    // The CComVariant constructor picks the VARIANT type from the C++ type: int gives VT_I4, float
    // VT_R4, double VT_R8 and bool VT_BOOL.
    auto variant = [](auto value) { return ATL::CComVariant(value); };
    // The CComVariant takes over the allocated BSTR and frees it in its destructor, so the rows
    // need no cleanup of their own.
    auto text = [](const char16_t* s) {
        ATL::CComVariant v;
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(s);
        return v;
    };
    // Writes all 64 bits of the union whatever the type says. Bits above the type's width can thus
    // be set on purpose: VT_UI2 with 0x10000 has 16 low zero bits and must read as 0.
    auto typed = [](VARTYPE vt, std::int64_t bits) {
        ATL::CComVariant v;
        v.vt = vt;
        v.llVal = bits;
        return v;
    };
    ATL::CComVariant null;
    null.vt = VT_NULL;
    // Declared before the table because rows keep references to it. It has to outlive them, as it
    // lives on the stack and is not freed by its last Release.
    ScriptedObject embedded;
    embedded.properties = {{u"__RELPATH", CIM_STRING, text(u"Korvo_Part.Id=\"7\"")}};
    // A COM object that refuses every interface, for rows where the value is an object but no WMI
    // object. Its counter is a constant, since nothing here checks its references.
    struct NoObject final : IUnknown {
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
        ULONG STDMETHODCALLTYPE Release() override { return 1; }
    } notAnObject;

    struct Case {  // values holding the embedded object are released with the table
        CIMTYPE type;
        ATL::CComVariant value;
        std::vector<std::u16string> texts;  // empty with error set: fails
        bool isNull = false;
        std::string error = {};
    };
    // The CIM type decides the width and sign of the result, the VARIANT type how the value is
    // read: VT_I4 0x1FF as sint8 keeps 0xFF, which is -1, and VT_I8 0x18000 as sint16 keeps
    // 0x8000, which is -32768. For arrays the message gives the element type without VT_ARRAY, so
    // 5 and not 8197. CIM_EMPTY reads as null whatever the value, as scalar or array, whereas
    // CIM_ILLEGAL does so only as a scalar. Its array form fails, and the message shows the type
    // without the array flag.
    std::vector<Case> cases = {
        {CIM_UINT32, typed(VT_UI4, 0xFFFFFFFF), {u"4294967295"}},
        {CIM_SINT32, typed(VT_UI4, 0xFFFFFFFF), {u"-1"}},
        {CIM_UINT64, typed(VT_UI8, -1), {u"18446744073709551615"}},
        {CIM_SINT64, typed(VT_UI8, -1), {u"-1"}},
        {CIM_UINT64, text(u"18446744073709551615"), {u"18446744073709551615"}},
        {CIM_SINT8, typed(VT_I1, -128), {u"-128"}},
        {CIM_SINT8, typed(VT_I4, 0x1FF), {u"-1"}},
        {CIM_UINT8, typed(VT_I1, -1), {u"255"}},
        {CIM_UINT16, typed(VT_I4, 65538), {u"2"}},
        {CIM_CHAR16, typed(VT_I2, 65), {u"65"}},
        {CIM_SINT16, typed(VT_I8, 0x18000), {u"-32768"}},
        {CIM_REAL32, variant(1.0f / 3), {u"0.333333"}},
        {CIM_REAL64, variant(1.0 / 3), {u"0.33333333333333"}},
        {CIM_REAL64, variant(1e20), {u"1e+20"}},
        {CIM_BOOLEAN, variant(true), {u"True"}},
        {CIM_BOOLEAN, typed(VT_UI2, 0x10000), {u"False"}},  // only the low 16 bits count
        {CIM_BOOLEAN, text(u"1"), {u"True"}},
        {CIM_BOOLEAN, text(u"true"), {u"False"}},  // a text that is not a number reads as 0
        {CIM_STRING, text(u""), {u""}},
        {CIM_OBJECT, ATL::CComVariant(static_cast<IUnknown*>(&embedded)), {u"Korvo_Part.Id=\"7\""}},
        {CIM_STRING, null, {}, true},
        {CIM_EMPTY, variant(1), {}, true},
        {CIM_ILLEGAL, variant(1), {}, true},
        {CIM_UINT16 | CIM_FLAG_ARRAY, MakeArray<std::uint64_t>(VT_UI8, {65538, 3}), {u"2", u"3"}},
        {CIM_UINT32 | CIM_FLAG_ARRAY, MakeArray<std::uint32_t>(VT_UI4, {1, 0xFFFFFFFF}), {u"1", u"4294967295"}},
        {CIM_SINT8 | CIM_FLAG_ARRAY, MakeArray<std::int8_t>(VT_I1, {-1, 5}), {u"-1", u"5"}},
        {CIM_BOOLEAN | CIM_FLAG_ARRAY,
         MakeArray<VARIANT_BOOL>(VT_BOOL, {VARIANT_TRUE, VARIANT_FALSE}),
         {u"True", u"False"}},
        {CIM_REAL32 | CIM_FLAG_ARRAY, MakeArray<float>(VT_R4, {0.5f, 1.0f / 3}), {u"0.5", u"0.333333"}},
        {CIM_OBJECT | CIM_FLAG_ARRAY, MakeArray<IUnknown*>(VT_UNKNOWN, {&embedded}), {u"Korvo_Part.Id=\"7\""}},
        {CIM_UINT32 | CIM_FLAG_ARRAY, MakeArray<std::uint32_t>(VT_UI4, {}), {}},
        {CIM_UINT32 | CIM_FLAG_ARRAY, null, {}, true},
        {CIM_EMPTY | CIM_FLAG_ARRAY, MakeArray<std::uint32_t>(VT_UI4, {1}), {}, true},
        {CIM_BOOLEAN, variant(1), {}, false, "Unexpected VARIANT type = 3, while parsing CIM_BOOLEAN"},
        {CIM_STRING, variant(1), {}, false, "Unexpected VARIANT type = 3, while parsing CIM_STRING or CIM_REFERENCE"},
        {CIM_DATETIME, variant(1), {}, false, "Unexpected VARIANT type = 3, while parsing CIM_DATETIME"},
        {CIM_SINT32, typed(VT_I2, 1), {}, false, "Unexpected VARIANT type = 2, while parsing CIM_SINT32"},
        {CIM_UINT64, variant(1), {}, false, "Unexpected VARIANT type = 3, while parsing CIM_UINT64"},
        {CIM_REAL64, variant(1.0f), {}, false, "Unexpected VARIANT type = 4, while parsing CIM_REAL64"},
        {CIM_UINT16 | CIM_FLAG_ARRAY,
         MakeArray<double>(VT_R8, {1}),
         {},
         false,
         "Unexpected VARIANT type = 5, while parsing CIM_UINT16 array or CIM_CHAR16 array"},
        {CIM_STRING | CIM_FLAG_ARRAY,
         MakeArray<std::int32_t>(VT_I4, {1}),
         {},
         false,
         "Unexpected VARIANT type = 3, while parsing CIM_STRING array or CIM_REFERENCE array"},
        {CIM_UINT32 | CIM_FLAG_ARRAY,
         variant(1),
         {},
         false,
         "Unexpected VARIANT type = 3, while parsing CIM_UINT32 array"},
        {CIM_OBJECT, variant(1), {}, false, "Failed to query {IWbemClassObject} interface: 80004003"},
        {CIM_OBJECT,
         ATL::CComVariant(static_cast<IUnknown*>(&notAnObject)),
         {},
         false,
         "Failed to query {IWbemClassObject} interface: 80004002"},
        {CIM_OBJECT | CIM_FLAG_ARRAY,
         MakeArray<IUnknown*>(VT_UNKNOWN, {&notAnObject}),
         {},
         false,
         "Failed to query {IWbemClassObject} interface: 80004002"},
        {0x1234, variant(1), {}, false, "Failed to parse CIMTYPE(00001234)"},
        {CIM_ILLEGAL | CIM_FLAG_ARRAY,
         MakeArray<std::uint32_t>(VT_UI4, {1}),
         {},
         false,
         "Failed to parse CIMTYPE(00000fff)"},
    };
    for (const Case& c : cases) {
        ScriptedObject object;
        object.properties = {{u"P", c.type, c.value}};
        {
            // The wrapper lives in a block of its own, so that its reference is gone by the time
            // the count is checked after the block.
            auto o = CManagmentObject::Create(&object, logging::hvl_section());
            // PropertyNext makes one step in an enumeration that is already open, so the test
            // opens it on the COM object itself, as GetAllProperties otherwise would.
            ASSERT_EQ(object.BeginEnumeration(0), S_OK);
            std::u16string name;
            // The old entry must disappear: PropertyNext has to replace the content and not append
            // to it, also for a null property, where the expected list is empty.
            property_values_t values{u"left over"};
            // Starts as the opposite of the expected flag, so a call that forgot to write it would
            // fail the comparison.
            bool isNull = !c.isNull;
            bool isArray = false;
            const Failure f = Catch([&] { EXPECT_TRUE(o->PropertyNext(&name, &values, &isNull, &isArray)); });
            const std::string what = "CIM type " + std::to_string(c.type) + ", VARIANT type " +
                                     std::to_string(c.value.vt);
            if (!c.error.empty()) {
                EXPECT_EQ(f.text, c.error) << what;
                // After a failure the output parameters have no agreed content, so a failing row
                // ends with the comparison of its text.
                continue;
            }
            ASSERT_FALSE(f.thrown) << what << ": " << f.text;
            EXPECT_EQ(name, u"P");
            EXPECT_EQ(values, c.texts) << what;
            EXPECT_EQ(isNull, c.isNull) << what;
            EXPECT_EQ(isArray, (c.type & CIM_FLAG_ARRAY) != 0) << what;
            // The object has a single property, so the second step must report the end by
            // returning false and not by an exception.
            EXPECT_FALSE(o->PropertyNext(&name, &values, &isNull, &isArray)) << "exhausted";
        }
        EXPECT_EQ(object.refs, 0u) << "every reference went back";
    }
    // The rows with object values still hold references to embedded. They have to be released
    // before its count can be 0.
    cases.clear();
    EXPECT_EQ(embedded.refs, 0u);
}

// Makes one call of the enumeration fail at a time and checks two things: which failure is
// reported, and that an enumeration that was begun is ended exactly once.
TEST(WmiPropertyText, FailuresOfTheEnumerationEndIt) {
    auto make = [](ScriptedObject& object) {
        object.properties = {{u"A", CIM_UINT32, ATL::CComVariant(1)}, {u"B", CIM_UINT32, ATL::CComVariant(2)}};
        return CManagmentObject::Create(&object, logging::hvl_section());
    };
    struct Case {
        std::function<void(ScriptedObject&)> script;
        std::string error = {};
        // Tells a missing EndEnumeration from a doubled one. It is 0 only where BeginEnumeration
        // itself was refused, as there is then nothing to end.
        int ends;  // EndEnumeration calls
    };
    // failNextAt counts from 0, so 1 lets A through and fails at B. WBEM_S_FALSE is a success code
    // by its sign bit, yet it must be reported like a failure. When both a step and the end fail,
    // the step's code 80041001 is told and the end's 8004101d is dropped. The last row fails while
    // a value is rendered, after a successful Next, and must still end the enumeration.
    const Case cases[] = {
        {[](ScriptedObject&) {}, "", 1},
        {[](ScriptedObject& o) { o.beginResult = WBEM_E_FAILED; },
         "Failed to begin enumeration of properties: WMI error code = 80041001", 0},
        {[](ScriptedObject& o) { o.failNextAt = 1, o.nextResult = WBEM_E_UNEXPECTED; },
         "Failed to get next property: WMI error code = 8004101d", 1},
        {[](ScriptedObject& o) { o.failNextAt = 0, o.nextResult = WBEM_S_FALSE; },
         "Failed to get next property: WMI error code = 00000001", 1},
        {[](ScriptedObject& o) { o.nextWithoutName = true; }, "Invalid handle value", 1},
        {[](ScriptedObject& o) { o.endResult = WBEM_E_FAILED; },
         "Failed to end enumeration of properties: WMI error code = 80041001", 1},
        {[](ScriptedObject& o) { o.failNextAt = 0, o.endResult = WBEM_E_UNEXPECTED; },
         "Failed to get next property: WMI error code = 80041001", 1},  // the first failure is the one told
        {[](ScriptedObject& o) { o.properties[1].value = ATL::CComVariant(1.5); },
         "Unexpected VARIANT type = 5, while parsing CIM_UINT32", 1},
    };
    for (const Case& c : cases) {
        ScriptedObject object;
        {
            auto o = make(object);
            // Runs after make, because make assigns the property list and the last row changes its
            // second entry.
            c.script(object);
            property_map_t all;
            const Failure f = Catch([&] { all = o->GetAllProperties(false); });
            // Catch leaves the text empty when nothing was thrown, so this line also checks that
            // the first row succeeds.
            EXPECT_EQ(f.text, c.error);
            if (c.error.empty()) {
                EXPECT_EQ(all, (property_map_t{{u"A", {u"scalar", u"1"}}, {u"B", {u"scalar", u"2"}}}));
            }
            EXPECT_EQ(object.ends, c.ends) << c.error;
        }
        EXPECT_EQ(object.refs, 0u);
    }

    ScriptedObject object;
    auto o = make(object);
    std::u16string name;
    property_values_t values;
    bool flag = false;
    // Each row leaves out one output pointer. No enumeration is open on this object, so the
    // expected text also shows that the parameters are checked before the WMI object is asked for
    // anything.
    const std::pair<std::function<void()>, const char*> missing[] = {
        {[&] { o->PropertyNext(nullptr, &values, &flag, &flag); }, "propertyName"},
        {[&] { o->PropertyNext(&name, nullptr, &flag, &flag); }, "propertyValue"},
        {[&] { o->PropertyNext(&name, &values, nullptr, &flag); }, "isNull"},
        {[&] { o->PropertyNext(&name, &values, &flag, nullptr); }, "isArray"},
    };
    for (const auto& [call, parameter] : missing) {
        EXPECT_EQ(Catch(call).text,
                  std::string("CManagmentObject::PropertyNext(): Incorrect parameter <") + parameter + ": {null}>");
    }
    // A wrapper without an object is allowed, as for a method without out-parameters. Using it
    // must give a proper failure with 80004003 (E_POINTER) and not a null dereference.
    const Failure noObject = Catch(
        [] { CManagmentObject::Create(nullptr, logging::hvl_section())->GetAllProperties(false); });
    EXPECT_EQ(noObject.text, "Failed to begin enumeration of properties: WMI error code = 80004003");
}

// Covers GetObject on values of type VT_UNKNOWN that can't be used, and follows the references
// through both the successful and the failing calls.
TEST(WmiEmbeddedObject, AValueThatIsNoWmiObjectFails) {
    // This one counts its references, because the test checks at the end that the failed query
    // left none behind.
    struct NoObject final : IUnknown {
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
        ULONG STDMETHODCALLTYPE Release() override { return --refs; }
        ULONG refs = 0;
    } notAnObject;
    // Stands outside the block so that it outlives outer, whose property list holds a reference to
    // it.
    ScriptedObject inner;
    {
        ScriptedObject outer;
        // The type says object but the pointer is null. CComVariant is filled by hand to get
        // exactly this pair.
        ATL::CComVariant none;
        none.vt = VT_UNKNOWN;
        none.punkVal = nullptr;
        outer.properties = {{u"Inner", CIM_OBJECT, ATL::CComVariant(static_cast<IUnknown*>(&inner))},
                            {u"Foreign", CIM_OBJECT, ATL::CComVariant(static_cast<IUnknown*>(&notAnObject))},
                            {u"None", CIM_OBJECT, none}};
        auto o = CManagmentObject::Create(&outer, logging::hvl_section());
        o->SetLogFlag(false);
        auto embedded = o->GetObject(u"Inner");
        // ScriptedObject gives out itself and no copy, so the pointers can be compared directly.
        // The wrapper around it is new but must carry the log section of its parent.
        EXPECT_EQ(embedded->Object().p, &inner);
        EXPECT_EQ(&embedded->LogSection(), &o->LogSection());
        struct Case {
            const char16_t* name;
            HRESULT code;
        };
        // A foreign object fails with the code its QueryInterface returned, a null pointer with
        // E_POINTER. Both share the same sentence naming the property, and only the end of the
        // text is compared because the COM part stands before it.
        for (const Case& c : {Case{u"Foreign", E_NOINTERFACE}, Case{u"None", E_POINTER}}) {
            const Failure f = Catch([&] { o->GetObject(c.name); });
            ASSERT_TRUE(f.com);
            EXPECT_EQ(f.code, c.code);
            EXPECT_TRUE(f.text.ends_with("The property '" + util::WideToUtf8(c.name) + "' holds no WMI object."))
                << f.text;
        }
        // The references go back step by step: embedded holds one on inner, o holds one on outer,
        // and the property list holds those on inner and notAnObject. All must be gone before the
        // counts below can be 0.
        embedded.reset();
        o.reset();
        outer.properties.clear();
        EXPECT_EQ(outer.refs, 0u);
    }
    EXPECT_EQ(inner.refs, 0u);
    EXPECT_EQ(notAnObject.refs, 0u);
}

}  // namespace
