#pragma once
// The start-up steps of a program of this system: splitting its command
// line, opening its log with the start-up system report, and choosing the
// port of its command server.
//
//   auto args = setup::GetCommandLineArgs();
//   setup::GetLogInitializer(u"Svc.KorvoViDuzaviveded.log").Init(args, win::GetCurrentModule());
//   setup::ReadRpcPortSettings(u"SOFTWARE\\Korvo\\Korvo Backup ViDuzaviveded", args, 6163);
#include <cstdint>
#include <string>
#include <vector>

#include "Basekit/logging/log_section.h"
#include "Basekit/win/module/module.h"

namespace setup {

using args_t = std::vector<std::u16string>;

// The process's arguments, the program path first; empty when the command
// line cannot be split.
args_t GetCommandLineArgs();

class CLogInitializer {
public:
    explicit CLogInitializer(std::u16string baseName);
    CLogInitializer(const CLogInitializer&) = delete;
    CLogInitializer& operator=(const CLogInitializer&) = delete;

    // Opens the process log on the path after "-log", or on the log folder's
    // file of the base name; "-verbose" switches verbose logging on (both
    // without regard to case). Writes a separator and the start-up report.
    // Returns the log file's path, or an empty text after a failure.
    std::string Init(const args_t& args, const win::SModuleInfo& module);

    const std::u16string& BaseName() const { return baseName_; }

private:
    logging::log_section_t log_;
    std::u16string baseName_;
};

// The process's initializer, created by the first call with that call's base name.
CLogInitializer& GetLogInitializer(const std::u16string& baseName);

// Collects the report lines (the header first when not empty) and installs
// them as the process log's header lines, which the log writes at once and
// repeats at the top of every rotated file.
void WriteStartupReport(const std::string& header, const win::SModuleInfo& module);

// The port of the command server.
struct SRpcPortSettings {
    bool IsSet = false;
    std::uint32_t Port = 0;
};
SRpcPortSettings& GetRpcPortSettings();

// The default port, replaced by the DWORD "Port" under HKLM\<keyPath> when it
// is at most 65535 (the command line is then not read), else by the number
// after "-port" when it is at most 65535.
void ReadRpcPortSettings(const std::u16string& keyPath, const args_t& args, std::uint32_t defaultPort);

}  // namespace setup
