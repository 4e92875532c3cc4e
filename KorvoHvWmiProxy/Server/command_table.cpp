#include "KorvoHvWmiProxy/Server/command_table.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "Basekit/runtime/unicode.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {

namespace {

char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::string Shown(std::u16string_view name) { return util::WideToUtf8NoThrow(std::u16string(name)); }

[[noreturn]] void FailToBind(std::u16string_view name, const std::string& why) {
    TARN_THROW("Fatal logic error: Failed to bind method '" + Shown(name) + "': " + why);
}

[[noreturn]] void FailAsBound(std::u16string_view name) {
    TARN_THROW("Fatal logic error: Failed to add method '" + Shown(name) + "': Method already exists");
}

}  // namespace

void RunCommand(std::u16string_view name, WmiProxyCommandHandler handler, const wrap::CInvokeInputArgs& input,
                wrap::CInvokeOutputArgsBuilder& output, const std::shared_ptr<CWmiProxyServerContext>& context) {
    try {
        handler(input, output, context);
    } catch (...) {
        const std::string command = Shown(name);
        tarn::rethrow(__FILE__, __LINE__, command.c_str());
    }
}

bool CWmiProxyCommandTable::SNoCaseLess::operator()(std::u16string_view a, std::u16string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char16_t x, char16_t y) { return Fold(x) < Fold(y); });
}

void CWmiProxyCommandTable::Bind(EProxyFamily family, std::span<const SCommandBinding> handlers) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    std::set<std::u16string_view> named;
    for (const SCommandBinding& binding : handlers) {
        const SForwardedCommand* row = FindCommand(binding.name);
        if (!row || row->position < 0 || row->family != family)
            FailToBind(binding.name, std::string("Not a command of ") +
                                         (*FamilyClassName(family) ? FamilyClassName(family) : "the proxy"));
        if (!binding.handler) FailToBind(binding.name, "No handler");
        if (binding.cached && !row->cached) FailToBind(binding.name, "Not a command of the cached server");
        if (!named.insert(binding.name).second || full_.count(binding.name)) FailAsBound(binding.name);
    }
    for (const SCommandBinding& binding : handlers) {
        full_.emplace(binding.name, binding.handler);
        if (binding.cached) cached_.emplace(binding.name, binding.cached);
    }
}

void CWmiProxyCommandTable::Invoke(bool cached, const std::u16string& name, const wrap::CInvokeInputArgs& input,
                                   wrap::CInvokeOutputArgsBuilder& output,
                                   const std::shared_ptr<CWmiProxyServerContext>& context) const {
    const WmiProxyCommandHandler handler = Find(cached, name);
    if (!handler) TARN_THROW("Failed to process undefined [WmiProxy]::" + util::WideToUtf8NoThrow(name) + " method");
    RunCommand(name, handler, input, output, context);
}

WmiProxyCommandHandler CWmiProxyCommandTable::Find(bool cached, std::u16string_view name) const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    const handlers_t& handlers = cached ? cached_ : full_;
    const auto it = handlers.find(name);
    return it == handlers.end() ? nullptr : it->second;
}

std::size_t CWmiProxyCommandTable::Size(bool cached) const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return (cached ? cached_ : full_).size();
}

}  // namespace wmiproxy
