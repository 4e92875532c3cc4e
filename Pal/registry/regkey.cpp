#include "Pal/registry/regkey.h"

#include <map>
#include <mutex>

#include "Pal/regformat/regfile.h"
#include "Pal/regformat/regtext.h"
#include "Pal/registry/winreg.h"

namespace pal::registry {
namespace {

struct Seams {
    std::mutex lock;
    FailureHook hook;
    std::map<std::u16string, ACCESS_MASK> denied;  // folded path -> denied rights
};

Seams& TheSeams() {
    static auto* seams = new Seams;
    return *seams;
}

}  // namespace

LONG GetKey(HKEY key, KeyRef& out) {
    if (key == HKEY_LOCAL_MACHINE) {
        LONG err = ERROR_SUCCESS;
        out.store = Store::Current(err);
        if (!out.store) return err;
        out.id = kRootKeyId;
        out.access = KEY_ALL_ACCESS;
        out.view32 = false;
        out.path.clear();
        return ERROR_SUCCESS;
    }
    auto obj = pal::ReferenceHandleAs<KeyObject>(reinterpret_cast<HANDLE>(key));
    if (!obj) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    out.store = obj->store;
    out.id = obj->id;
    out.access = obj->access;
    out.view32 = obj->view32;
    out.path = obj->path;
    return ERROR_SUCCESS;
}

std::u16string JoinPath(const std::vector<std::u16string>& path) {
    std::u16string out;
    for (const auto& c : path) {
        if (!out.empty()) out += u'\\';
        out += c;
    }
    return out;
}

LONG SplitSubKey(std::u16string_view sub, std::vector<std::u16string>& out) {
    out.clear();
    if (sub.empty()) return ERROR_SUCCESS;
    if (sub.front() == u'\\') return static_cast<LONG>(ERROR_BAD_PATHNAME);
    std::size_t pos = 0;
    while (pos < sub.size()) {
        std::size_t next = sub.find(u'\\', pos);
        if (next == std::u16string_view::npos) next = sub.size();
        if (next == pos) return static_cast<LONG>(ERROR_BAD_PATHNAME);
        if (next - pos > kMaxKeyNameChars) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
        out.emplace_back(sub.substr(pos, next - pos));
        pos = next + 1;  // a single trailing "\" ends the loop
    }
    if (out.size() > kMaxKeyDepth) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    return ERROR_SUCCESS;
}

LONG MakeTarget(const KeyRef& base, const std::vector<std::u16string>& sub, REGSAM sam, Target& t) {
    REGSAM view = sam & KEY_WOW64_RES;
    if (view == KEY_WOW64_RES) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    t.view32 = view == KEY_WOW64_32KEY ? true : view == KEY_WOW64_64KEY ? false : base.view32;
    std::vector<std::u16string> full = base.path;
    full.insert(full.end(), sub.begin(), sub.end());
    // The 32-bit view sees SOFTWARE as SOFTWARE\WOW6432Node.
    if (t.view32 && !full.empty() && NamesEqual(full[0], u"SOFTWARE") &&
        !(full.size() > 1 && NamesEqual(full[1], u"WOW6432Node"))) {
        full.insert(full.begin() + 1, u"WOW6432Node");
        t.fromRoot = true;
        t.walk = std::move(full);
    } else {
        t.fromRoot = false;
        t.walk = sub;
    }
    return ERROR_SUCCESS;
}

KeyId Walk(Tx& tx, KeyId start, const std::vector<std::u16string>& names, std::vector<std::u16string>* spelled) {
    KeyId id = start;
    for (const auto& n : names) {
        auto child = tx.FindChild(id, n);
        if (!child) return 0;
        id = child->id;
        if (spelled) spelled->push_back(child->name);
    }
    return id;
}

LONG RunFailureHook(Op op, const std::vector<std::u16string>& keyPath, std::u16string_view name) {
    FailureHook hook;
    {
        std::lock_guard<std::mutex> g(TheSeams().lock);
        hook = TheSeams().hook;
    }
    if (!hook) return ERROR_SUCCESS;
    std::u16string path = JoinPath(keyPath);
    return hook(Call{op, path, name});
}

bool IsDenied(const std::vector<std::u16string>& path, ACCESS_MASK access) {
    auto& s = TheSeams();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.denied.empty()) return false;
    auto it = s.denied.find(FoldName(JoinPath(path)));
    if (it == s.denied.end()) return false;
    return it->second == 0xFFFFFFFF || (it->second & access) != 0;
}

void SetFailureHook(FailureHook hook) {
    std::lock_guard<std::mutex> g(TheSeams().lock);
    TheSeams().hook = std::move(hook);
}

void DenyAccess(std::u16string_view keyPath, ACCESS_MASK denied) {
    std::lock_guard<std::mutex> g(TheSeams().lock);
    TheSeams().denied[FoldName(keyPath)] = denied;
}

void AllowAccess(std::u16string_view keyPath) {
    std::lock_guard<std::mutex> g(TheSeams().lock);
    TheSeams().denied.erase(FoldName(keyPath));
}

void ResetSeams() {
    {
        std::lock_guard<std::mutex> g(TheSeams().lock);
        TheSeams().hook = nullptr;
        TheSeams().denied.clear();
    }
    SetBeforeCommitHook(nullptr);
}

}  // namespace pal::registry
