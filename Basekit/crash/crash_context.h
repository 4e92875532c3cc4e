#pragma once
// The process-wide crash context: the unhandled-exception filter writes a
// crash dump into the dump folder and then runs the registered crash
// handlers.
//
//   crash::InstallCrashFilter(crash::GetCrashContext(), recorder::Image());
//   crash::GetCrashContext().SetDumpFolder(logFolder);
//
// The program hands over the dump recorder's executable image, which the
// out-of-process generator writes to a file and starts.
//   crash::GetCrashContext().SetDumpNamePrefix(u"KL");
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include <boost/thread/mutex.hpp>

#include <windows.h>

#include "Basekit/crash/dump_gen.h"

namespace crash {

// One crash handler.
class crash_handler_t {
public:
    virtual ~crash_handler_t() = default;
    virtual void run() = 0;
};

// The crash handlers, run in the order of their keys.
class deinit_seq_t {
public:
    void Register(std::uint64_t key, std::shared_ptr<crash_handler_t> handler);
    // Runs every handler inside the scope trace "Executing crash handlers."
    // and writes "Crash handlers were successfully executed."; a failure ends
    // the sequence and is logged as "Crash handlers cannot be executed.".
    void Run();

private:
    boost::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<crash_handler_t>> handlers_;
};

class CCrashContext {
public:
    CCrashContext();

    // Sets the dump folder to the folder of the executable.
    void InitDumpFolder();
    // Writes the dump, runs the handlers, and returns what the previous filter
    // returns for the exception, or EXCEPTION_EXECUTE_HANDLER.
    LONG HandleException(EXCEPTION_POINTERS* exceptionPointers);
    void GenerateDump(EXCEPTION_POINTERS* exceptionPointers);
    void RunHandlers();

    const std::shared_ptr<deinit_seq_t>& Handlers() const { return handlers_; }
    std::u16string DumpFolder() const;
    void SetDumpFolder(const std::u16string& folder);
    std::u16string DumpNamePrefix() const;
    void SetDumpNamePrefix(const std::u16string& prefix);
    LPTOP_LEVEL_EXCEPTION_FILTER PreviousFilter() const { return previous_; }
    void SetPreviousFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) { previous_ = filter; }
    // The recorder's image; the bytes are not copied and must outlive the
    // context. Without one the out-of-process generator cannot be used.
    std::span<const std::uint8_t> RecorderImage() const;
    void SetRecorderImage(std::span<const std::uint8_t> image);

private:
    std::shared_ptr<deinit_seq_t> handlers_;
    LPTOP_LEVEL_EXCEPTION_FILTER previous_ = nullptr;
    mutable boost::mutex lock_;
    std::u16string dumpFolder_;
    std::u16string dumpNamePrefix_ = u"KL";
    std::span<const std::uint8_t> recorderImage_;
};

// The process's crash context, created on first use.
CCrashContext& GetCrashContext();

// Gives the context the recorder's image, makes TopLevelExceptionFilter the
// process's filter (keeping the previous one in the context) and sets the dump
// folder to the executable's folder. Failures are logged, never thrown.
void InstallCrashFilter(CCrashContext& context, std::span<const std::uint8_t> recorderImage);

LONG WINAPI TopLevelExceptionFilter(EXCEPTION_POINTERS* exceptionPointers);

// The generator for a crash: the out-of-process one when the options ask for
// it and it can be set up, else the in-process minidump on OS families 0 and
// 510 and later (when dbghelp serves), else the legacy text report.
std::shared_ptr<win32::dump_gen_base_t> CreateDumpGenerator(const std::u16string& dumpFolder,
                                                            std::span<const std::uint8_t> recorderImage);
// The same choice with its inputs given.
std::shared_ptr<win32::dump_gen_base_t> CreateDumpGenerator(const std::u16string& dumpFolder, bool outOfProcess,
                                                            std::uint32_t osFamily,
                                                            std::span<const std::uint8_t> recorderImage);

}  // namespace crash
