/*
 * Runs queries, object reads, method calls and stores on one WMI namespace. These operations go
 * through WithReconnect, which puts a deadline on the call and may repeat it once on a new
 * connection; the raw result is then wrapped with the invoker's section and log flag. The
 * selection by key and the associator and reference queries only build WQL text and pass it to
 * ExecQuery. locator_ and services_ are the state that Reconnect replaces, so they are read and
 * written under lock_.
 */
#include "Basekit/win/wmi/wmi_invoker.h"

#include <string_view>

#include "Basekit/runtime/com_exc.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/number_hex.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/wmi/wmi_call_deadline.h"
#include "Basekit/win/wmi/wmi_com.h"
#include "Basekit/win/wmi/wmi_connection_lost.h"
#include "Basekit/win/wmi/wmi_wait.h"

namespace impl::wmi {

boost::shared_ptr<CWmiInvoker> CWmiInvoker::Connect(const std::u16string& nameSpace, logging::ILogSection& section,
                                                    std::int32_t timeoutMs) {
    const std::string name = util::WideToUtf8(nameSpace);
    logging::trace_t trace(section, util::FormatKeepError("Connecting to Wmi namespace '%1'.", name));
    try {
        ATL::CComPtr<IWbemLocator> locator = CreateWbemLocator();
        ATL::CComPtr<IWbemServices> services = WithCallDeadline("the connection to the namespace '" + name + "'",
                                                                WaitLimitMs(timeoutMs),
                                                                [&] { return ConnectWbemServer(locator, nameSpace); });
        // The constructor leaves the namespace empty. Setting it here is what makes a later
        // reconnection possible, since WithReconnect does not retry without one.
        boost::shared_ptr<CWmiInvoker> invoker(new CWmiInvoker(locator, services, section));
        invoker->nameSpace_ = nameSpace;
        invoker->timeoutMs_ = timeoutMs;
        trace.close();
        return invoker;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to create connection to wmi namespace '%1'.", name, e);
    }
}

CWmiInvoker::CWmiInvoker(ATL::CComPtr<IWbemLocator> locator, ATL::CComPtr<IWbemServices> services,
                         logging::ILogSection& section)
    : locator_(std::move(locator)), services_(std::move(services)), section_(&section) {}

// Returns a counted copy taken under the lock, so the caller's interface stays alive even if
// Reconnect replaces the member right afterwards. Services does the same.
ATL::CComPtr<IWbemLocator> CWmiInvoker::Locator() const {
    std::lock_guard<std::mutex> guard(lock_);
    return locator_;
}

ATL::CComPtr<IWbemServices> CWmiInvoker::Services() const {
    std::lock_guard<std::mutex> guard(lock_);
    return services_;
}

// Builds the new pair in locals and takes the lock only to store it. A failed connection therefore
// throws before either member has changed, and a slow one does not block threads that ask for the
// current interfaces.
void CWmiInvoker::Reconnect() {
    ATL::CComPtr<IWbemLocator> locator = CreateWbemLocator();
    ATL::CComPtr<IWbemServices> services = WithCallDeadline(
        "the connection to the namespace '" + util::WideToUtf8(nameSpace_) + "'", WaitLimitMs(timeoutMs_),
        [&] { return ConnectWbemServer(locator, nameSpace_); });
    std::lock_guard<std::mutex> guard(lock_);
    locator_ = std::move(locator);
    services_ = std::move(services);
}

// The call receives the services as an argument instead of capturing them, because attempt asks
// Services() afresh each time: the second run then gets the interface that Reconnect has just
// stored. The call may run twice, so it must not use up what it captures.
template <class F>
auto CWmiInvoker::WithReconnect(const std::string& what, F&& call) -> decltype(call(ATL::CComPtr<IWbemServices>())) {
    // Each attempt has the call's deadline; a cancelled one is not made again.
    auto attempt = [&] { return WithCallDeadline(what, WaitLimitMs(timeoutMs_), [&] { return call(Services()); }); };
    try {
        return attempt();
    } catch (const exc::com_exc_t& e) {
        // Other exception types pass this handler by. A com_exc_t is retried only if the option is
        // on, the namespace is known and the status means a lost connection.
        if (!reconnectOnLoss_ || nameSpace_.empty() || !IsConnectionLost(static_cast<HRESULT>(e.code()))) throw;
        section_->warning(util::FormatKeepError(
            "The connection to WMI namespace '%1' is lost (%2); connecting again to retry %3 once.",
            util::WideToUtf8(nameSpace_), util::Int32ToHexString(e.code()), what));
        Reconnect();
        // This attempt is outside the try block, so a second lost connection goes straight to the
        // caller and there is no further retry.
        return attempt();
    }
}

boost::shared_ptr<CEnumeratorObject> CWmiInvoker::ExecQuery(const std::u16string& query) {
    const std::string text = util::WideToUtf8(query);
    logging::trace_t trace(*section_, util::FormatKeepError("Executing wmi query '%1'.", text), !logFlag_);
    try {
        auto raw = WithReconnect("the query '" + text + "'", [&](ATL::CComPtr<IWbemServices> services) {
            return WbemExecQuery(std::move(services), query);
        });
        // The enumerator takes the time-out as it is now; a later SetTimeOut does not reach
        // enumerators already made.
        auto enumerator = CEnumeratorObject::Create(std::move(raw), *section_, timeoutMs_);
        enumerator->SetLogFlag(logFlag_);
        trace.close();
        return enumerator;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to execute wmi query '%1'.", text, e);
    }
}

boost::shared_ptr<CManagmentObject> CWmiInvoker::GetObject(const std::u16string& path) {
    const std::string text = util::WideToUtf8(path);
    logging::trace_t trace(*section_, util::FormatKeepError("Getting wmi object by path '%1'.", text), !logFlag_);
    try {
        auto raw = WithReconnect("getting the object '" + text + "'", [&](ATL::CComPtr<IWbemServices> services) {
            return WbemGetObject(std::move(services), path);
        });
        auto object = CManagmentObject::Create(std::move(raw), *section_);
        object->SetLogFlag(logFlag_);
        trace.close();
        return object;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to get wmi object by path: '%1'.", text, e);
    }
}

boost::shared_ptr<CManagmentObject> CWmiInvoker::ExecMethod(const boost::shared_ptr<CManagmentObject>& object,
                                                            const std::u16string& method,
                                                            const boost::shared_ptr<CManagmentObject>& inParams) {
    const std::string text = util::WideToUtf8(method);
    logging::trace_t trace(*section_, util::FormatKeepError("Executing Wmi method '%1'.", text), !logFlag_);
    try {
        // The method is addressed by the object's relative path, so an object without one cannot
        // be used here. GetString turns a null __RELPATH into an empty path instead of failing.
        const std::u16string relPath = object->GetString(u"__RELPATH");
        // Both a null inParams and a wrapper without an object end up as a null interface, which
        // is how a method without in-parameters is called.
        ATL::CComPtr<IWbemClassObject> in = inParams ? inParams->Object() : ATL::CComPtr<IWbemClassObject>();
        auto raw = WithReconnect("the method '" + text + "'", [&](ATL::CComPtr<IWbemServices> services) {
            return WbemExecMethod(std::move(services), relPath, method, in);
        });
        auto out = CManagmentObject::Create(std::move(raw), *section_);
        out->SetLogFlag(logFlag_);
        trace.close();
        return out;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to execute wmi method '%1'.", text, e);
    }
}

// Rewrites the object's relative path as a WQL query and returns the first result. For example,
// Disk.Id="a'b" has its dot at 4 and its opening quote at 8, so the class is Disk, the key is the
// 2 characters from 5 (Id), and the query is SELECT * FROM Disk WHERE Id='a\'b'.
boost::shared_ptr<CManagmentObject> CWmiInvoker::SelectObjectByPath(const std::u16string& path) {
    const std::u16string relPath = GetObject(path)->GetRelPath();
    // Class "." key "=" "\"" value "\"": the key ends at the "=" before the
    // opening quote, and the value runs to the closing one, keeping the path's
    // escapes (WQL reads them alike). An unescaped quote inside would start a
    // second key, which a single key condition cannot select.
    auto refuse = [&] {
        throw exc::runtime_exc_t("Cannot select the object '%1' by its key: its relative path is '%2'.",
                                 util::WideToUtf8(path), util::WideToUtf8(relPath));
    };
    const std::size_t dot = relPath.find(u'.');
    const std::size_t open = relPath.find(u'"');
    // The order matters: open is at least dot + 3 before open - 1 is read, which leaves room for a
    // key of one character and the "=". A size of at least open + 2 makes the last quote a
    // different one from the opening quote, so an empty value is accepted but a lone quote is not.
    if (dot == std::u16string::npos || open == std::u16string::npos || open < dot + 3 || relPath[open - 1] != u'=' ||
        relPath.size() < open + 2 || relPath.back() != u'"')
        refuse();
    std::u16string value;
    // The bound stops before the last character, the closing quote already checked above.
    for (std::size_t i = open + 1; i + 1 < relPath.size(); ++i) {
        const char16_t c = relPath[i];
        if (c == u'"') refuse();
        if (c == u'\'') value += u'\\';  // the WQL text is in single quotes
        value += c;
        // A backslash is copied together with the character after it, so the quote in \" is not
        // taken for an unescaped one and an already escaped \' gets no second backslash. The test
        // on i + 2 keeps the closing quote out of the value.
        if (c == u'\\' && i + 2 < relPath.size()) value += relPath[++i];
    }
    const std::u16string query = u"SELECT * FROM " + relPath.substr(0, dot) + u" WHERE " +
                                 relPath.substr(dot + 1, open - 2 - dot) + u"='" + value + u"'";
    return ExecQuery(query)->NextOrThrow();
}

void CWmiInvoker::PutInstance(const boost::shared_ptr<CManagmentObject>& object) {
    logging::trace_t trace(*section_, "Commiting WMI object", !logFlag_);
    // A borrowed pointer without a reference of its own: the caller's object keeps the instance
    // alive during the call and its possible repeat. A null object is passed on to WMI as a null
    // instance.
    IWbemClassObject* instance = object ? object->Object().p : nullptr;
    WithReconnect("storing an instance", [&](ATL::CComPtr<IWbemServices> services) {
        const HRESULT hr = services->PutInstance(instance, WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr);
        if (FAILED(hr)) throw exc::com_exc_t(hr, "Failed to put instance.");
    });
    trace.ok();
}

// The relative path goes between the braces as it is, quotes included, for example associators of
// {Disk.Id="1"}. The two queries by class below also append resultClass unchanged, so it has to be
// a plain class name.
boost::shared_ptr<CEnumeratorObject> CWmiInvoker::GetAssociators(const boost::shared_ptr<CManagmentObject>& object) {
    return ExecQuery(u"associators of {" + object->GetRelPath() + u"}");
}

boost::shared_ptr<CEnumeratorObject> CWmiInvoker::GetAssociatorsByClass(
    const boost::shared_ptr<CManagmentObject>& object, const std::u16string& resultClass) {
    return ExecQuery(u"associators of {" + object->GetRelPath() + u"} where resultClass = " + resultClass);
}

boost::shared_ptr<CEnumeratorObject> CWmiInvoker::GetReferencesByClass(
    const boost::shared_ptr<CManagmentObject>& object, const std::u16string& resultClass) {
    return ExecQuery(u"REFERENCES OF {" + object->GetRelPath() + u"} where resultClass = " + resultClass);
}

std::u16string CWmiInvoker::InstanceIdToGuid(const std::u16string& instanceId) {
    static constexpr std::u16string_view kPrefix = u"Microsoft:";
    static constexpr std::size_t kGuidLength = 36;
    logging::trace_t trace(
        *section_, util::FormatKeepError("Convert instanceId '%1' to GUID.", util::WideToUtf8(instanceId)), !logFlag_);
    // The comparison is case-sensitive and the prefix must stand at the very start.
    if (!instanceId.starts_with(kPrefix)) throw exc::runtime_exc_t("Invalid instanceId");
    std::u16string guid = instanceId.substr(kPrefix.size());
    // With a prefix of 10 characters, the shortest accepted id has 46. Only the length is checked,
    // not the form, and whatever follows the first 36 characters is returned too.
    if (guid.size() < kGuidLength) throw exc::runtime_exc_t("Invalid instanceId. ID is too short.");
    trace.ok();
    return guid;
}

}  // namespace impl::wmi
