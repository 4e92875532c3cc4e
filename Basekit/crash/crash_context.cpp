/*
 * Turns an unhandled exception into a dump, a run of the registered handlers and a filter result.
 * InstallCrashFilter stores the recorder image and the former filter in a context; on a crash
 * TopLevelExceptionFilter hands the exception to the context of GetCrashContext, whose
 * HandleException goes through the steps in that order. A generator is chosen anew for each dump,
 * with simpler kinds as fallbacks. One mutex guards the folder, prefix and image, another the
 * handler map.
 */
#include "Basekit/crash/crash_context.h"

#include "Basekit/config/options.h"
#include "Basekit/crash/legacy_dump_gen.h"
#include "Basekit/crash/minidump_gen.h"
#include "Basekit/crash/out_of_proc_dump_gen.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/win/module/module.h"
#include "Basekit/win/osver/os_version.h"
#include "Basekit/win/paths/paths.h"

namespace crash {

// A second registration under the same key replaces the first handler, so handlers that must all
// run need different keys.
void deinit_seq_t::Register(std::uint64_t key, std::shared_ptr<crash_handler_t> handler) {
    boost::mutex::scoped_lock guard(mutex_);
    handlers_[key] = std::move(handler);
}

void deinit_seq_t::Run() {
    auto& log = logging::default_section();
    try {
        logging::trace_t trace(log, "Executing crash handlers.");
        {
            // The mutex is held while the handlers run and is not recursive, so a handler must not
            // call Register or Run on this sequence.
            boost::mutex::scoped_lock guard(mutex_);
            for (auto& [key, handler] : handlers_) handler->run();
        }
        // Closes the scope before the success line, which then stands at the indentation of the
        // opening line. When a handler throws, this call is skipped and the scope ends as failed.
        trace.close();
        log.trace("Crash handlers were successfully executed.");
    } catch (const std::exception& e) {
        logging::log_error_and_exception("Crash handlers cannot be executed.", e);
    }
}

CCrashContext::CCrashContext() : handlers_(std::make_shared<deinit_seq_t>()) {}

void CCrashContext::InitDumpFolder() { SetDumpFolder(win::fs::SplitPathW(win::GetExecutablePath()).first); }

std::u16string CCrashContext::DumpFolder() const {
    boost::mutex::scoped_lock guard(lock_);
    return dumpFolder_;
}

void CCrashContext::SetDumpFolder(const std::u16string& folder) {
    boost::mutex::scoped_lock guard(lock_);
    dumpFolder_ = folder;
}

std::u16string CCrashContext::DumpNamePrefix() const {
    boost::mutex::scoped_lock guard(lock_);
    return dumpNamePrefix_;
}

void CCrashContext::SetDumpNamePrefix(const std::u16string& prefix) {
    boost::mutex::scoped_lock guard(lock_);
    dumpNamePrefix_ = prefix;
}

// Only the view is copied under the lock; the bytes it points to are still those of the caller of
// SetRecorderImage.
std::span<const std::uint8_t> CCrashContext::RecorderImage() const {
    boost::mutex::scoped_lock guard(lock_);
    return recorderImage_;
}

void CCrashContext::SetRecorderImage(std::span<const std::uint8_t> image) {
    boost::mutex::scoped_lock guard(lock_);
    recorderImage_ = image;
}

LONG CCrashContext::HandleException(EXCEPTION_POINTERS* exceptionPointers) {
    try {
        // The dump comes first, so it shows the process before the handlers change anything. Both
        // steps catch standard exceptions themselves, so a failed dump does not keep the handlers
        // or the previous filter from running.
        GenerateDump(exceptionPointers);
        RunHandlers();
        if (previous_) return previous_(exceptionPointers);
        return EXCEPTION_EXECUTE_HANDLER;
    } catch (const std::exception& e) {
        logging::log_error_and_exception("Cannot process an unhandled exception.", e);
        return EXCEPTION_EXECUTE_HANDLER;
    }
}

void CCrashContext::GenerateDump(EXCEPTION_POINTERS* exceptionPointers) {
    try {
        logging::default_section().info("Trying to generate crash dump");
        // Takes copies of the folder and the prefix, so the lock is not held while the dump is
        // written.
        const std::u16string folder = DumpFolder();
        auto generator = CreateDumpGenerator(folder, RecorderImage());
        // Mode 0 leaves the dump type to the options table.
        generator->Generate(0, folder, DumpNamePrefix(), exceptionPointers);
    } catch (const std::exception& e) {
        logging::log_error_and_exception("Cannot generate crash dump.", e);
    }
}

void CCrashContext::RunHandlers() {
    try {
        handlers_->Run();
    } catch (const std::exception& e) {
        logging::log_exception_what(e);
    }
}

CCrashContext& GetCrashContext() {
    static CCrashContext context;
    return context;
}

void InstallCrashFilter(CCrashContext& context, std::span<const std::uint8_t> recorderImage) {
    // The image is stored before the filter is set, so a crash right after the installation
    // already finds it.
    context.SetRecorderImage(recorderImage);
    try {
        context.SetPreviousFilter(SetUnhandledExceptionFilter(&TopLevelExceptionFilter));
        // Has its own catch because the filter is already in place here: without a folder it stays
        // installed and only the failure is logged.
        try {
            context.InitDumpFolder();
        } catch (const std::exception& e) {
            logging::log_error_and_exception("Cannot initialize crash folder path", e);
        }
    } catch (const std::exception& e) {
        logging::log_error_and_exception("Cannot supersede crash handler.", e);
    }
}

LONG WINAPI TopLevelExceptionFilter(EXCEPTION_POINTERS* exceptionPointers) {
    return GetCrashContext().HandleException(exceptionPointers);
}

std::shared_ptr<win32::dump_gen_base_t> CreateDumpGenerator(const std::u16string& dumpFolder,
                                                            std::span<const std::uint8_t> recorderImage) {
    return CreateDumpGenerator(dumpFolder, config::GetOptions().OutOfProcessDumps, win::GetOsFamily(), recorderImage);
}

std::shared_ptr<win32::dump_gen_base_t> CreateDumpGenerator(const std::u16string& dumpFolder, bool outOfProcess,
                                                            std::uint32_t osFamily,
                                                            std::span<const std::uint8_t> recorderImage) {
    if (outOfProcess) {
        try {
            // A constructor that throws, as with an empty image, is logged and leads on to the
            // in-process choices below.
            return std::make_shared<win32::COutOfProcDumpGen>(
                recorderImage.data(), static_cast<std::uint32_t>(recorderImage.size()), dumpFolder);
        } catch (const std::exception& e) {
            logging::log_error_and_exception("Failed to create out-of-process dump generator", e);
        }
    }
    // Family 0 and 510 try the minidump, while 509 goes straight to the legacy report. The
    // minidump constructor signals by an exception that it cannot serve, which also ends at the
    // legacy report.
    if (osFamily == 0 || osFamily >= 510) {
        try {
            return std::make_shared<win32::minidump_gen_t>();
        } catch (const std::exception&) {
            // the legacy report then
        }
    }
    return std::make_shared<win32::legacy_dump_gen_t>();
}

}  // namespace crash
