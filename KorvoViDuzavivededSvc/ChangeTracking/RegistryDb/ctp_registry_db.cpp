#include "KorvoViDuzavivededSvc/ChangeTracking/RegistryDb/ctp_registry_db.h"

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/runtime/format.h"

namespace impl::ctp::ctpdb {

namespace {

constexpr char16_t kServiceKey[] = u"SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded";

win::win_reg_key_ptr OpenOrCreate(const std::u16string& path) {
    auto key = win::win_reg_key_t::try_open_hklm(path, KEY_ALL_ACCESS);
    if (!key) key = win::win_reg_key_t::create_key(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS);
    return key;
}

std::string Ansi(const std::u16string& path) { return util::WideToAnsiNoThrow(path); }

}  // namespace

entry_ptr CCtpRegistryEntry::Create(const GUID& id, const std::u16string& path, const win::win_reg_key_ptr& key) {
    auto entry = boost::make_shared<CCtpRegistryEntry>();
    entry->id = id;
    entry->path = path;
    entry->key = key;
    return entry;
}

boost::shared_ptr<CCtpRegistryDb> CCtpRegistryDb::Instance() {
    // Made once, also when the first uses come from several threads.
    static const boost::shared_ptr<CCtpRegistryDb> db = Create();
    std::lock_guard<std::recursive_mutex> lock(db->lock_);
    db->Reopen();
    return db;
}

boost::shared_ptr<CCtpRegistryDb> CCtpRegistryDb::Create() {
    logging::trace_fail_t tr(logging::hvl_section(), "Creating CTP list of CTP tracked items on the registry.");
    try {
        auto root = OpenOrCreate(GetRootKeyPath());
        auto index = OpenOrCreate(GetIndexKeyPath());
        boost::shared_ptr<CCtpRegistryDb> db(new CCtpRegistryDb(root, index));
        tr.ok();
        return db;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to create list of CTP tracked items on the registry.", e);
    }
}

void CCtpRegistryDb::Reopen() {
    root_ = OpenOrCreate(GetRootKeyPath());
    index_ = OpenOrCreate(GetIndexKeyPath());
}

entry_ptr CCtpRegistryDb::OpenEntry(const GUID& id, const std::u16string& path) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    Reopen();
    const std::string name = util::GuidToString(id);
    auto key = root_->open_subkey(util::AnsiToWide(name));
    if (!key) key = root_->create_subkey(name);
    return CCtpRegistryEntry::Create(id, path, key);
}

entry_ptr CCtpRegistryDb::FindEntry(const std::u16string& path) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    logging::trace_fail_t tr(logging::hvl_section(), util::Format("Finding registry entry for file '%1'.", Ansi(path)));
    try {
        Reopen();
        std::vector<std::u16string> names;
        index_->get_value_names(names);
        for (const auto& name : names) {
            if (_wcsicmp(name.c_str(), path.c_str()) != 0) continue;
            GUID id{};
            util::StringToGuid(index_->get_wstring(name), id);
            auto entry = OpenEntry(id, path);
            tr.ok();
            return entry;
        }
        tr.ok();
        return {};
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to find registry entry for file '%1'.", Ansi(path), e);
    }
}

entry_ptr CCtpRegistryDb::CreateEntry(const std::u16string& path) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    logging::trace_fail_t tr(logging::hvl_section(),
                             util::Format("Creating registry entry for file '%1'.", Ansi(path)));
    try {
        Reopen();
        if (auto found = FindEntry(path)) {
            tr.ok();
            return found;
        }
        GUID id{};
        HRESULT hr = CoCreateGuid(&id);
        if (FAILED(hr)) throw exc::win_sys_exc_t("Failed to create GUID.", static_cast<std::uint32_t>(hr));
        index_->set_wstring(path, util::GuidToWideString(id));
        auto entry = OpenEntry(id, path);
        tr.ok();
        return entry;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to create registry entry for file '%1'.", Ansi(path), e);
    }
}

std::vector<std::u16string> CCtpRegistryDb::ListFiles() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    try {
        Reopen();
        std::vector<std::u16string> names;
        index_->get_value_names(names);
        return names;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to enumerate list of CTP tracked items. (Registry source)", e);
    }
}

void CCtpRegistryDb::RemoveEntry(const std::u16string& path) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    logging::trace_fail_t tr(logging::hvl_section(),
                             util::Format("Removing registry entry for file '%1'.", Ansi(path)));
    try {
        Reopen();
        auto entry = FindEntry(path);
        if (!entry) {
            tr.ok();
            return;
        }
        // The value's own name: the path as it was first given, whatever its characters.
        std::vector<std::u16string> names;
        index_->get_value_names(names);
        for (const auto& name : names)
            if (_wcsicmp(name.c_str(), path.c_str()) == 0) {
                index_->delete_value_w(name);
                break;
            }
        entry->key.reset();
        win::DeleteRegKeyTree(util::WideToAnsi(GetRootKeyPath()) + "\\" + util::GuidToString(entry->id));
        tr.ok();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to remove registry entry for file '%1'.", Ansi(path), e);
    }
}

void WipeRegistryDb() {
    try {
        win::DeleteRegKeyTree(util::WideToAnsi(GetIndexKeyPath()));
        win::DeleteRegKeyTree(util::WideToAnsi(GetRootKeyPath()));
    } catch (const std::exception& e) {
        logging::hvl_section().error("Failed to remove CTP list of CTP tracked items on the registry.", e);
    }
}

std::u16string GetRootKeyPath() { return std::u16string(kServiceKey) + u"\\CTPDB"; }

std::u16string GetIndexKeyPath() { return GetRootKeyPath() + u"\\Index"; }

}  // namespace impl::ctp::ctpdb
