// Starting services and their run states.
#include "Pal/services/launch.h"

#include <sys/stat.h>

#include <algorithm>

#include "Pal/base/winerror.h"
#include "Pal/files/hostpaths.h"
#include "Pal/files/processenv.h"
#include "Pal/services/service_control.h"
#include "Pal/services/winsvc.h"

namespace pal::services::detail {

namespace {

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

std::u16string Expand(const std::u16string& text) {
    const DWORD n = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (n == 0) return text;
    std::u16string out(n, u'\0');
    const DWORD m = ExpandEnvironmentStringsW(text.c_str(), out.data(), n);
    if (m == 0 || m > n) return text;
    out.resize(m - 1);
    return out;
}

// The Windows path of the file a service runs.
std::u16string ImageFile(const Config& c) {
    std::u16string path = Expand(c.imagePath);
    if (!IsDriver(c.type)) {
        // A command line: the quoted program, or the text up to ".exe", or up to the first blank.
        if (!path.empty() && path[0] == u'"') {
            const auto close = path.find(u'"', 1);
            return path.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1);
        }
        const std::u16string folded = Fold(path);
        const auto exe = folded.find(u".EXE");
        if (exe != std::u16string::npos) return path.substr(0, exe + 4);
        return path.substr(0, path.find(u' '));
    }
    const std::u16string systemRoot = Expand(u"%SystemRoot%");
    if (StartsWithNoCase(path, u"\\SystemRoot\\")) return systemRoot + path.substr(11);
    if (StartsWithNoCase(path, u"\\??\\")) return path.substr(4);
    const bool rooted = path.size() >= 2 && (path[1] == u':' || (path[0] == u'\\' && path[1] == u'\\'));
    return rooted ? path : systemRoot + u"\\" + path;
}

bool ImageExists(const Config& c) {
    const std::u16string file = ImageFile(c);
    if (file.empty()) return false;
    std::string linux;
    if (pal::files::MapToHostPath(file, linux) != ERROR_SUCCESS) return false;
    struct stat st {};
    return ::stat(linux.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

RunRow Row(StateTx& tx, const std::u16string& fold, const Config& c) {
    if (auto r = tx.Get(fold)) return *r;
    RunRow r;
    r.type = c.type;
    r.state = c.start <= SERVICE_AUTO_START ? SERVICE_RUNNING : SERVICE_STOPPED;
    r.started = r.state == SERVICE_RUNNING;
    tx.Put(fold, r);
    return r;
}

int StartPending(const RunRow& r) { return r.startPending.value_or(IsDriver(r.type) ? 0 : 1); }
int StopPending(const RunRow& r) { return r.stopPending.value_or(IsDriver(r.type) ? 0 : 1); }

void RemoveService(const std::u16string& name, RunRow& r) {
    DeleteConfig(name);
    r.gone = true;
}

bool Settle(const std::u16string& name, RunRow& r) {
    if ((r.state != SERVICE_START_PENDING && r.state != SERVICE_STOP_PENDING) || r.remaining != 0) return false;
    r.state = r.state == SERVICE_START_PENDING ? SERVICE_RUNNING : SERVICE_STOPPED;
    r.checkpoint = 0;
    if (r.state == SERVICE_STOPPED && r.marked && !r.gone) RemoveService(name, r);
    return true;
}

void Enter(const std::u16string& name, RunRow& r, DWORD pendingState, int queries) {
    r.state = pendingState;
    r.remaining = queries;
    r.checkpoint = 0;
    Settle(name, r);
}

DWORD StartByName(const std::u16string& name, std::set<std::u16string>& starting,
                  std::optional<std::int64_t> handleGen) {
    const std::u16string fold = Fold(name);
    if (starting.count(fold)) return ERROR_CIRCULAR_DEPENDENCY;
    auto config = ReadConfig(name);
    DWORD error = 0;
    auto db = StateDb::Current(error);
    if (!db) return error;
    if (!config) {
        if (!handleGen) return ERROR_SERVICE_DEPENDENCY_DELETED;
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    }
    // What stands in the way before anything is started.
    DWORD state = 0;
    DWORD rc = db->Run([&](StateTx& tx) -> DWORD {
        RunRow r = Row(tx, fold, *config);
        if (handleGen && !Current(*handleGen, r)) return ERROR_SERVICE_MARKED_FOR_DELETE;
        if (Settle(name, r)) tx.Put(fold, r);
        if (r.marked) return ERROR_SERVICE_MARKED_FOR_DELETE;
        state = r.state;
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
    if (state != SERVICE_STOPPED) return handleGen ? ERROR_SERVICE_ALREADY_RUNNING : ERROR_SUCCESS;
    if (config->start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
    starting.insert(fold);
    for (const auto& dep : config->dependOnService) {
        const DWORD depRc = StartByName(dep, starting, std::nullopt);
        if (depRc == ERROR_CIRCULAR_DEPENDENCY || depRc == ERROR_SERVICE_DEPENDENCY_DELETED) return depRc;
        if (depRc != ERROR_SUCCESS) return ERROR_SERVICE_DEPENDENCY_FAIL;
    }
    starting.erase(fold);
    if (!ImageExists(*config)) return ERROR_FILE_NOT_FOUND;
    return db->Run([&](StateTx& tx) -> DWORD {
        RunRow r = Row(tx, fold, *config);
        if (handleGen && !Current(*handleGen, r)) return ERROR_SERVICE_MARKED_FOR_DELETE;
        Settle(name, r);
        if (r.state != SERVICE_STOPPED) return handleGen ? ERROR_SERVICE_ALREADY_RUNNING : ERROR_SUCCESS;
        if (auto failure = tx.TakeStartFailure(fold)) return *failure;
        r.type = config->type;
        r.started = true;
        Enter(name, r, SERVICE_START_PENDING, StartPending(r));
        tx.Put(fold, r);
        return ERROR_SUCCESS;
    });
}

bool HasActiveDependents(const std::u16string& name) {
    for (const auto& other : ServiceNames()) {
        if (EqualNoCase(other, name)) continue;
        auto c = ReadConfig(other);
        if (!c) continue;
        const bool depends = std::any_of(c->dependOnService.begin(), c->dependOnService.end(),
                                         [&](const std::u16string& d) { return EqualNoCase(d, name); });
        if (!depends) continue;
        auto state = pal::services::PeekRunState(other);
        if (state && *state != SERVICE_STOPPED) return true;
    }
    return false;
}
}  // namespace pal::services::detail

// ---- the host's side ----

namespace pal::services {

using namespace detail;

bool SetPendingQueries(const std::u16string& name, int startQueries, int stopQueries) {
    auto config = ReadConfig(name);
    DWORD error = 0;
    auto db = StateDb::Current(error);
    if (!config || !db) return false;
    return db->Run([&](StateTx& tx) -> DWORD {
        RunRow r = Row(tx, Fold(name), *config);
        r.startPending = startQueries;
        r.stopPending = stopQueries;
        tx.Put(Fold(name), r);
        return ERROR_SUCCESS;
    }) == ERROR_SUCCESS;
}

bool SetRunState(const std::u16string& name, DWORD state, int pendingQueries) {
    auto config = ReadConfig(name);
    DWORD error = 0;
    auto db = StateDb::Current(error);
    if (!config || !db || state < SERVICE_STOPPED || state > SERVICE_PAUSED) return false;
    return db->Run([&](StateTx& tx) -> DWORD {
        RunRow r = Row(tx, Fold(name), *config);
        r.state = state;
        r.remaining = pendingQueries;
        r.checkpoint = 0;
        if (state != SERVICE_STOPPED) r.started = true;
        tx.Put(Fold(name), r);
        return ERROR_SUCCESS;
    }) == ERROR_SUCCESS;
}

bool SetStartFailure(const std::u16string& name, DWORD code, int times) {
    auto config = ReadConfig(name);
    DWORD error = 0;
    auto db = StateDb::Current(error);
    if (!config || !db) return false;
    return db->Run([&](StateTx& tx) -> DWORD {
        tx.PutStartFailure(Fold(name), code, times);
        return ERROR_SUCCESS;
    }) == ERROR_SUCCESS;
}

std::optional<DWORD> PeekRunState(const std::u16string& name) {
    auto config = ReadConfig(name);
    DWORD error = 0;
    auto db = StateDb::Current(error);
    if (!config || !db) return std::nullopt;
    DWORD state = 0;
    db->Run([&](StateTx& tx) -> DWORD {
        std::optional<RunRow> r = tx.Get(Fold(name));
        if (!r) {
            state = config->start <= SERVICE_AUTO_START ? SERVICE_RUNNING : SERVICE_STOPPED;
            return ERROR_SUCCESS;
        }
        state = r->state;
        if ((state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) && r->remaining == 0)
            state = state == SERVICE_START_PENDING ? SERVICE_RUNNING : SERVICE_STOPPED;
        return ERROR_SUCCESS;
    });
    return state;
}

}  // namespace pal::services
