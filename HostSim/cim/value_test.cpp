/*
 * Checks how typed values convert to a declared type and how single scalars turn into text and
 * back. The conversion test is a table: a row holds an input value, a target type with an array
 * flag, the expected status and the expected result, and one loop passes the rows to Coerce. The
 * scalar test compares exact text for integers and a boolean, then sends a real through ScalarText
 * and ParseScalar to show that no precision is lost.
 */
#include <gtest/gtest.h>

#include "HostSim/cim/value.h"

namespace hostsim::cim {
namespace {

// expected counts only when hr is wbem::kOk; rows that should fail leave it as {}, a null value of
// no type.
struct CoerceCase {
    const char* name;
    Value in;
    CimType target;
    bool array;
    HRESULT hr;
    Value expected;
};

// Wraps the pointers in std::u16string so that the variant takes its text alternative; under older
// variant rules a bare pointer could convert to bool instead.
std::vector<Scalar> Strings(std::initializer_list<const char16_t*> s) {
    std::vector<Scalar> out;
    for (auto* x : s) out.emplace_back(std::u16string(x));
    return out;
}

TEST(CoerceTest, ConvertsAsWmiPutDoes) {
    // Several rows sit on a limit: 65535 fits uint16 and 65536 does not, and "128" is one above
    // the sint8 maximum of 127. In the array rows one unreadable element, "x", fails the whole
    // conversion.
    const CoerceCase cases[] = {
        {"decimal text to uint16", Value::Text(u"3"), CimType::UInt16, false, wbem::kOk,
         Value::Unsigned(CimType::UInt16, 3)},
        {"uint64 text above the signed range", Value::Text(u"18446744073709551615"), CimType::UInt64, false, wbem::kOk,
         Value::Unsigned(CimType::UInt64, UINT64_MAX)},
        {"hex text to uint32", Value::Text(u"0x10"), CimType::UInt32, false, wbem::kOk,
         Value::Unsigned(CimType::UInt32, 16)},
        {"negative text to sint32", Value::Text(u"-2147483648"), CimType::SInt32, false, wbem::kOk,
         Value::Signed(CimType::SInt32, INT32_MIN)},
        {"text 'true' to boolean", Value::Text(u"true"), CimType::Boolean, false, wbem::kOk, Value::Boolean(true)},
        {"text 'FALSE' to boolean", Value::Text(u"FALSE"), CimType::Boolean, false, wbem::kOk, Value::Boolean(false)},
        {"sint32 to uint16 in range", Value::Signed(CimType::SInt32, 65535), CimType::UInt16, false, wbem::kOk,
         Value::Unsigned(CimType::UInt16, 65535)},
        {"uint16 out of range", Value::Signed(CimType::SInt32, 65536), CimType::UInt16, false, wbem::kTypeMismatch, {}},
        {"negative to unsigned", Value::Signed(CimType::SInt32, -1), CimType::UInt32, false, wbem::kTypeMismatch, {}},
        {"sint8 overflow", Value::Text(u"128"), CimType::SInt8, false, wbem::kTypeMismatch, {}},
        {"word to integer", Value::Text(u"abc"), CimType::UInt32, false, wbem::kTypeMismatch, {}},
        {"number with trailing text", Value::Text(u"12ab"), CimType::UInt32, false, wbem::kTypeMismatch, {}},
        {"word to boolean", Value::Text(u"yes"), CimType::Boolean, false, wbem::kTypeMismatch, {}},
        {"integer to string", Value::Signed(CimType::SInt32, 5), CimType::String, false, wbem::kTypeMismatch, {}},
        {"bad datetime", Value::Text(u"2020-01-01"), CimType::DateTime, false, wbem::kTypeMismatch, {}},
        {"datetime", Value::Text(u"20240101120000.000000+000"), CimType::DateTime, false, wbem::kOk,
         Value::Text(u"20240101120000.000000+000", CimType::DateTime)},
        {"malformed reference", Value::Text(u"no such path.="), CimType::Reference, false, wbem::kTypeMismatch, {}},
        {"null keeps the target type", Value::Null(), CimType::UInt16, true, wbem::kOk,
         Value::Null(CimType::UInt16, true)},
        {"scalar to array", Value::Text(u"1"), CimType::UInt16, true, wbem::kTypeMismatch, {}},
        {"array to scalar",
         Value::Array(CimType::String, Strings({u"1"})),
         CimType::UInt16,
         false,
         wbem::kTypeMismatch,
         {}},
        {"text array to uint16 array", Value::Array(CimType::String, Strings({u"2", u"32775"})), CimType::UInt16, true,
         wbem::kOk, Value::Array(CimType::UInt16, {std::uint64_t{2}, std::uint64_t{32775}})},
        {"array with one bad element",
         Value::Array(CimType::String, Strings({u"2", u"x"})),
         CimType::UInt16,
         true,
         wbem::kTypeMismatch,
         {}},
        {"real text", Value::Text(u"0.5"), CimType::Real64, false, wbem::kOk, Value::Real(CimType::Real64, 0.5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value out;
        // EXPECT rather than ASSERT lets the loop go on to later rows after a mismatch.
        EXPECT_EQ(Coerce(c.in, c.target, c.array, out), c.hr);
        // After a failure the content of out is not checked, so the test promises nothing about
        // it.
        if (c.hr == wbem::kOk) {
            EXPECT_EQ(out, c.expected);
        }
    }
}

TEST(ScalarTextTest, WritesTheFormsCimXmlUses) {
    EXPECT_EQ(ScalarText(std::uint64_t{18446744073709551615ull}, CimType::UInt64), u"18446744073709551615");
    EXPECT_EQ(ScalarText(std::int64_t{-5}, CimType::SInt16), u"-5");
    EXPECT_EQ(ScalarText(true, CimType::Boolean), u"TRUE");
    Scalar back;
    // ASSERT stops the test here if parsing fails, because std::get<double> throws when back still
    // holds its default int64.
    ASSERT_TRUE(ParseScalar(ScalarText(1.0 / 3, CimType::Real64), CimType::Real64, back));
    EXPECT_EQ(std::get<double>(back), 1.0 / 3);
}

}  // namespace
}  // namespace hostsim::cim
