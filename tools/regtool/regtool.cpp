#include "tools/regtool/regtool.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <fstream>

#include "Pal/regformat/regfile.h"
#include "Pal/registry/registry_store.h"
#include "Pal/textcodec/textcodec.h"

namespace tools::regtool {
namespace reg = pal::registry;

namespace {

constexpr const char* kUsage =
    "usage: korvo_regtool [--root DIR] import FILE.reg|FOLDER...\n"
    "       korvo_regtool [--root DIR] export HKEY_LOCAL_MACHINE\\PATH [FILE.reg]\n"
    "       korvo_regtool [--root DIR] delete HKEY_LOCAL_MACHINE\\PATH\n"
    "       korvo_regtool [--root DIR] check\n"
    "       korvo_regtool [--root DIR] path\n";

int Usage(std::ostream& err) {
    err << kUsage;
    return 2;
}

// A key path from the command line; one that is no UTF-8 names no key and is
// refused with a message.
pal::textcodec::Converted<std::u16string> KeyPath(const std::string& arg, std::ostream& err) {
    auto path = pal::textcodec::Utf8ToUtf16(arg, pal::textcodec::BadInput::Refuse);
    if (!path) err << arg << ": not UTF-8 text\n";
    return path;
}

}  // namespace

int Run(const std::vector<std::string>& argsIn, std::ostream& out, std::ostream& err) {
    std::vector<std::string> args = argsIn;
    if (args.size() >= 2 && args[0] == "--root") {
        setenv("KORVO_HOST_ROOT", args[1].c_str(), 1);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return Usage(err);
    const std::string& cmd = args[0];

    if (cmd == "import" && args.size() >= 2) {
        for (std::size_t i = 1; i < args.size(); ++i) {
            std::string why;
            std::error_code ec;
            const bool folder = std::filesystem::is_directory(args[i], ec);
            if (LONG e = folder ? reg::ImportRegFolder(args[i], &why) : reg::ImportRegFile(args[i], &why)) {
                err << args[i] << ": " << why << " (code " << e << ")\n";
                return 1;
            }
        }
        return 0;
    }
    if (cmd == "export" && (args.size() == 2 || args.size() == 3)) {
        std::u16string text;
        const auto key = KeyPath(args[1], err);
        if (!key) return 1;
        if (LONG e = reg::ExportRegText(key.text, text)) {
            err << args[1] << ": cannot export (code " << e << ")\n";
            return 1;
        }
        if (args.size() == 2) {
            // The text as UTF-8; a name that is no UTF-16 cannot be written so.
            const auto utf8 = pal::textcodec::Utf16ToUtf8(text, pal::textcodec::BadInput::Refuse);
            if (!utf8) {
                err << args[1] << ": holds a name that is not UTF-16 text; export it to a file\n";
                return 1;
            }
            out << utf8.text;
            return 0;
        }
        std::ofstream file(args[2], std::ios::binary | std::ios::trunc);
        file << reg::EncodeUtf16Le(text, true);
        if (!file.flush()) {
            err << args[2] << ": cannot write\n";
            return 1;
        }
        return 0;
    }
    if (cmd == "delete" && args.size() == 2) {
        const auto key = KeyPath(args[1], err);
        if (!key) return 1;
        if (LONG e = reg::DeleteRegTree(key.text)) {
            err << args[1] << ": cannot delete (code " << e << ")\n";
            return 1;
        }
        return 0;
    }
    if (cmd == "check" && args.size() == 1) {
        std::string report;
        if (!reg::CheckStore(&report)) {
            err << reg::StorePath() << ":\n" << report;
            return 1;
        }
        out << reg::StorePath() << ": ok\n";
        return 0;
    }
    if (cmd == "path" && args.size() == 1) {
        out << reg::StorePath() << "\n";
        return 0;
    }
    return Usage(err);
}

}  // namespace tools::regtool
