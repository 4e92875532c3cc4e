/*
 * Answers WMI-like calls from an in-memory CIM repository filled from CIM-XML fixtures:
 * namespaces, queries, objects, methods, writes and event subscriptions. A typical call takes mu_,
 * lets due polls and jobs move on in TickJobs, asks MatchFault for a scripted result or delay, and
 * only then looks up the namespace and does its work. Cursors and subscriptions carry their own
 * progress, but it is read and changed under mu_ too. Waiting calls share cv_, so whatever changes
 * a state they wait for has to notify it. Fixtures must be loaded before calls can find their
 * data.
 */
#include "HostSim/host/host.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <variant>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/text.h"
#include "HostSim/wql/execute.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/textcodec/textcodec.h"

namespace hostsim {

namespace {

// 64 shifted by 20 bits is 67,108,864 bytes, or 64 MiB; a larger fixture file is refused before it
// is read into memory.
constexpr std::uintmax_t kMaxFixtureBytes = 64u << 20;
constexpr std::size_t kMaxMethodCalls = 100000;

// The cast prints a failure, which is a negative HRESULT, as its eight hex digits. With "0x" and
// the final zero that takes 11 of the 16 bytes.
std::string Hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

// Both names go through NamespaceOfPath first, so different spellings that it reduces to the same
// namespace compare equal, in any case of letters.
bool SameNamespace(std::u16string_view a, std::u16string_view b) {
    return cim::EqualsNoCase(cim::NamespaceOfPath(a), cim::NamespaceOfPath(b));
}

}  // namespace

// Without a clock in the options the host runs on its own realClock_. jobs_ gets the same clock,
// so a test that passes its own decides when job stages end.
Host::Host(HostOptions options)
    : clock_(options.clock ? options.clock : &realClock_),
      options_(std::move(options)),
      repo_(options_.serverName),
      jobs_(*clock_) {
    // These calls fill providers_, where ExecMethod looks for its handler. A method that a
    // fixture's class declares but nobody registers answers kMethodNotImplemented.
    RegisterGenericMethods(providers_, images_);
    RegisterResourceMethods(providers_, images_);
    RegisterStorageMethods(providers_);
    RegisterLifecycleMethods(providers_);
    RegisterCollectionMethods(providers_, diskChanges_);
    RegisterSnapshotMethods(providers_, diskChanges_, images_);
    RegisterDiskChangeMethods(providers_, diskChanges_);
    RegisterKvpMethods(providers_);
    RegisterSwitchMethods(providers_);
    RegisterFeatureMethods(providers_);
    RegisterImageMethods(providers_, images_);
    RegisterPlannedSystemMethods(providers_, options_.root);
    RegisterLegacySystemMethods(providers_, images_);
    RegisterClusterMethods(providers_, cluster_);
}

// A missing parameter and a null one both give an empty text, so a caller that has to tell them
// apart must use In. Arrays aren't spelled out but give "<array>".
std::u16string MethodCall::InText(std::u16string_view name) const {
    const cim::Value* v = In(name);
    if (!v || v->IsNull()) return {};
    if (v->IsArray()) return u"<array>";
    return cim::IsTextType(v->Type()) ? v->AsText() : cim::ScalarText(v->Get(), v->Type());
}

// The pointer leads into this MethodCall and is good only as long as it lives unchanged. Names are
// compared without regard to case, as WMI does.
const cim::Value* MethodCall::In(std::u16string_view name) const {
    for (const auto& [given, value] : in)
        if (cim::EqualsNoCase(given, name)) return &value;
    return nullptr;
}

// Shutdown may have run before; setting the flag and waking the waiters once more does no harm.
Host::~Host() { Shutdown(); }

// Applies the declarations in the order of the text and stops at the first failure. What came
// before it stays in the repository, so a failed load leaves the host partly filled.
bool Host::LoadCimXml(std::string_view utf8, std::u16string_view defaultNamespace, std::string& error) {
    std::vector<cim::Declaration> decls;
    if (!cim::ReadDeclarations(utf8, decls, error)) return false;
    // Parsing is done before the lock is taken, so a large fixture doesn't hold up other calls
    // while it is read.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& d : decls) {
        // A declaration's own namespace goes before the default. With neither the load fails, as
        // there is no place to put the item.
        std::u16string nsName = d.nameSpace.empty() ? std::u16string(defaultNamespace) : d.nameSpace;
        if (nsName.empty()) {
            error = "a declaration names no namespace";
            return false;
        }
        // A declaration that names another host renames the server, so the last one named in a
        // load stands.
        if (!d.host.empty() && d.host != repo_.Server()) repo_.SetServer(d.host);
        cim::Namespace& ns = repo_.Ensure(nsName);
        // A declaration without a class or an instance still has its namespace made by Ensure
        // above, which lets a fixture declare an empty one.
        if (std::holds_alternative<std::monostate>(d.item)) continue;
        if (auto* c = std::get_if<cim::ClassDecl>(&d.item)) {
            HRESULT hr = ns.AddClass(*c);
            if (Failed(hr)) {
                error = "class " + pal::textcodec::Utf16ToUtf8(c->name, pal::textcodec::BadInput::Replace).text + ": " +
                        Hex(hr);
                return false;
            }
            continue;
        }
        const auto& text = std::get<cim::InstanceText>(d.item);
        cim::MutableObjectPtr obj;
        // The class is looked up in the same namespace as it stands at this moment, so a class
        // must be declared before its first instance.
        HRESULT hr = cim::BuildInstance(
            text, [&ns](std::u16string_view n) { return ns.FindClass(n); }, obj);
        // CreateOrUpdate lets a later fixture give an instance again under the same key; the later
        // one takes its place.
        if (Succeeded(hr)) hr = ns.PutInstance(*obj, cim::PutMode::CreateOrUpdate);
        if (Failed(hr)) {
            error = "instance of " +
                    pal::textcodec::Utf16ToUtf8(text.className, pal::textcodec::BadInput::Replace).text + ": " +
                    Hex(hr);
            return false;
        }
    }
    return true;
}

bool Host::LoadFixtureFile(const std::string& path, std::string& error) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxFixtureBytes) {
        error = path + ": cannot be read";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Catches a file that could not be opened although its size could be read.
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    // The default namespace is empty, so a fixture file has to name the namespace of each of its
    // declarations.
    if (!LoadCimXml(text.str(), u"", error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool Host::LoadFixtureDir(const std::string& dir, std::string& error) {
    std::vector<std::string> files;
    std::error_code ec;
    // When the directory can't be opened the iterator is already at its end. The loop then does
    // nothing and the check of ec below reports the error.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file() && e.path().extension() == ".xml") files.push_back(e.path().string());
    if (ec) {
        error = dir + ": " + ec.message();
        return false;
    }
    // A directory lists its files in no fixed order. Sorting by path makes the load repeatable,
    // and files with classes must sort before those with the instances that need them.
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
        if (!LoadFixtureFile(f, error)) return false;
    return true;
}

// To be called with mu_ held. Null means that there is no such namespace, and the callers turn
// that into kInvalidNamespace or skip their work.
cim::Namespace* Host::FindNamespace(std::u16string_view ns) {
    // The cluster's namespace is there once the host has a cluster.
    if (ClusterView::Serves(ns)) clusterView_.Sync(repo_, cluster_);
    return repo_.Find(ns);
}

void Host::HoldClusterGroupState(std::u16string group, std::int32_t state, std::uint32_t reads) {
    std::lock_guard<std::mutex> lock(mu_);
    clusterView_.HoldGroupState(std::move(group), state, reads);
}

void Host::HideClusterResource(std::u16string name, std::uint32_t queries) {
    std::lock_guard<std::mutex> lock(mu_);
    clusterView_.HideResource(std::move(name), queries);
}

// A rule for a class also covers its subclasses: one for CIM_ComputerSystem fits a call on
// Msvm_ComputerSystem. For a class or namespace the repository doesn't know, only the same name
// fits.
bool Host::ClassMatches(std::u16string_view ns, std::u16string_view cls, std::u16string_view ruleClass) const {
    if (cim::EqualsNoCase(cls, ruleClass)) return true;
    const cim::Namespace* n = repo_.Find(ns);
    return n && n->FindClass(cls) && n->IsA(cls, ruleClass);
}

// An empty field of a rule fits everything, so a rule with just an operation applies to every
// class and text. This only compares; MatchFault does the counting.
bool Host::RuleMatches(const FaultRule& r, Operation op, std::u16string_view ns, std::u16string_view cls,
                       std::u16string_view method, std::u16string_view text) const {
    // A release of results is no call a test that scripts every call means.
    if (r.operation != op && (r.operation != Operation::Any || op == Operation::CloseCursor)) return false;
    if (!r.nameSpace.empty() && !SameNamespace(r.nameSpace, ns)) return false;
    if (!r.className.empty() && !ClassMatches(ns, cls, r.className)) return false;
    if (!r.method.empty() && !cim::EqualsNoCase(r.method, method)) return false;
    return r.textContains.empty() || cim::ContainsNoCase(text, r.textContains);
}

// Tells whether a rule could still touch the reads or the close of a cursor on this class. Rules
// that are used up don't count, while one that still has calls to skip does. No counter moves
// here.
bool Host::ReadsScripted(std::u16string_view ns, std::u16string_view cls) const {
    for (const Fault& f : faults_) {
        if (f.rule.times != 0 && f.used >= f.rule.times) continue;
        if (RuleMatches(f.rule, Operation::Next, ns, cls, u"", u"") ||
            RuleMatches(f.rule, Operation::CloseCursor, ns, cls, u"", u""))
            return true;
    }
    return false;
}

// The first rule in the order of adding that fits and is due decides; the rules after it neither
// act nor count the call. Without one the decision is empty and the call goes its normal way.
Host::Decision Host::MatchFault(Operation op, std::u16string_view ns, std::u16string_view cls,
                                std::u16string_view method, std::u16string_view text) {
    for (auto& f : faults_) {
        const FaultRule& r = f.rule;
        if (!RuleMatches(r, op, ns, cls, method, text)) continue;
        // With skip 2 and times 1 the first two matching calls pass, the third is hit, and the
        // fourth passes because the rule is used up. A times of 0 sets no limit.
        if (++f.seen <= r.skip) continue;
        if (r.times != 0 && f.used >= r.times) continue;
        ++f.used;
        return {r.result, r.delayMs, r.returnValue};
    }
    return {};
}

// The wait gives up mu_, so other calls run during a scripted delay and may change the repository.
// That is why callers look up namespaces and instances after it. False means shut down, even with
// no delay at all.
bool Host::Delay(std::unique_lock<std::mutex>& lock, std::uint32_t ms) {
    if (ms != 0) cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return shutdown_; });
    return !shutdown_;
}

HRESULT Host::OpenNamespace(std::u16string_view ns) {
    std::unique_lock<std::mutex> lock(mu_);
    if (shutdown_) return wbem::kShuttingDown;
    // Counted before the fault rules are asked, so an attempt that a rule refuses, or that names
    // an unknown namespace, shows in ConnectCount too.
    auto counted = std::find_if(connects_.begin(), connects_.end(),
                                [&](const auto& entry) { return SameNamespace(entry.first, ns); });
    if (counted == connects_.end())
        connects_.emplace_back(std::u16string(ns), 1);
    else
        ++counted->second;
    Decision d = MatchFault(Operation::Connect, ns, u"", u"", ns);
    if (!Delay(lock, d.delayMs)) return wbem::kShuttingDown;
    // Any result but zero ends the call, so a rule can also script a status such as kFalse that is
    // no failure.
    if (d.result) return d.result;
    return FindNamespace(ns) ? wbem::kOk : wbem::kInvalidNamespace;
}

std::uint32_t Host::ConnectCount(std::u16string_view ns) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [name, count] : connects_)
        if (SameNamespace(name, ns)) return count;
    return 0;
}

// Returns a copy, so the caller can go through it without the lock while further calls are logged
// or the log is cleared.
std::vector<MethodCall> Host::MethodCalls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return methodCalls_;
}

void Host::ClearMethodCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    methodCalls_.clear();
}

std::uint32_t Host::QueryCount(std::u16string_view ns, std::u16string_view className) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const QueryTally& tally : queries_)
        if (SameNamespace(tally.nameSpace, ns) && cim::EqualsNoCase(tally.className, className)) return tally.count;
    return 0;
}

HRESULT Host::ExecQuery(std::u16string_view ns, std::u16string_view query, std::shared_ptr<Cursor>& out) {
    std::unique_lock<std::mutex> lock(mu_);
    if (shutdown_) return wbem::kShuttingDown;
    TickJobs();
    wql::Query q;
    // A parse error is kept and returned only after the fault rules and the namespace check. A
    // rule can thus fit the text of a query that doesn't parse; such queries are tallied under an
    // empty class name.
    HRESULT parsed = wql::Parse(query, q);
    std::u16string cls = Succeeded(parsed) ? wql::SubjectClass(q) : std::u16string();
    auto tally = std::find_if(queries_.begin(), queries_.end(), [&](const QueryTally& t) {
        return SameNamespace(t.nameSpace, ns) && cim::EqualsNoCase(t.className, cls);
    });
    if (tally == queries_.end())
        queries_.push_back({std::u16string(ns), cls, 1});
    else
        ++tally->count;
    Decision d = MatchFault(Operation::ExecQuery, ns, cls, u"", query);
    if (!Delay(lock, d.delayMs)) return wbem::kShuttingDown;
    if (d.result) return d.result;
    cim::Namespace* n = FindNamespace(ns);
    if (!n) return wbem::kInvalidNamespace;
    if (Failed(parsed)) return parsed;
    RefreshViews(*n);
    std::vector<cim::ObjectPtr> results;
    HRESULT hr = wql::Execute(q, *n, results);
    // The view is told of the query before its result is checked, so a query that failed in
    // Execute counts as well.
    clusterView_.Queried(n->Name(), cls);
    if (Failed(hr)) return hr;
    // Reading a job counts as a poll of it; the query then sees the job's new state.
    bool polled = false;
    // Poll hands back a different object when the job has moved on. It stands to the left of || so
    // that it runs for every result; with polled first, the jobs after the first changed one would
    // not be polled.
    for (const auto& r : results) polled = jobs_.Poll(*n, r).get() != r.get() || polled;
    if (polled) {
        hr = wql::Execute(q, *n, results);
        if (Failed(hr)) return hr;
    }
    // The cursor owns the result list of this moment; Next and ReadAhead only move through it and
    // never run the query again.
    auto cursor = std::make_shared<Cursor>();
    cursor->ns_ = n->Name();
    cursor->className_ = cls;
    cursor->results_ = std::move(results);
    // The first stall rule that fits and isn't used up applies to this cursor. A rule added later
    // has no effect on cursors that are already open.
    for (auto& stall : stalls_) {
        const StallRule& s = stall.rule;
        if (!s.nameSpace.empty() && !SameNamespace(s.nameSpace, ns)) continue;
        if (!s.className.empty() && !ClassMatches(ns, cls, s.className)) continue;
        if (!s.textContains.empty() && !cim::ContainsNoCase(query, s.textContains)) continue;
        if (s.times != 0 && stall.used >= s.times) continue;
        ++stall.used;
        cursor->stalled_ = true;
        // With afterObjects 3 the cursor hands out its first three results and holds the fourth
        // until the stalls are released.
        cursor->stallAt_ = s.afterObjects;
        // The stall lasts as long as this number equals releaseGeneration_, so one release frees
        // every cursor opened before it without a list of cursors.
        cursor->stallGeneration_ = releaseGeneration_;
        break;
    }
    cursor->watched_ = cursor->stalled_ || ReadsScripted(cursor->ns_, cls);
    out = std::move(cursor);
    return wbem::kOk;
}

// Fills out with up to count results. Of five results read by twos, the calls give two with kOk,
// two with kOk and one with kFalse, so callers must use out on kFalse as well.
HRESULT Host::Next(Cursor& cursor, std::uint32_t count, std::uint32_t timeoutMs, std::vector<cim::ObjectPtr>& out) {
    out.clear();
    if (count == 0) return wbem::kInvalidParameter;
    std::unique_lock<std::mutex> lock(mu_);
    if (shutdown_) return wbem::kShuttingDown;
    Decision d = MatchFault(Operation::Next, cursor.ns_, cursor.className_, u"", u"");
    if (!Delay(lock, d.delayMs)) return wbem::kShuttingDown;
    if (d.result) return d.result;
    // Taken after the scripted delay, so the delay doesn't use up the caller's timeout.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        while (out.size() < count && cursor.pos_ < cursor.results_.size()) {
            bool held = cursor.stalled_ && cursor.stallGeneration_ == releaseGeneration_ &&
                        cursor.pos_ >= cursor.stallAt_;
            if (held) break;
            out.push_back(cursor.results_[cursor.pos_++]);
        }
        if (out.size() == count) return wbem::kOk;
        // Fewer objects than asked for and none left. A read that ends exactly on the last result
        // returned kOk above, and the next one comes here with an empty list.
        if (cursor.pos_ >= cursor.results_.size()) return wbem::kFalse;
        // The wait is needed only for a held cursor, so the two things that end it are a release
        // and a shutdown; the loop then goes on filling out.
        auto released = [&] { return shutdown_ || cursor.stallGeneration_ != releaseGeneration_; };
        if (timeoutMs == kInfinite)
            cv_.wait(lock, released);
        else if (timeoutMs == 0 || !cv_.wait_until(lock, deadline, released))
            return wbem::kTimedOut;
        // Shutdown goes before the results, though out may already hold objects taken from the
        // cursor.
        if (shutdown_) return wbem::kShuttingDown;
    }
}

// Takes results without asking fault or stall rules, and answers kOk even when fewer than count
// are left. It moves the same position as Next, so the two never hand out a result twice.
HRESULT Host::ReadAhead(Cursor& cursor, std::uint32_t count, std::vector<cim::ObjectPtr>& out) {
    out.clear();
    std::lock_guard<std::mutex> lock(mu_);
    if (shutdown_) return wbem::kShuttingDown;
    const std::size_t n = std::min<std::size_t>(count, cursor.Remaining());
    out.assign(cursor.results_.begin() + static_cast<std::ptrdiff_t>(cursor.pos_),
               cursor.results_.begin() + static_cast<std::ptrdiff_t>(cursor.pos_ + n));
    cursor.pos_ += n;
    return wbem::kOk;
}

// The cursor itself isn't changed; the call exists so that rules can act on the release of
// results. Without a rule the result is success.
HRESULT Host::CloseCursor(const Cursor& cursor) {
    std::unique_lock<std::mutex> lock(mu_);
    if (shutdown_) return wbem::kShuttingDown;
    Decision d = MatchFault(Operation::CloseCursor, cursor.ns_, cursor.className_, u"", u"");
    if (!Delay(lock, d.delayMs)) return wbem::kShuttingDown;
    return d.result;
}

HRESULT Host::GetObject(std::u16string_view ns, std::u16string_view path, cim::ObjectPtr& out) {
    std::unique_lock<std::mutex> lock(mu_);
    if (shutdown_) return wbem::kShuttingDown;
    TickJobs();
    cim::ObjectPath p;
    // The outcome isn't checked here because p serves the fault rules and the choice of namespace,
    // while n->GetObject works from the path's text itself.
    cim::ParsePath(path, p);
    Decision d = MatchFault(Operation::GetObject, ns, p.className, u"", path);
    if (!Delay(lock, d.delayMs)) return wbem::kShuttingDown;
    if (d.result) return d.result;
    // A namespace inside the path goes before the one the caller is connected to.
    cim::Namespace* n = FindNamespace(p.nameSpace.empty() ? ns : std::u16string_view(p.nameSpace));
    if (!n) return wbem::kInvalidNamespace;
    RefreshViews(*n);
    HRESULT hr = n->GetObject(path, out);
    if (Failed(hr)) return hr;
    // Reading a job counts as a poll, so the object handed out is the one after the poll, not the
    // one found before it.
    out = jobs_.Poll(*n, out);
    return wbem::kOk;
}

// Logs the call, asks the fault rules, checks the target and the parameters against the class,
// then runs the registered handler. out is null on every failure, because it is reset first and
// set only at the end.
HRESULT Host::ExecMethod(std::u16string_view ns, std::u16string_view path, std::u16string_view method,
                         const cim::Object* in, cim::ObjectPtr& out) {
    out.reset();
    std::unique_lock<std::mutex> lock(mu_);
    if (shutdown_) return wbem::kShuttingDown;
    TickJobs();
    MethodCall call{std::u16string(ns), std::u16string(path), std::u16string(method), {}};
    for (std::size_t i = 0; in && i < in->PropertyCount(); ++i)
        call.in.emplace_back(in->PropertyAt(i).name, in->ValueAt(i));
    // The log of a long-lived host keeps its latest calls.
    if (methodCalls_.size() >= kMaxMethodCalls)
        methodCalls_.erase(methodCalls_.begin(), methodCalls_.begin() + kMaxMethodCalls / 2);
    // Logged before any check, so calls that are refused later can be found in MethodCalls too.
    methodCalls_.push_back(std::move(call));
    cim::ObjectPath p;
    HRESULT parsed = cim::ParsePath(path, p);
    // A method's rule text may match its target's path or the text of an
    // in-parameter (an embedded instance, a reference ...).
    std::u16string text(path);
    // call has been moved into the log, so its parameters are read from there. mu_ has not been
    // given up since, which makes back() this call's entry.
    for (const auto& [name, value] : methodCalls_.back().in) {
        if (value.IsNull()) continue;
        if (!value.IsArray() && cim::IsTextType(value.Type())) text += u"\n" + value.AsText();
        if (value.IsArray())
            for (const auto& element : value.Elements())
                if (const auto* t = std::get_if<std::u16string>(&element)) text += u"\n" + *t;
    }
    Decision d = MatchFault(Operation::ExecMethod, ns, p.className, method, text);
    if (!Delay(lock, d.delayMs)) return wbem::kShuttingDown;
    if (d.result) return d.result;
    if (Failed(parsed)) return parsed;
    cim::Namespace* n = FindNamespace(p.nameSpace.empty() ? ns : std::u16string_view(p.nameSpace));
    if (!n) return wbem::kInvalidNamespace;
    cim::ClassDefPtr def = n->FindClass(p.className);
    if (!def) return wbem::kInvalidClass;
    const cim::MethodDef* m = def->FindMethod(method);
    if (!m) return wbem::kInvalidMethod;
    cim::ObjectPtr target;
    if (!p.IsClassPath()) {
        target = n->FindInstance(p);
        if (!target) return wbem::kNotFound;
        // The instance may belong to a subclass of the class in the path. Taking its own class and
        // looking the method up again lets an override of the subclass count.
        def = target->Def();
        m = def->FindMethod(method);
    } else if (!m->isStatic) {
        // A class path names no instance, so only a static method can be called on it.
        return wbem::kInvalidMethodParameters;
    }
    if (!m->in && in && in->PropertyCount() > 0) return wbem::kInvalidMethodParameters;
    cim::MutableObjectPtr inObj;
    if (m->in) {
        // The parameters are copied into an object of the method's own declaration. An unknown
        // name or a value that Put refuses ends the call before a handler sees it.
        inObj = std::make_shared<cim::Object>(m->in, cim::Genus::Instance);
        if (in) {
            for (std::size_t i = 0; i < in->PropertyCount(); ++i) {
                const std::u16string& name = in->PropertyAt(i).name;
                if (inObj->Def()->FindProperty(name) < 0) return wbem::kInvalidMethodParameters;
                HRESULT hr = inObj->Put(name, in->ValueAt(i));
                if (Failed(hr)) return hr;
            }
        }
    }
    cim::MutableObjectPtr outObj = m->out ? std::make_shared<cim::Object>(m->out, cim::Genus::Instance) : nullptr;
    // A scripted return value takes the handler's place: nothing is changed and no job starts.
    // Target and parameters have been checked by then, so a wrong call fails in spite of the rule.
    if (d.returnValue) {
        if (outObj) outObj->Put(u"ReturnValue", cim::Value::Unsigned(cim::CimType::UInt32, *d.returnValue));
        out = outObj;
        return wbem::kOk;
    }
    const MethodHandler* handler = providers_.Find(n->Name(), *def, method);
    if (!handler) return wbem::kMethodNotImplemented;
    JobScript script = options_.defaultJobScript;
    bool scripted = false;
    // The first job rule that fits and isn't used up replaces the default script. It is marked as
    // used before the handler runs, even if the handler then fails or starts no job.
    for (auto& rule : jobRules_) {
        const JobScriptRule& r = rule.rule;
        if (!r.nameSpace.empty() && !SameNamespace(r.nameSpace, n->Name())) continue;
        if (!r.className.empty() && !def->IsA(r.className)) continue;
        if (!r.method.empty() && !cim::EqualsNoCase(r.method, method)) continue;
        if (r.times != 0 && rule.used >= r.times) continue;
        ++rule.used;
        script = r.script;
        scripted = true;
        break;
    }
    // The handler runs with mu_ held, and std::mutex can't be locked twice by one thread. A
    // handler must therefore work through this context and not call the host's public methods.
    MethodContext ctx{*n, target, *def, *m, inObj, outObj, jobs_, *clock_, std::move(script), scripted};
    HRESULT hr = (*handler)(ctx);
    if (Failed(hr)) return hr;
    out = outObj;
    return wbem::kOk;
}

HRESULT Host::PutInstance(std::u16string_view ns, const cim::Object& instance, cim::PutMode mode,
                          std::u16string* path) {
    std::unique_lock<std::mutex> lock(mu_);
    if (shutdown_) return wbem::kShuttingDown;
    TickJobs();
    Decision d = MatchFault(Operation::PutInstance, ns, instance.ClassName(), u"", instance.RelPath());
    if (!Delay(lock, d.delayMs)) return wbem::kShuttingDown;
    if (d.result) return d.result;
    cim::Namespace* n = FindNamespace(ns);
    if (!n) return wbem::kInvalidNamespace;
    // The cluster's groups and resources are stored into the cluster.
    if (ClusterView::Serves(n->Name()))
        if (auto put = clusterView_.Put(instance, cluster_)) {
            // An engaged result means that the cluster view has dealt with the instance, whether
            // it succeeded or failed, and the repository must not store it as well. An empty one
            // leaves it to the normal path.
            if (Succeeded(*put) && path) *path = instance.Path();
            return *put;
        }
    cim::ObjectPtr stored;
    HRESULT hr = n->PutInstance(instance, mode, &stored);
    if (Failed(hr)) return hr;
    // The path comes from the stored object, not from the caller's instance.
    if (path) *path = stored->Path();
    return wbem::kOk;
}

HRESULT Host::DeleteInstance(std::u16string_view ns, std::u16string_view path) {
    std::unique_lock<std::mutex> lock(mu_);
    if (shutdown_) return wbem::kShuttingDown;
    TickJobs();
    cim::ObjectPath p;
    HRESULT parsed = cim::ParsePath(path, p);
    Decision d = MatchFault(Operation::DeleteInstance, ns, p.className, u"", path);
    if (!Delay(lock, d.delayMs)) return wbem::kShuttingDown;
    if (d.result) return d.result;
    if (Failed(parsed)) return parsed;
    cim::Namespace* n = FindNamespace(p.nameSpace.empty() ? ns : std::u16string_view(p.nameSpace));
    if (!n) return wbem::kInvalidNamespace;
    // Tells an unknown class apart from a known class without such an instance, which is left to
    // n->DeleteInstance.
    if (!n->FindClass(p.className)) return wbem::kInvalidClass;
    return n->DeleteInstance(p);
}

// Rules are tried in the order they were added, so a narrow rule belongs before a wide one that
// would fit the same calls.
void Host::AddFault(const FaultRule& rule) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.push_back({rule, 0, 0});
}

void Host::StallEnumerations(const StallRule& rule) {
    std::lock_guard<std::mutex> lock(mu_);
    stalls_.push_back({rule, 0});
}

// Frees the cursors that are stalled now. The rules stay, so a cursor opened afterwards takes the
// new generation and stalls again if its rule has uses left.
void Host::ReleaseStalls() {
    std::lock_guard<std::mutex> lock(mu_);
    ++releaseGeneration_;
    cv_.notify_all();
}

void Host::SetJobScript(const JobScriptRule& rule) {
    std::lock_guard<std::mutex> lock(mu_);
    jobRules_.push_back({rule, 0});
}

HRESULT Host::RescriptJob(std::u16string_view ns, std::u16string_view jobPath, const JobScript& script) {
    std::lock_guard<std::mutex> lock(mu_);
    cim::Namespace* n = FindNamespace(ns);
    if (!n) return wbem::kInvalidNamespace;
    return jobs_.Rescript(*n, jobPath, script);
}

// Changes the repository directly for a test: no fault rule is asked, no job moves on and no due
// poll is run. Subscriptions learn of the change at their next poll.
HRESULT Host::SetProperty(std::u16string_view ns, std::u16string_view path, std::u16string_view name,
                          const cim::Value& value) {
    std::lock_guard<std::mutex> lock(mu_);
    cim::Namespace* n = FindNamespace(ns);
    if (!n) return wbem::kInvalidNamespace;
    cim::ObjectPtr obj = n->Resolve(path);
    if (!obj) return wbem::kNotFound;
    // Changes a copy and stores it, so that objects already handed out, among them the previous
    // instances of events, keep their values.
    auto changed = obj->Clone();
    HRESULT hr = changed->Put(name, value);
    if (Failed(hr)) return hr;
    return n->PutInstance(*changed, cim::PutMode::UpdateOnly);
}

// Deletes like DeleteInstance but past the fault rules and the jobs, so a test can take an
// instance away without using up its own scripts.
HRESULT Host::RemoveInstance(std::u16string_view ns, std::u16string_view path) {
    std::lock_guard<std::mutex> lock(mu_);
    cim::Namespace* n = FindNamespace(ns);
    if (!n) return wbem::kInvalidNamespace;
    cim::ObjectPath p;
    HRESULT hr = cim::ParsePath(path, p);
    if (Failed(hr)) return hr;
    return n->DeleteInstance(p);
}

void Host::ClearScripts() {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.clear();
    stalls_.clear();
    jobRules_.clear();
    // Cursors keep their own copy of the stall, so clearing the rules alone would leave them held.
    // The new generation frees them.
    ++releaseGeneration_;
    cv_.notify_all();
}

std::uint64_t Host::EventTime() const {
    // 100-nanosecond intervals since 1601-01-01, as WMI stamps events.
    constexpr std::uint64_t kEpochDelta = 116444736000000000ULL;
    const auto since = clock_->WallNow().time_since_epoch();
    // Microseconds times 10 are units of 100 ns. One second after 1970 gives 116444736000000000 +
    // 10000000 = 116444736010000000.
    return kEpochDelta +
           static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count()) * 10;
}

HRESULT Host::Subscribe(std::u16string_view ns, std::u16string_view query, std::shared_ptr<Subscription>& out) {
    std::unique_lock<std::mutex> lock(mu_);
    if (shutdown_) return wbem::kShuttingDown;
    wql::Query q;
    HRESULT parsed = wql::Parse(query, q);
    std::u16string cls = Succeeded(parsed) ? wql::SubjectClass(q) : std::u16string();
    Decision d = MatchFault(Operation::ExecNotificationQuery, ns, cls, u"", query);
    if (!Delay(lock, d.delayMs)) return wbem::kShuttingDown;
    if (d.result) return d.result;
    cim::Namespace* n = FindNamespace(ns);
    if (!n) return wbem::kInvalidNamespace;
    if (Failed(parsed)) return parsed;
    auto* select = std::get_if<wql::SelectQuery>(&q);
    if (!select || select->metaClass) return wbem::kInvalidQuery;
    // Only the instance event classes can be subscribed to. A query on an ordinary class is well
    // formed but gets kInvalidClass.
    if (!IsInstanceEventClass(select->className)) return wbem::kInvalidClass;
    // Instance events are found by comparing at intervals, so a query without WITHIN, or with 0,
    // has no interval to work with.
    if (!select->within || *select->within == 0) return wbem::kInvalidQuery;
    auto sub = std::make_shared<Subscription>();
    sub->ns_ = n->Name();
    sub->classes_ = MakeEventClasses(n->Name(), repo_.Server());
    // The condition is checked here against the modification event class whatever kind the query
    // asks for, so an unknown property fails now rather than at a poll.
    if (select->where && !wql::Validate(*select->where, *sub->classes_.modification)) return wbem::kInvalidQuery;
    sub->query_ = std::move(*select);
    // WITHIN is in seconds: 15 becomes 15000 ms unless the options set an interval for all
    // subscriptions.
    sub->intervalMs_ = options_.eventPollMs ? options_.eventPollMs : *sub->query_.within * 1000;
    // Jobs and views are brought up to date before the baseline is taken; otherwise changes that
    // were already due would be told as events of this subscription.
    TickJobs();
    RefreshViews(*n);
    sub->Baseline(*n);
    sub->nextPoll_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(sub->intervalMs_);
    // Registered as the last step, so a refused query leaves nothing behind. The host and the
    // caller now share the subscription.
    subscriptions_.push_back(sub);
    out = std::move(sub);
    return wbem::kOk;
}

// Waits up to sliceMs for events and returns at most maxEvents of them. kFalse means that the
// slice passed without any, and the caller may simply ask again.
HRESULT Host::NextEvents(Subscription& s, std::uint32_t sliceMs, std::size_t maxEvents,
                         std::vector<cim::ObjectPtr>& out) {
    using clock = std::chrono::steady_clock;
    out.clear();
    if (maxEvents == 0) return wbem::kInvalidParameter;
    std::unique_lock<std::mutex> lock(mu_);
    const auto deadline = clock::now() + std::chrono::milliseconds(sliceMs);
    for (;;) {
        // Checked on every pass, since a restart or an Unsubscribe can end the subscription while
        // this call waits.
        if (s.ended_) return s.end_;
        if (shutdown_) return wbem::kShuttingDown;
        auto now = clock::now();
        if (now >= s.nextPoll_) {
            if (cim::Namespace* n = FindNamespace(s.ns_)) {
                // s is due, so TickJobs polls it before the jobs move on, and the Poll below then
                // sees the state after them. Both differences land in the queue in that order.
                TickJobs();
                RefreshViews(*n);
                s.Poll(*n, EventTime());
            }
            // Set even when the namespace is gone. Otherwise the poll would stay due and the wait
            // below would return at once each time.
            s.nextPoll_ = now + std::chrono::milliseconds(s.intervalMs_);
        }
        if (!s.pending_.empty()) {
            // The delay starts when a reader first finds events and holds until the queue is
            // empty. The later batches of a long queue therefore follow without a new delay.
            if (!s.readyAt_) s.readyAt_ = now + std::chrono::milliseconds(eventDelayMs_);
            if (now >= *s.readyAt_) {
                while (!s.pending_.empty() && out.size() < maxEvents) {
                    out.push_back(std::move(s.pending_.front()));
                    s.pending_.pop_front();
                }
                if (s.pending_.empty()) s.readyAt_.reset();
                return wbem::kOk;
            }
        }
        // Tested after the poll and the delivery, so a slice of 0 still hands over what is ready.
        if (now >= deadline) return wbem::kFalse;
        auto wake = std::min(deadline, s.nextPoll_);
        if (s.readyAt_) wake = std::min(wake, *s.readyAt_);
        // Wakes for the end of the slice, the next poll or the end of the delay, whichever is
        // first. It needs no predicate, because the loop looks at everything again after a wake
        // for any reason.
        cv_.wait_until(lock, wake);
    }
}

void Host::TickJobs() {
    // WMI polls on its own clock, whether or not its consumers are reading:
    // a subscription whose poll is due sees the host before its jobs move on,
    // so that a job stage that lasts longer than the polling interval is seen
    // even by a consumer busy elsewhere.
    const auto now = std::chrono::steady_clock::now();
    bool polled = false;
    for (auto& s : subscriptions_) {
        if (s->ended_ || now < s->nextPoll_) continue;
        if (cim::Namespace* n = FindNamespace(s->ns_)) {
            RefreshViews(*n);
            s->Poll(*n, EventTime());
            polled = true;
        }
        s->nextPoll_ = now + std::chrono::milliseconds(s->intervalMs_);
    }
    // Must stay after the loop: with the jobs moved first, a stage that ends at this tick would be
    // gone before a due subscription had seen it.
    jobs_.Tick();
    // A poll may have queued events for a subscription whose reader is waiting in another thread.
    if (polled) cv_.notify_all();
}

void Host::PollEvents() {
    std::lock_guard<std::mutex> lock(mu_);
    // Here the jobs move before the comparison, unlike in TickJobs, so a poll asked for by hand
    // shows the state after the tick.
    jobs_.Tick();
    for (auto& s : subscriptions_) {
        if (s->ended_) continue;
        if (cim::Namespace* n = FindNamespace(s->ns_)) {
            RefreshViews(*n);
            s->Poll(*n, EventTime());
        }
        // A poll by hand starts the interval anew, so the regular one doesn't follow right behind
        // it.
        s->nextPoll_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(s->intervalMs_);
    }
    cv_.notify_all();
}

// Undelivered events are dropped, and a reader still waiting wakes to find the subscription ended.
void Host::Unsubscribe(Subscription& subscription) {
    std::lock_guard<std::mutex> lock(mu_);
    subscription.ended_ = true;
    if (subscription.end_ == wbem::kOk) subscription.end_ = wbem::kShuttingDown;
    subscription.pending_.clear();
    // The host's pointer may be the last one, so the subscription is not touched after this line.
    std::erase_if(subscriptions_, [&](const auto& s) { return s.get() == &subscription; });
    cv_.notify_all();
}

std::uint32_t Host::SubscriptionCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::uint32_t n = 0;
    for (const auto& s : subscriptions_) n += s->ended_ ? 0 : 1;
    return n;
}

// Applies to queues whose delay hasn't started yet; one that is already running keeps its time.
void Host::DelayEvents(std::uint32_t ms) {
    std::lock_guard<std::mutex> lock(mu_);
    eventDelayMs_ = ms;
    cv_.notify_all();
}

void Host::RestartEventService() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& s : subscriptions_) {
        // Consumers may still hold these objects after the host's list is cleared, so the end is
        // written into each one for the next NextEvents to return.
        s->ended_ = true;
        s->end_ = wbem::kShuttingDown;
        s->pending_.clear();
    }
    subscriptions_.clear();
    cv_.notify_all();
}

// Raises a whole-number property count times and queues one event per step, where a poll would see
// just the first and the last value. A failure midway leaves the steps already done in place.
HRESULT Host::BurstModifications(std::u16string_view ns, std::u16string_view path, std::u16string_view property,
                                 std::uint32_t count) {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutdown_) return wbem::kShuttingDown;
    cim::Namespace* n = FindNamespace(ns);
    if (!n) return wbem::kInvalidNamespace;
    std::uint64_t number = 0;
    // The instance's number is what Record needs below. It stays valid for the whole burst,
    // because the steps only update.
    if (!n->InstanceNumber(path, number)) return wbem::kNotFound;
    std::vector<Subscription*> watching;
    for (auto& s : subscriptions_)
        if (!s->ended_ && cim::EqualsNoCase(s->ns_, n->Name())) watching.push_back(s.get());
    for (std::uint32_t i = 0; i < count; ++i) {
        cim::ObjectPtr before = n->Resolve(path);
        if (!before) return wbem::kNotFound;
        cim::Value v;
        if (Failed(before->Get(property, v))) return wbem::kNotFound;
        std::uint64_t next = 0;
        if (v.IsNull())
            next = 1;
        else if (!v.IsArray() && cim::IsUnsignedType(v.Type()))
            next = v.AsUnsigned() + 1;
        else if (!v.IsArray() && cim::IsSignedType(v.Type()))
            next = static_cast<std::uint64_t>(v.AsSigned() + 1);
        else
            return wbem::kTypeMismatch;
        auto changed = before->Clone();
        if (HRESULT hr = changed->Put(property, cim::Value::Unsigned(cim::CimType::UInt64, next)); Failed(hr))
            return hr;
        cim::ObjectPtr after;
        if (HRESULT hr = n->PutInstance(*changed, cim::PutMode::UpdateOnly, &after); Failed(hr)) return hr;
        const std::uint64_t time = EventTime();
        for (Subscription* s : watching) {
            // Offer gives the subscription this single step. Record then moves its baseline to the
            // new state, without which the next poll would tell the whole burst again as one more
            // modification.
            s->Offer(Subscription::Kind::Modification, after, before, time);
            s->Record(number, after);
        }
    }
    cv_.notify_all();
    return wbem::kOk;
}

// After this, calls that check the flag answer kShuttingDown, and those waiting in a delay, a
// stall or a wait for events wake up and return it.
void Host::Shutdown() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        shutdown_ = true;
        cv_.notify_all();
    }
    // mu_ has been released by now, so woken calls can take it and leave while this runs.
    fct_.Shutdown();
}

// Brings the computed instances of a namespace up to date before it is read or compared. A caller
// that skips it would see their old values. An empty root option stands for the real host's root.
void Host::RefreshViews(cim::Namespace& ns) {
    if (VolumeView::Serves(ns)) volumeView_.Sync(ns, options_.root.empty() ? pal::HostRoot() : options_.root);
    if (ClusterView::Serves(ns.Name())) clusterView_.Sync(repo_, cluster_);
}

std::string SampleHostFixtureDir() {
    // __FILE__ is the path at the time of compiling. Two steps up from host/host.cpp lead to the
    // folder that holds fixtures, so the source tree must still be there when the tests run.
    std::filesystem::path here(__FILE__);
    return (here.parent_path().parent_path() / "fixtures" / "sample-host").string();
}

}  // namespace hostsim
