// Loading and dumping keys in the .reg text format, and the store check.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "Pal/regformat/regfile.h"
#include "Pal/registry/regkey.h"
#include "Pal/registry/winreg.h"

namespace pal::registry {
namespace {

void DeleteTreeIgnoringSeams(Tx& tx, KeyId id) {
    for (const auto& child : tx.Children(id)) DeleteTreeIgnoringSeams(tx, child.id);
    if (id != kRootKeyId) tx.DeleteKey(id);
}

KeyId CreatePath(Tx& tx, const std::vector<std::u16string>& path) {
    KeyId id = kRootKeyId;
    for (const auto& n : path) {
        auto child = tx.FindChild(id, n);
        id = child ? child->id : tx.CreateChild(id, n).id;
    }
    return id;
}

void ExportKey(Tx& tx, KeyId id, std::vector<std::u16string>& path, RegFile& out) {
    RegFileKey key;
    key.path = path;
    for (auto& v : tx.Values(id))
        key.values.push_back(RegFileValue{std::move(v.name), false, v.type, std::move(v.data)});
    out.keys.push_back(std::move(key));
    for (const auto& child : tx.Children(id)) {
        path.push_back(child.name);
        ExportKey(tx, child.id, path, out);
        path.pop_back();
    }
}

}  // namespace

LONG ImportRegText(std::string_view bytes, std::string* error) {
    RegFile file;
    std::string why;
    if (!ParseRegFile(bytes, file, why)) {
        if (error) *error = why;
        return static_cast<LONG>(ERROR_INVALID_DATA);
    }
    LONG err = ERROR_SUCCESS;
    auto store = Store::Current(err);
    if (!store) return err;
    err = store->Write([&](Tx& tx) -> LONG {
        for (const auto& key : file.keys) {
            if (key.remove) {
                if (KeyId id = Walk(tx, kRootKeyId, key.path, nullptr); id && id != kRootKeyId)
                    DeleteTreeIgnoringSeams(tx, id);
                continue;  // values under a deleted key are ignored
            }
            KeyId id = CreatePath(tx, key.path);
            for (const auto& v : key.values) {
                if (v.remove)
                    tx.DeleteValue(id, v.name);
                else
                    tx.SetValue(id, v.name, v.type, v.data);
            }
        }
        return ERROR_SUCCESS;
    });
    if (err && error) *error = "the registry store failed with code " + std::to_string(err);
    return err;
}

LONG ImportRegFile(const std::string& linuxPath, std::string* error) {
    std::ifstream in(linuxPath, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot open " + linuxPath;
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    return ImportRegText(buf.str(), error);
}

LONG ImportRegFolder(const std::string& linuxFolder, std::string* error) {
    std::error_code ec;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(linuxFolder, ec))
        if (entry.path().extension() == ".reg" && !entry.is_directory()) files.push_back(entry.path().string());
    if (ec) {
        if (error) *error = "cannot read the folder " + linuxFolder;
        return static_cast<LONG>(ERROR_PATH_NOT_FOUND);
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::string why;
        if (LONG e = ImportRegFile(file, &why)) {
            if (error) *error = why.find(file) == std::string::npos ? file + ": " + why : why;
            return e;
        }
    }
    return ERROR_SUCCESS;
}

LONG ExportRegText(std::u16string_view rootedKeyPath, std::u16string& text) {
    std::vector<std::u16string> path;
    if (!SplitRootedPath(rootedKeyPath, path)) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    LONG err = ERROR_SUCCESS;
    auto store = Store::Current(err);
    if (!store) return err;
    RegFile file;
    err = store->Read([&](Tx& tx) -> LONG {
        std::vector<std::u16string> spelled;
        KeyId id = Walk(tx, kRootKeyId, path, &spelled);
        if (!id) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        ExportKey(tx, id, spelled, file);
        return ERROR_SUCCESS;
    });
    if (err) return err;
    std::string why;
    if (!FormatRegFile(file, text, why)) return static_cast<LONG>(ERROR_INVALID_DATA);
    return ERROR_SUCCESS;
}

LONG DeleteRegTree(std::u16string_view rootedKeyPath) {
    std::vector<std::u16string> path;
    if (!SplitRootedPath(rootedKeyPath, path) || path.empty()) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    LONG err = ERROR_SUCCESS;
    auto store = Store::Current(err);
    if (!store) return err;
    return store->Write([&](Tx& tx) -> LONG {
        if (KeyId id = Walk(tx, kRootKeyId, path, nullptr)) DeleteTreeIgnoringSeams(tx, id);
        return ERROR_SUCCESS;
    });
}

bool CheckStore(std::string* report) {
    LONG err = ERROR_SUCCESS;
    auto store = Store::Current(err);
    std::string why;
    bool ok = store ? store->Check(why) : false;
    if (!store) why = "the store cannot be opened, code " + std::to_string(err);
    if (report) *report = why;
    return ok;
}

}  // namespace pal::registry
