#pragma once
// The out-of-process dump generator: the crashing program writes the dump
// recorder program (carried as data) to a temporary file, starts it with a
// handle to itself and waits until it has written the minidump.
#include <cstdint>
#include <memory>
#include <string>

#include "Basekit/crash/dump_gen.h"
#include "Basekit/synch/win_handle.h"

namespace crash::win32 {

class COutOfProcDumpGen : public dump_gen_base_t {
public:
    // Writes the recorder image to its file and takes an inheritable handle to
    // this process. Throws on failure, and without an image.
    COutOfProcDumpGen(const void* recorderImage, std::uint32_t recorderImageSize, const std::u16string& dumpFolder);
    // Closes both handles, which deletes the recorder file.
    ~COutOfProcDumpGen() override;

    // Prints the backtrace and runs the recorder (on a fiber of its own after a
    // stack overflow). A failure of the recorder throws "Dump generator process
    // failed with %1: %2".
    void Generate(std::int32_t mode, const std::u16string& dumpFolder, const std::u16string& dumpNamePrefix,
                  EXCEPTION_POINTERS* exceptionPointers) override;

    // The temporary folder (or, when it cannot be used, the dump folder) and
    // "KorvoDumpRecorder{guid}".
    static std::u16string GetRecorderPath(const std::u16string& dumpFolder);
    void WriteRecorderFile(const void* recorderImage, std::uint32_t recorderImageSize);
    // "recorder" handle pointers thread type 20 "folder or ." "prefix_crash_"
    std::u16string BuildCommandLine(std::int32_t mode, const std::u16string& dumpFolder,
                                    const std::u16string& dumpNamePrefix, EXCEPTION_POINTERS* exceptionPointers) const;
    void RunRecorder(std::u16string commandLine);
    // The text of a recorder exit code; other codes as unsigned decimal numbers.
    static std::string ExitCodeText(DWORD code);

    const std::u16string& RecorderPath() const { return path_; }
    HANDLE ProcessHandle() const { return process_.get(); }
    // How long RunRecorder waits for the recorder, in milliseconds (21 days by default).
    void SetRecorderWait(std::int32_t milliseconds) { waitMs_ = milliseconds; }

private:
    void RunOnFiber(std::int32_t mode, const std::u16string& dumpFolder, const std::u16string& dumpNamePrefix,
                    EXCEPTION_POINTERS* exceptionPointers);

    std::u16string path_;
    win::win_handle_t file_;
    win::win_handle_t process_;
    std::int32_t waitMs_ = 1814400000;
};

}  // namespace crash::win32
