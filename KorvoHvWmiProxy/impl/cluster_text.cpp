// The texts of the cluster commands: values escaped for the WQL literals
// their queries hold, and the values cut from the references of the
// cluster's associations.
#include <string>
#include <string_view>

#include "KorvoHvWmiProxy/impl/cluster_methods.h"
#include "KorvoHvWmiProxy/wmi/wql_literal.h"

namespace wmiproxy::methods {

namespace {

// The text after the first "=", or nothing when there is none.
bool AfterEquals(std::u16string_view reference, std::u16string_view& rest) {
    const auto equals = reference.find(u'=');
    if (equals == std::u16string_view::npos) return false;
    rest = reference.substr(equals + 1);
    return true;
}

}  // namespace

std::u16string CHvWmiClusterMethods::EscapeForQuery(std::u16string_view text) { return EscapeWqlDoubleQuoted(text); }

std::u16string CHvWmiClusterMethods::EscapeForNestedQuery(std::u16string_view text) {
    // Once for the object path's key value, then the whole path for the
    // single-quoted literal around it.
    return EscapeWqlSingleQuoted(EscapeWqlDoubleQuoted(text));
}

std::u16string CHvWmiClusterMethods::TrimOneQuotes(std::u16string_view text) {
    if (!text.empty() && text.front() == u'"') text.remove_prefix(1);
    if (!text.empty() && text.back() == u'"') text.remove_suffix(1);
    return std::u16string(text);
}

std::u16string CHvWmiClusterMethods::OwnerFromReference(std::u16string_view reference) {
    std::u16string_view rest;
    if (!AfterEquals(reference, rest)) return {};
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
    while (!rest.empty() && rest.front() == u'"') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == u'"') rest.remove_suffix(1);
    return std::u16string(rest);
}

std::u16string CHvWmiClusterMethods::KeyValueOfReference(std::u16string_view reference) {
    std::u16string_view rest = reference;
    AfterEquals(reference, rest);
    return TrimOneQuotes(rest);
}

}  // namespace wmiproxy::methods
