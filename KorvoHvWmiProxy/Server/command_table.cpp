#include "KorvoHvWmiProxy/Server/command_table.h"

#include <algorithm>

#include "Basekit/runtime/unicode.h"
#include "KorvoHvWmiProxy/Server/command_list.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {

namespace {

char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool Listed(std::span<const SCommandName> names, std::u16string_view name) {
    return std::any_of(names.begin(), names.end(), [&](const SCommandName& n) { return n.name == name; });
}

}  // namespace

CWmiProxyCommandBindings& CWmiProxyCommandBindings::Instance() {
    static CWmiProxyCommandBindings bindings;
    return bindings;
}

void CWmiProxyCommandBindings::Bind(std::u16string_view name, WmiProxyCommandHandler handler) {
    BindIn(full_, false, name, handler);
}

void CWmiProxyCommandBindings::BindCached(std::u16string_view name, WmiProxyCommandHandler handler) {
    BindIn(cached_, true, name, handler);
}

void CWmiProxyCommandBindings::BindIn(std::map<std::u16string, WmiProxyCommandHandler, std::less<>>& bound, bool cached,
                                      std::u16string_view name, WmiProxyCommandHandler handler) {
    const std::string shown = util::WideToUtf8NoThrow(std::u16string(name));
    if (!Listed(cached ? CachedCommandNames() : FullCommandNames(), name))
        TARN_THROW("Fatal logic error: Failed to bind method '" + shown + "': Not a command of the " +
                   (cached ? "cached" : "full") + " server");
    if (!handler) TARN_THROW("Fatal logic error: Failed to bind method '" + shown + "': No handler");
    std::lock_guard<std::mutex> guard(lock_);
    const auto [it, added] = bound.emplace(std::u16string(name), handler);
    if (!added && it->second != handler)
        TARN_THROW("Fatal logic error: Failed to bind method '" + shown + "': Method already bound");
}

WmiProxyCommandHandler CWmiProxyCommandBindings::Find(std::u16string_view name, bool cached) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto& bound = cached ? cached_ : full_;
    const auto it = bound.find(name);
    return it == bound.end() ? nullptr : it->second;
}

bool CWmiProxyCommandTable::SNoCaseLess::operator()(const std::u16string& a, const std::u16string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char16_t x, char16_t y) { return Fold(x) < Fold(y); });
}

void CWmiProxyCommandTable::Add(const std::u16string& name, WmiProxyCommandHandler handler) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    if (!handlers_.emplace(name, handler).second)
        TARN_THROW("Fatal logic error: Failed to add method '" + util::WideToUtf8NoThrow(name) +
                   "': Method already exists");
}

void CWmiProxyCommandTable::Invoke(const std::u16string& name, const wrap::CInvokeInputArgs& input,
                                   wrap::CInvokeOutputArgsBuilder& output,
                                   const std::shared_ptr<CWmiProxyServerContext>& context) const {
    WmiProxyCommandHandler handler = nullptr;
    {
        std::shared_lock<std::shared_mutex> guard(lock_);
        const auto it = handlers_.find(name);
        if (it != handlers_.end()) handler = it->second;
    }
    if (!handler) TARN_THROW("Failed to process undefined [WmiProxy]::" + util::WideToUtf8NoThrow(name) + " method");
    handler(input, output, context);
}

std::size_t CWmiProxyCommandTable::Size() const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return handlers_.size();
}

}  // namespace wmiproxy
