// The integrity-stream flags of files (MSFT_FileIntegrity.Get and .Set of
// the storage namespace): kept per file for the life of the host, on volumes
// whose file system has integrity streams (ReFS).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "HostSim/cim/text.h"
#include "HostSim/providers/provider.h"

namespace hostsim {

namespace {

using cim::CimType;
using cim::Value;

// The storage classes' answer for a volume without the feature.
constexpr std::uint32_t kNotSupported = 1;

struct IntegrityState {
    std::mutex lock;
    std::map<std::u16string, std::pair<bool, bool>> files;  // folded path -> enabled, enforced
};

// Whether the file's drive holds a volume with integrity streams.
bool SupportsIntegrity(const cim::Namespace& ns, const std::u16string& file) {
    if (file.size() < 3 || file[1] != u':' || (file[2] != u'\\' && file[2] != u'/')) return false;
    const char16_t drive = cim::FoldCase(file[0]);
    for (const auto& volume : ns.Instances(u"MSFT_Volume")) {
        const Value* letter = volume->Find(u"DriveLetter");
        const Value* fs = volume->Find(u"FileSystem");
        if (!letter || letter->IsNull() || !fs || fs->IsNull()) continue;
        if (cim::FoldCase(static_cast<char16_t>(letter->AsUnsigned())) == drive &&
            cim::FoldCase(fs->AsText()) == u"refs")
            return true;
    }
    return false;
}

// The file of the call, or null after answering "not supported".
const std::u16string* File(MethodContext& c) {
    const Value* name = c.In(u"FileName");
    if (!name || name->IsArray() || !SupportsIntegrity(c.ns, name->AsText())) {
        c.SetReturnValue(kNotSupported);
        return nullptr;
    }
    return &name->AsText();
}

}  // namespace

void RegisterStorageMethods(ProviderRegistry& registry) {
    auto state = std::make_shared<IntegrityState>();
    registry.Register(u"", u"MSFT_FileIntegrity", u"Get", [state](MethodContext& c) -> HRESULT {
        const std::u16string* file = File(c);
        if (!file) return wbem::kOk;
        std::pair<bool, bool> flags{false, false};
        {
            std::lock_guard<std::mutex> guard(state->lock);
            auto it = state->files.find(cim::FoldCase(*file));
            if (it != state->files.end()) flags = it->second;
        }
        if (HRESULT hr = c.SetOut(u"Enabled", Value::Boolean(flags.first)); Failed(hr)) return hr;
        if (HRESULT hr = c.SetOut(u"Enforced", Value::Boolean(flags.second)); Failed(hr)) return hr;
        c.SetReturnValue(method_result::kCompleted);
        return wbem::kOk;
    });
    registry.Register(u"", u"MSFT_FileIntegrity", u"Set", [state](MethodContext& c) -> HRESULT {
        const std::u16string* file = File(c);
        if (!file) return wbem::kOk;
        const Value* enable = c.In(u"Enable");
        const Value* enforce = c.In(u"Enforce");
        std::lock_guard<std::mutex> guard(state->lock);
        auto& flags = state->files[cim::FoldCase(*file)];
        if (enable) flags.first = enable->AsBool();
        if (enforce) flags.second = enforce->AsBool();
        c.SetReturnValue(method_result::kCompleted);
        return wbem::kOk;
    });
}

}  // namespace hostsim
