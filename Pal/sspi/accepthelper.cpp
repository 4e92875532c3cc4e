/*
 * Accepts NTLM and Negotiate handshakes in a child process, which is the program's own executable
 * started again and reached over a socket pair. In the child, a constructor recognises the helper
 * argument and serves request frames, keeping half-finished contexts by handshake number. In the
 * caller, BeginHelperHandshake takes a helper from the pool, HelperStep exchanges one request and
 * reply before a deadline, and EndHelperHandshake lets go of the helper. A handshake must stay
 * with the helper it began on, because its context lives there. A helper is ended when its last
 * reference goes.
 */
#include "Pal/sspi/accepthelper.h"

#include <fcntl.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace pal::sspi {

// ---- the helper process ----
namespace {

// The first argument that makes the program an accept helper; its socket is descriptor 3.
constexpr char kHelperArgument[] = "--korvo-sspi-accept-helper";
constexpr int kHelperSocket = 3;

gss_OID_desc kHelperNtlmOid = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
gss_OID_desc kHelperSpnegoOid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

// Reads exactly `size` bytes, since a stream socket may deliver a frame in pieces. An end of
// stream before that is a failure; size 0 succeeds without a read.
bool ReadAll(int fd, void* data, std::size_t size) {
    auto* at = static_cast<unsigned char*>(data);
    while (size) {
        const ssize_t n = ::read(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
        // process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The library reads the accounts it verifies from the file NTLM_USER_FILE
// names; the helper shows it, for each step, the one line the caller chose.
void ShowUserFile(int fd, const std::string& content) {
    if (fd < 0) return;
    // Emptied first, since a shorter line written over a longer one would leave the old tail
    // behind. Empty content just clears the file.
    if (::ftruncate(fd, 0) != 0) return;
    if (!content.empty()) static_cast<void>(::pwrite(fd, content.data(), content.size(), 0));
}

// The client name that the library reports for a completed context.
std::string SourceName(gss_ctx_id_t context) {
    OM_uint32 minor = 0;
    gss_name_t source = GSS_C_NO_NAME;
    if (GSS_ERROR(gss_inquire_context(&minor, context, &source, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)))
        return {};
    gss_buffer_desc text{0, nullptr};
    const bool shown = !GSS_ERROR(gss_display_name(&minor, source, &text, nullptr));
    gss_release_name(&minor, &source);
    if (!shown) return {};
    // The mechanism counts the name's terminating zero in.
    std::string_view name(static_cast<const char*>(text.value), text.length);
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    // The view points into the library's buffer, so the name is copied before that buffer is
    // released.
    std::string out(name);
    gss_release_buffer(&minor, &text);
    return out;
}

// Handles one frame at a time: a step gets exactly one reply, an End gets none. The user file and
// the environment variable are set up before the first GSS call.
[[noreturn]] void ServeAcceptSteps(int fd) {
    const int users = ::memfd_create("ntlm-users", MFD_CLOEXEC);
    ::setenv("NTLM_USER_FILE", users < 0 ? "/nonexistent" : ("/proc/self/fd/" + std::to_string(users)).c_str(), 1);
    OM_uint32 minor = 0;
    gss_cred_id_t negotiate = GSS_C_NO_CREDENTIAL, ntlm = GSS_C_NO_CREDENTIAL;
    gss_OID_set_desc spnegoSet = {1, &kHelperSpnegoOid}, ntlmSet = {1, &kHelperNtlmOid};
    if (!GSS_ERROR(gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &spnegoSet, GSS_C_ACCEPT, &negotiate,
                                    nullptr, nullptr)))
        gss_set_neg_mechs(&minor, negotiate, &ntlmSet);  // Negotiate offers NTLM, the one mechanism this host has
    static_cast<void>(
        gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &ntlmSet, GSS_C_ACCEPT, &ntlm, nullptr, nullptr));
    // Contexts that wait for their client's next token, by handshake number.
    std::map<std::uint64_t, gss_ctx_id_t> open;
    for (;;) {
        unsigned char head[4];
        if (!ReadAll(fd, head, sizeof head)) ::_exit(0);  // the caller is gone
        const auto length = wire::FrameLength(head);
        // After a bad length or body the frame boundaries can't be trusted any more, so the helper
        // gives up instead of looking for the next frame.
        if (!length) ::_exit(2);
        std::string body(*length, '\0');
        if (!ReadAll(fd, body.data(), body.size())) ::_exit(0);
        const auto request = wire::DecodeRequest(body);
        if (!request) ::_exit(2);
        auto it = open.find(request->handshake);
        gss_ctx_id_t ctx = it == open.end() ? GSS_C_NO_CONTEXT : it->second;
        // The context leaves the map before the step and returns only if another token is needed.
        // A finished or failed handshake therefore leaves no entry behind.
        if (it != open.end()) open.erase(it);
        if (request->kind == wire::Kind::End) {
            if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
            continue;
        }
        wire::Reply reply;
        reply.handshake = request->handshake;
        const gss_cred_id_t cred = request->bareNtlm ? ntlm : negotiate;
        gss_buffer_desc in{request->token.size(), const_cast<char*>(request->token.data())}, out{0, nullptr};
        OM_uint32 flags = 0;
        ShowUserFile(users, request->userFile);
        OM_uint32 major = gss_accept_sec_context(&minor, &ctx, cred, &in, GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr,
                                                 &out, &flags, nullptr, nullptr);
        // Cleared right after the call, so that a step of another handshake does not find this
        // one's account line.
        ShowUserFile(users, {});
        // Copied whatever the result, because a failing step may also produce a token for the
        // client.
        if (out.length) reply.token.assign(static_cast<const char*>(out.value), out.length);
        gss_release_buffer(&minor, &out);
        if (major == GSS_S_COMPLETE) {
            // The name is asked for before the export, because a successful export takes the
            // context away and sets ctx to GSS_C_NO_CONTEXT.
            reply.clientName = SourceName(ctx);
            gss_buffer_desc exported{0, nullptr};
            if (GSS_ERROR(gss_export_sec_context(&minor, &ctx, &exported))) {
                // A context that can't be handed over is of no use to the caller, so the step
                // counts as failed; ctx is then deleted below if it is still there.
                major = GSS_S_FAILURE;
            } else {
                reply.exported.assign(static_cast<const char*>(exported.value), exported.length);
                gss_release_buffer(&minor, &exported);
            }
        } else if (major == GSS_S_CONTINUE_NEEDED) {
            open[request->handshake] = ctx;
            // The map owns the context now; clearing ctx keeps the deletion below from destroying
            // it.
            ctx = GSS_C_NO_CONTEXT;
        }
        if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
        reply.major = major;
        reply.flags = flags;
        if (!WriteAll(fd, wire::EncodeReply(reply))) ::_exit(0);
    }
}

// The program started as a helper serves steps before anything of its own runs,
// and ends without the program's exit handlers.
__attribute__((constructor)) void HelperEntry(int argc, char** argv, char**) {
    // glibc passes the program's arguments to constructors, so the check works before main.
    // ServeAcceptSteps does not return, so main is not reached in a helper.
    if (argc == 2 && std::strcmp(argv[1], kHelperArgument) == 0) ServeAcceptSteps(kHelperSocket);
}

// ---- the caller's side ----

std::mutex& SettingsLock() {
    // Allocated and not freed, so it stays usable while static objects are destroyed at exit.
    // Settings and Helpers do the same.
    static auto* lock = new std::mutex;
    return *lock;
}

AcceptHelperSettings& Settings() {
    static auto* settings = new AcceptHelperSettings;
    return *settings;
}

// Counts AcceptHelper objects from constructor to destructor, so a broken helper still counts
// until its last handshake lets go of it.
std::atomic<std::size_t> running{0};

}  // namespace

// One child process and the caller's end of its socket, shared by the pool and the handshakes
// given to it. lock_ lets one exchange at a time use the socket; broken_ is atomic because Broken
// reads it without that lock.
class AcceptHelper {
public:
    AcceptHelper(int fd, pid_t pid) : fd_(fd), pid_(pid) {
        ++running;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);  // every wait on it has a deadline
    }
    ~AcceptHelper() {
        ::close(fd_);
        ::kill(pid_, SIGKILL);
        // Collects the killed child so that no zombie remains. Until this wait its pid can't be
        // given to another process, which is why Break may kill by pid.
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        --running;
    }
    AcceptHelper(const AcceptHelper&) = delete;
    AcceptHelper& operator=(const AcceptHelper&) = delete;

    // Returns null when the socket pair, the descriptor move or the spawn fails, with the
    // descriptors opened so far closed again.
    static std::shared_ptr<AcceptHelper> Start() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
        int child = pair[1];
        if (child == kHelperSocket) {
            // dup2 onto itself would keep close-on-exec.
            child = ::fcntl(pair[1], F_DUPFD_CLOEXEC, kHelperSocket + 1);
            ::close(pair[1]);
            if (child < 0) {
                ::close(pair[0]);
                return nullptr;
            }
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate has no close-on-exec flag and so survives into the new program. It must be
        // made before the closing from 4 upwards, which would otherwise take a socket numbered 4
        // or higher. If pair[0] is 3, only the child's copy of it is replaced.
        posix_spawn_file_actions_adddup2(&actions, child, kHelperSocket);
        posix_spawn_file_actions_addclosefrom_np(&actions, kHelperSocket + 1);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigfillset(&defaults);
        // Blocked and ignored signals would pass on to the new program, so the child gets an empty
        // mask and default actions.
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        char program[] = "/proc/self/exe";
        // argv needs writable characters, hence the copy; sizeof includes the terminating zero.
        char argument[sizeof kHelperArgument];
        std::memcpy(argument, kHelperArgument, sizeof kHelperArgument);
        char* argv[] = {program, argument, nullptr};
        pid_t pid = 0;
        const int e = ::posix_spawn(&pid, program, &actions, &attributes, argv, environ);
        // Released whether or not the spawn worked, and so is this process's copy of the child's
        // end. While that copy stayed open, a helper's death would not show as an end of stream on
        // pair[0].
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(child);
        if (e != 0) {
            ::close(pair[0]);
            return nullptr;
        }
        return std::make_shared<AcceptHelper>(pair[0], pid);
    }

    pid_t Pid() const { return pid_; }
    bool Broken() const { return broken_.load(); }
    // Numbers start at 1 and are unique within one helper only.
    std::uint64_t NextHandshake() { return ++handshakes_; }

    // The deadline covers sending and receiving together, but starts once lock_ is held, so
    // waiting behind another step does not use it up. Any failure breaks the helper: a half-sent
    // frame or a late reply would put later exchanges out of step. Other handshakes on the same
    // helper then fail as well.
    bool Step(const wire::Request& request, wire::Reply& reply, std::chrono::milliseconds deadline) {
        std::lock_guard<std::mutex> g(lock_);
        const auto until = std::chrono::steady_clock::now() + deadline;
        if (broken_ || !WriteWithin(wire::EncodeRequest(request), until) || !ReadReply(until, reply) ||
            reply.handshake != request.handshake) {
            Break();
            return false;
        }
        return true;
    }

    // Tells the helper to drop a half-finished context and waits for no reply.
    void End(std::uint64_t handshake) {
        std::lock_guard<std::mutex> g(lock_);
        wire::Request end;
        end.kind = wire::Kind::End;
        end.handshake = handshake;
        // No step is under way, so the helper is reading: one that does not take the frame at once is stuck.
        if (!broken_ && !WriteWithin(wire::EncodeRequest(end), std::chrono::steady_clock::now())) Break();
    }

private:
    // Ends a helper that failed a step, so that steps waiting for it fail at once.
    void Break() {
        // Called with lock_ held; the next step to get the lock sees the flag and fails without
        // touching the socket. The child is collected later, by the destructor.
        broken_ = true;
        ::kill(pid_, SIGKILL);
    }

    // Waits for the socket to be ready for `events` until the time; false when it is not.
    bool WaitFor(short events, std::chrono::steady_clock::time_point until) {
        for (;;) {
            // Worked out anew after each interruption, so signals do not extend the wait. The cast
            // drops fractions, so 1 is added: 2.7 ms left waits 3. The clamp keeps a passed
            // deadline from turning negative, which poll takes as waiting forever.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                                    std::chrono::steady_clock::now());
            pollfd p{fd_, events, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1 << 30)));
            if (ready < 0 && errno == EINTR) continue;
            // An error or hang-up also counts as ready; the caller's next send or recv reports it.
            return ready > 0;
        }
    }

    // Tries to send before it waits, so a frame that fits in the socket's buffer goes out even if
    // the time is already up. End relies on this.
    bool WriteWithin(const std::string& bytes, std::chrono::steady_clock::time_point until) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
            if (!WaitFor(POLLOUT, until)) return false;
        }
        return true;
    }

    bool ReadWithin(void* data, std::size_t size, std::chrono::steady_clock::time_point until) {
        auto* at = static_cast<unsigned char*>(data);
        while (size) {
            const ssize_t n = ::recv(fd_, at, size, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!WaitFor(POLLIN, until)) return false;
                continue;
            }
            // 0 means that the helper closed its end, so the rest of the frame won't come.
            if (n <= 0) return false;
            at += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // A frame is a head of four bytes, which gives the body's length, and the body. `reply` is
    // replaced only after the whole body has been decoded.
    bool ReadReply(std::chrono::steady_clock::time_point until, wire::Reply& reply) {
        unsigned char head[4];
        if (!ReadWithin(head, sizeof head, until)) return false;
        const auto length = wire::FrameLength(head);
        if (!length) return false;
        std::string body(*length, '\0');
        if (!ReadWithin(body.data(), body.size(), until)) return false;
        auto decoded = wire::DecodeReply(body);
        if (!decoded) return false;
        reply = std::move(*decoded);
        return true;
    }

    std::mutex lock_;
    const int fd_;
    const pid_t pid_;
    std::atomic<bool> broken_{false};
    std::atomic<std::uint64_t> handshakes_{0};
};

namespace {

// Holds only the helper that gets new handshakes. A replaced one lives on through the handshakes
// that still refer to it.
struct Pool {
    std::mutex lock;
    std::shared_ptr<AcceptHelper> current;
    unsigned given = 0;  // handshakes given to the current helper
};

Pool& Helpers() {
    static auto* pool = new Pool;
    return *pool;
}

}  // namespace

void SetAcceptHelperSettings(const AcceptHelperSettings& settings) {
    std::lock_guard<std::mutex> g(SettingsLock());
    Settings() = settings;
}

AcceptHelperSettings GetAcceptHelperSettings() {
    std::lock_guard<std::mutex> g(SettingsLock());
    return Settings();
}

// 0 when the pool holds no helper.
int CurrentAcceptHelperPid() {
    auto& pool = Helpers();
    std::lock_guard<std::mutex> g(pool.lock);
    return pool.current ? pool.current->Pid() : 0;
}

std::size_t RunningAcceptHelpers() { return running.load(); }

bool BeginHelperHandshake(HelperHandshake& handshake) {
    // A setting of 0 acts as 1, so a new helper can take at least the handshake it was started
    // for.
    const unsigned perHelper = std::max(1u, GetAcceptHelperSettings().handshakesPerHelper);
    std::shared_ptr<AcceptHelper> retired;  // ended, when it holds nothing more, outside the pool's lock
    auto& pool = Helpers();
    // Locals are destroyed in reverse order: this guard goes before `retired`, so the destructor's
    // wait for the child holds up no other caller.
    std::lock_guard<std::mutex> g(pool.lock);
    // With a limit of 2, the third handshake starts a new helper while the first two keep theirs.
    // If the start fails, the pool stays empty and the next call tries again.
    if (!pool.current || pool.current->Broken() || pool.given >= perHelper) {
        retired = std::move(pool.current);
        pool.current = AcceptHelper::Start();
        pool.given = 0;
        if (!pool.current) return false;
    }
    ++pool.given;
    handshake.helper = pool.current;
    handshake.id = pool.current->NextHandshake();
    return true;
}

// Kind and number are set here on a copy, so whatever the caller put in those two fields does not
// matter. False without a helper, as before a successful begin or after the end.
bool HelperStep(HelperHandshake& handshake, const wire::Request& request, wire::Reply& reply) {
    if (!handshake.helper) return false;
    wire::Request step = request;
    step.kind = wire::Kind::Step;
    step.handshake = handshake.id;
    return handshake.helper->Step(step, reply, GetAcceptHelperSettings().stepDeadline);
}

// `open` decides whether the helper is told to drop the context. Dropping the reference may end
// the helper, if the pool has moved on and no other handshake uses it. A second call finds no
// helper and does nothing.
void EndHelperHandshake(HelperHandshake& handshake, bool open) {
    if (!handshake.helper) return;
    if (open) handshake.helper->End(handshake.id);
    handshake.helper.reset();
}

}  // namespace pal::sspi
