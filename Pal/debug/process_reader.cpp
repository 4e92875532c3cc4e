/*
 * Collects a process's memory map, thread contexts and memory, by one of two routes picked from
 * the process id. For the calling process, a signal makes the other threads record their contexts
 * in a shared static area and wait in the handler; for another process, ptrace stops the threads
 * and reads their registers. Callers run Open first, then Read and the accessors while the threads
 * are held, then Close, which lets them go. Both routes share the maps parser, the thread listing
 * and the memory copy loop.
 */
#include "Pal/debug/process_reader.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <map>
#include <set>

#include "Pal/base/winerror.h"
#include "Pal/debug/context_linux.h"

namespace pal::debug::detail {
namespace {

// Monotonic, so the deadlines built on it don't move when the wall clock is set. Also called from
// the signal handler, where clock_gettime is permitted.
std::uint64_t NowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

// The kernel's thread id, the same number that /proc/<pid>/task lists, so it can be compared with
// the ids stored in the slots.
pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Appends to `out` without clearing it. Reads until nothing more comes instead of asking for the
// size, because /proc files report a size of 0. True means the file could be opened.
bool ReadWholeFile(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(fd);
    return true;
}

// Reads another process's memory (or this one's) without faulting.
std::size_t ReadVm(pid_t pid, int memFd, std::uint64_t address, void* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        iovec local{static_cast<char*>(buffer) + done, size - done};
        iovec remote{reinterpret_cast<void*>(address + done), size - done};
        const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Second way to the same bytes, through /proc/<pid>/mem; a reader without such a
        // descriptor passes -1.
        if (memFd >= 0) {
            const ssize_t m = ::pread(memFd, static_cast<char*>(buffer) + done, size - done,
                                      static_cast<off_t>(address + done));
            if (m > 0) {
                done += static_cast<std::size_t>(m);
                continue;
            }
        }
        // A range that crosses into unreadable memory: read page by page up to it.
        const std::size_t page = 4096;
        // Example: address 0x1F00 and size 0x400 with only the first page readable. toPage is
        // 0x100, so 256 bytes are copied; the next pass starts at 0x2000, finds the remaining 768
        // bytes within one page, and the result is 256.
        const std::size_t toPage = page - static_cast<std::size_t>((address + done) % page);
        if (toPage < size - done) {
            iovec l{static_cast<char*>(buffer) + done, toPage};
            iovec r{reinterpret_cast<void*>(address + done), toPage};
            if (::process_vm_readv(pid, &l, 1, &r, 1, 0) == static_cast<ssize_t>(toPage)) {
                done += toPage;
                continue;
            }
        }
        break;
    }
    return done;
}

// ---- the calling process: threads report their contexts through a signal ----

constexpr std::size_t kMaxCapturedThreads = 1024;
// How long the dumping thread waits for the other threads to report.
constexpr std::uint64_t kCaptureWaitMs = 500;
// How long a reporting thread waits to be let go at most.
constexpr std::uint64_t kHoldLimitMs = 60000;

// The dumping thread fills in `tid`; the thread with that id writes `context` and then sets
// `captured`. `context` is not atomic, so it may be read only after `captured` was seen as
// nonzero.
struct CaptureSlot {
    std::atomic<pid_t> tid{0};
    std::atomic<int> captured{0};
    CONTEXT context;
};

struct CaptureArea {
    std::atomic<int> generation{0};
    std::atomic<std::uint32_t> released{0};  // futex word: the generation let go
    // Number of threads now in the handler past the generation check; Close waits for it to fall
    // to zero.
    std::atomic<int> inside{0};
    std::atomic<std::size_t> count{0};
    CaptureSlot slots[kMaxCapturedThreads];
};

// Set once, before the handler is installed, and never freed, since a late signal may still run
// the handler after a dump has ended.
CaptureArea* g_capture = nullptr;
// Held by a SelfReader from construction to destruction, because there is one capture area for the
// whole process. A second reader blocks in its constructor, so one thread must not create two at a
// time.
std::mutex g_selfDumpLock;

// A function, not a constant, because SIGRTMAX is determined at run time with glibc.
int CaptureSignal() { return SIGRTMAX - 3; }

void OnCapture(int, siginfo_t* info, void* ucv) {
    const int savedErrno = errno;
    CaptureArea* area = g_capture;
    if (!area || info->si_code != SI_QUEUE) return;
    const int generation = info->si_value.sival_int;
    // A signal from a dump that is already closed carries an old number and is dropped here,
    // before it can touch a slot.
    if (generation != area->generation.load(std::memory_order_acquire)) return;
    area->inside.fetch_add(1, std::memory_order_acq_rel);
    const pid_t self = ThreadId();
    const std::size_t n = area->count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
        CaptureSlot& slot = area->slots[i];
        if (slot.tid.load(std::memory_order_relaxed) != self) continue;
        ContextFromUcontext(*static_cast<ucontext_t*>(ucv), slot.context);
        // Release order publishes the finished context together with the flag.
        slot.captured.store(1, std::memory_order_release);
        break;
    }
    // Held until the dump has been written, so the stack stays as recorded.
    const std::uint64_t deadline = NowMs() + kHoldLimitMs;
    for (;;) {
        // The value read here is also what the futex call expects. If Close changes the word in
        // between, the wait returns at once and no wake-up is lost; the 10 ms timeout lets the
        // deadline be checked as well.
        const std::uint32_t released = area->released.load(std::memory_order_acquire);
        if (static_cast<int>(released) == generation || NowMs() >= deadline) break;
        timespec wait{0, 10 * 1000 * 1000};
        ::syscall(SYS_futex, &area->released, FUTEX_WAIT_PRIVATE, released, &wait, nullptr, 0);
    }
    area->inside.fetch_sub(1, std::memory_order_acq_rel);
    errno = savedErrno;
}

class SelfReader : public ProcessReader {
public:
    explicit SelfReader(DWORD pid) : ProcessReader(pid), guard_(g_selfDumpLock) {}
    ~SelfReader() override { Close(); }

    DWORD Open() override {
        // Done before any thread is signalled, so a failure here leaves nothing to release.
        if (DWORD e = LoadMaps()) return e;
        static std::once_flag installed;
        std::call_once(installed, [] {
            g_capture = new CaptureArea;  // lives as long as the process
            struct sigaction action {};
            action.sa_sigaction = &OnCapture;
            action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
            sigemptyset(&action.sa_mask);
            ::sigaction(CaptureSignal(), &action, nullptr);
        });
        CaptureArea& area = *g_capture;
        const pid_t self = ThreadId();
        ThreadState own;
        own.id = static_cast<DWORD>(self);
        own.hasContext = true;
        RtlCaptureContext(&own.context);
        threads_.push_back(own);

        std::vector<DWORD> others;
        // The calling thread is left out: it would sit in the handler waiting for a Close that
        // only it can reach. Threads beyond the slot limit don't appear in the result.
        for (DWORD tid : ListThreads(pid_))
            if (static_cast<pid_t>(tid) != self && others.size() < kMaxCapturedThreads) others.push_back(tid);
        // Close moves the number on as well, so the first dump uses 1, its Close sets 2 and the
        // next dump uses 3. `released` starts at 0 and therefore matches no dump before its Close.
        generation_ = area.generation.load() + 1;
        if (generation_ <= 0) generation_ = 1;
        // Hides the slots while they are rewritten. The generation is stored last, so a handler
        // that accepts the new number also sees the new count and thread ids.
        area.count.store(0, std::memory_order_release);
        for (std::size_t i = 0; i < others.size(); ++i) {
            area.slots[i].tid.store(static_cast<pid_t>(others[i]), std::memory_order_relaxed);
            area.slots[i].captured.store(0, std::memory_order_relaxed);
        }
        area.count.store(others.size(), std::memory_order_release);
        area.generation.store(generation_, std::memory_order_release);
        active_ = true;
        for (DWORD tid : others) {
            siginfo_t info{};
            info.si_signo = CaptureSignal();
            // This code lets si_value carry the generation to the handler, which rejects signals
            // with any other code.
            info.si_code = SI_QUEUE;
            info.si_pid = ::getpid();
            info.si_uid = ::getuid();
            info.si_value.sival_int = generation_;
            ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), static_cast<pid_t>(tid), CaptureSignal(), &info);
        }
        // A thread that has ended or blocks the signal never sets its flag, so the loop then runs
        // to the deadline and that thread is listed without a context.
        const std::uint64_t deadline = NowMs() + kCaptureWaitMs;
        for (;;) {
            bool all = true;
            for (std::size_t i = 0; i < others.size() && all; ++i) all = area.slots[i].captured.load() != 0;
            if (all || NowMs() >= deadline) break;
            timespec pause{0, 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
        for (std::size_t i = 0; i < others.size(); ++i) {
            ThreadState t;
            t.id = others[i];
            if (area.slots[i].captured.load(std::memory_order_acquire)) {
                t.hasContext = true;
                t.context = area.slots[i].context;
            }
            threads_.push_back(t);
        }
        return 0;
    }

    std::size_t Read(std::uint64_t address, void* buffer, std::size_t size) override {
        return ReadVm(static_cast<pid_t>(pid_), -1, address, buffer, size);
    }

    // Does nothing unless Open got as far as signalling, and a second call is harmless, so the
    // destructor can call it again.
    void Close() override {
        if (!active_) return;
        active_ = false;
        CaptureArea& area = *g_capture;
        // Stale reports of this dump are ignored from now on.
        area.generation.store(generation_ + 1 > 0 ? generation_ + 1 : 1, std::memory_order_release);
        area.released.store(static_cast<std::uint32_t>(generation_), std::memory_order_release);
        ::syscall(SYS_futex, &area.released, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
        // Gives the held threads time to leave the handler, because the next dump reuses the same
        // slots.
        const std::uint64_t deadline = NowMs() + kCaptureWaitMs;
        while (area.inside.load(std::memory_order_acquire) > 0 && NowMs() < deadline) {
            timespec pause{0, 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }

private:
    // Released after the destructor body has run Close, so the next reader starts only after this
    // one has let its threads go.
    std::lock_guard<std::mutex> guard_;
    int generation_ = 0;
    bool active_ = false;
};

// ---- another process: traced while it is read ----

class TracedReader : public ProcessReader {
public:
    explicit TracedReader(DWORD pid) : ProcessReader(pid) {}
    ~TracedReader() override { Close(); }

    // Stops the threads before reading the map and registers, so they belong to the same state. On
    // an error, threads already attached stay so until Close. Linux ties ptrace to the attaching
    // thread, so Open and Close must run on the same one.
    DWORD Open() override {
        // Signal 0 delivers nothing; it only tests whether the process exists and may be
        // signalled.
        if (::kill(static_cast<pid_t>(pid_), 0) != 0)
            return errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
        // Threads may start while the others are stopped: list until none is new.
        for (int round = 0; round < 4; ++round) {
            bool added = false;
            for (DWORD tid : ListThreads(pid_)) {
                if (attached_.count(tid) || failed_.count(tid)) continue;
                const DWORD e = Attach(tid);
                // Missing permission ends the whole attempt, while other failures, such as a
                // thread that just ended, only skip that thread.
                if (e == ERROR_ACCESS_DENIED) return e;
                if (e == 0) added = true;
            }
            if (!added) break;
        }
        if (attached_.empty()) return ERROR_ACCESS_DENIED;
        memFd_ = ::open(("/proc/" + std::to_string(pid_) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        if (DWORD e = LoadMaps()) return e;
        for (DWORD tid : ordered_) {
            ThreadState t;
            t.id = tid;
            user_regs_struct regs{};
            user_fpregs_struct fpregs{};
            // A thread whose registers can't be read is still listed, with hasContext false.
            // Missing floating-point registers alone don't cost it the context.
            if (::ptrace(PTRACE_GETREGS, static_cast<pid_t>(tid), nullptr, &regs) == 0) {
                const bool fp = ::ptrace(PTRACE_GETFPREGS, static_cast<pid_t>(tid), nullptr, &fpregs) == 0;
                ContextFromPtrace(regs, fp ? &fpregs : nullptr, t.context);
                t.hasContext = true;
            }
            threads_.push_back(t);
        }
        return 0;
    }

    std::size_t Read(std::uint64_t address, void* buffer, std::size_t size) override {
        return ReadVm(static_cast<pid_t>(pid_), memFd_, address, buffer, size);
    }

    void Close() override {
        for (DWORD tid : ordered_) {
            auto it = pending_.find(tid);
            // Detaching with a signal number delivers that signal, so one intercepted during
            // Attach isn't lost to the process; 0 delivers none.
            const long sig = it == pending_.end() ? 0 : it->second;
            ::ptrace(PTRACE_DETACH, static_cast<pid_t>(tid), nullptr, reinterpret_cast<void*>(sig));
        }
        pending_.clear();
        ordered_.clear();
        attached_.clear();
        if (memFd_ >= 0) ::close(memFd_);
        memFd_ = -1;
    }

private:
    DWORD Attach(DWORD tid) {
        const pid_t t = static_cast<pid_t>(tid);
        // PTRACE_SEIZE attaches without stopping the thread, which is why PTRACE_INTERRUPT and a
        // wait follow.
        if (::ptrace(PTRACE_SEIZE, t, nullptr, nullptr) != 0) {
            failed_.insert(tid);
            return errno == EPERM || errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
        }
        // Recorded before the stop is requested, so Close detaches the thread even if a later step
        // fails.
        attached_.insert(tid);
        ordered_.push_back(tid);
        if (::ptrace(PTRACE_INTERRUPT, t, nullptr, nullptr) != 0) return ERROR_INVALID_HANDLE;
        int status = 0;
        for (;;) {
            // __WALL is needed to wait for threads made by clone, not just for ordinary child
            // processes.
            const pid_t r = ::waitpid(t, &status, __WALL);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return ERROR_INVALID_HANDLE;
            if (WIFSTOPPED(status)) {
                // A signal that arrived first stops the thread as well; it is
                // handed back when the thread is let go.
                if (status >> 16 != PTRACE_EVENT_STOP) pending_[tid] = WSTOPSIG(status);
                break;
            }
            return ERROR_INVALID_HANDLE;  // the thread ended
        }
        return 0;
    }

    int memFd_ = -1;
    std::set<DWORD> attached_, failed_;
    // The same ids as `attached_` in order of attachment; it sets the order of the thread list and
    // of detaching.
    std::vector<DWORD> ordered_;
    std::map<DWORD, int> pending_;
};

}  // namespace

std::vector<Mapping> ParseMaps(const std::string& text) {
    std::vector<Mapping> maps;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        const std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        // start-end perms offset dev inode [path]
        Mapping m;
        char perms[8] = {};
        unsigned long long start = 0, end = 0, offset = 0, inode = 0;
        int pathAt = -1;
        // Five fields must convert; %*s (the device) and %n don't count. For "00400000-00452000
        // r-xp 00001000 08:02 173521 /usr/bin/x" this gives start 0x400000, end 0x452000, offset
        // 0x1000 and read and execute set. %n follows the padding, so the path is cut from there
        // whole, spaces included.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %llu %n", &start, &end, perms, &offset, &inode, &pathAt) <
            5)
            continue;
        if (end <= start || std::strlen(perms) < 4) continue;
        m.start = start;
        m.end = end;
        m.read = perms[0] == 'r';
        m.write = perms[1] == 'w';
        m.execute = perms[2] == 'x';
        m.shared = perms[3] == 's';
        m.offset = offset;
        if (pathAt >= 0 && static_cast<std::size_t>(pathAt) < line.size())
            m.path = line.substr(static_cast<std::size_t>(pathAt));
        maps.push_back(std::move(m));
    }
    return maps;
}

// Sorted by id, as readdir promises no order. Empty when the directory can't be opened, for
// instance because the process is gone.
std::vector<DWORD> ListThreads(DWORD pid) {
    std::vector<DWORD> tids;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!dir) return tids;
    while (dirent* e = ::readdir(dir)) {
        // Passes over "." and "..".
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        tids.push_back(static_cast<DWORD>(std::strtoul(e->d_name, nullptr, 10)));
    }
    ::closedir(dir);
    std::sort(tids.begin(), tids.end());
    return tids;
}

DWORD ProcessReader::LoadMaps() {
    // Needed because ReadWholeFile appends; a second load would otherwise hold both texts.
    mapsText_.clear();
    if (!ReadWholeFile("/proc/" + std::to_string(pid_) + "/maps", mapsText_)) return ERROR_ACCESS_DENIED;
    maps_ = ParseMaps(mapsText_);
    return 0;
}

std::unique_ptr<ProcessReader> CreateProcessReader(DWORD pid) {
    // A process can't ptrace its own threads, hence the separate reader. Its constructor may block
    // while another dump of this process is under way.
    if (static_cast<pid_t>(pid) == ::getpid()) return std::make_unique<SelfReader>(pid);
    return std::make_unique<TracedReader>(pid);
}

}  // namespace pal::debug::detail
