// Every way the proxy's commands put a caller's text into a WQL string
// literal: the query that results is read by the simulated host's WQL parser
// as one comparison whose literal is exactly that text (or, for a disk id the
// caller escaped, that text read back; an id that cannot stay one literal is
// refused). The cluster commands' object path inside a single-quoted
// literal reads back as a path whose key value is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "HostSim/cim/path.h"
#include "HostSim/wql/query.h"
#include "KorvoHvWmiProxy/WmiConfig/Builder/hv_wmi_config_builder.h"
#include "KorvoHvWmiProxy/impl/cluster_methods.h"
#include "KorvoHvWmiProxy/impl/host_methods.h"
#include "KorvoHvWmiProxy/impl/methods2015.h"
#include "KorvoHvWmiProxy/wmi/wmi_is_vm_removed.h"
#include "KorvoHvWmiProxy/wmi/wql_literal.h"

namespace {

struct Form {
    std::u16string (*escape)(std::u16string_view);
    char16_t quote;
};

const Form kForms[] = {
    {&wmiproxy::methods::EscapeWqlSingleQuoted, u'\''},
    {&wmiproxy::methods::EscapeWqlDoubleQuoted, u'"'},
};

std::u16string LiteralOf(const std::u16string& query);

// The query compares a property with one literal that is exactly the text.
void Check(const std::u16string& query, const std::u16string& text) {
    if (LiteralOf(query) != text) std::abort();
}

// The one literal a query compares a property with.
std::u16string LiteralOf(const std::u16string& query) {
    hostsim::wql::Query parsed;
    if (hostsim::wql::Parse(query, parsed) != 0) std::abort();
    const auto* select = std::get_if<hostsim::wql::SelectQuery>(&parsed);
    if (!select || !select->where) std::abort();
    const hostsim::wql::Expr& where = *select->where;
    if (where.kind != hostsim::wql::Expr::Kind::Compare || where.a.isProperty == false || where.b.isProperty ||
        where.b.literal.kind != hostsim::wql::Literal::Kind::String)
        std::abort();
    return where.b.literal.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Pairs of bytes as UTF-16 units, unpaired surrogates and NULs included.
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    for (const Form& form : kForms)
        Check(u"SELECT * FROM Msvm_ComputerSystem WHERE Name = " + (form.quote + form.escape(text)) + form.quote, text);
    Check(wmiproxy::CWmiIsVmRemoved::Query(text), text);
    Check(wmiproxy::SHvWmiConfigBuilder::VmQuery(text), text);
    using wmiproxy::methods::CHvWmiMethods2015;
    Check(CHvWmiMethods2015::ReferencePointsQuery(text), text);
    Check(CHvWmiMethods2015::CollectionQuery(text), text);
    using wmiproxy::methods::CHvWmiClusterMethods;
    Check(u"SELECT * FROM MSCluster_ResourceGroup WHERE Name = \"" + CHvWmiClusterMethods::EscapeForQuery(text) + u"\"",
          text);
    // A group's path in a single-quoted literal: read back, it is the path of
    // the group whose name is the text.
    const std::u16string path = LiteralOf(
        u"SELECT * FROM MSCluster_NodeToActiveGroup WHERE PartComponent='"
        u"MSCluster_ResourceGroup.Name=\"" +
        CHvWmiClusterMethods::EscapeForNestedQuery(text) + u"\"'");
    hostsim::cim::ObjectPath parsed;
    if (hostsim::cim::ParsePath(path, parsed) != 0 || parsed.keys.size() != 1 || parsed.keys[0].value.IsNull() ||
        !hostsim::cim::IsTextType(parsed.keys[0].value.Type()) || parsed.keys[0].value.AsText() != text)
        std::abort();
    // The disk id goes into its literal as the caller escaped it: refused, or
    // one literal that reads as the id with its escapes taken away.
    if (const auto query = wmiproxy::methods::DiskByIdQuery(text)) {
        std::u16string unescaped;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == u'\\' && i + 1 < text.size()) ++i;
            unescaped += text[i];
        }
        Check(*query, unescaped);
    }
    return 0;
}
