#pragma once
// Typed process-wide singletons, created on first request.
//
//   auto mngr = util::CSingletonManager::Get<SomeManager>();
//
// The manager itself is reached through a process-wide pointer that starts
// empty; until a process installs one, every Get fails with
// "Singleton manager is not initialized".
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "Basekit/ctx/singleton_exc.h"
#include "Basekit/runtime/exceptions.h"

namespace win::net {
class CPersistentConnectionMngr;
}

namespace util {

// Held shared by every lookup; a writer that replaces the manager holds it exclusively.
boost::shared_mutex& singleton_manager_lock();

// A type's name as the failure texts show it, e.g. "class win::net::CPersistentConnectionMngr".
std::string SingletonTypeName(const std::type_info& type);

class CSingletonManager {
public:
    CSingletonManager() = default;
    CSingletonManager(const CSingletonManager&) = delete;
    CSingletonManager& operator=(const CSingletonManager&) = delete;

    template <class T>
    static boost::shared_ptr<T> Get();
    // The NetUse connection manager of share impersonation (Basekit/ctx/share_impersonation.cpp).
    static boost::shared_ptr<win::net::CPersistentConnectionMngr> GetPersistentConnectionMngr();

    // Replaces the process's manager (empty removes it), holding the lock exclusively.
    static void SetProcessManager(boost::shared_ptr<CSingletonManager> manager);

private:
    static boost::shared_ptr<CSingletonManager>& ProcessManager();

    boost::recursive_mutex lock_;
    std::unordered_map<std::type_index, boost::any> singletons_;
};

template <class T>
boost::shared_ptr<T> CSingletonManager::Get() {
    try {
        boost::shared_lock<boost::shared_mutex> shared(singleton_manager_lock(), boost::try_to_lock);
        if (!shared.owns_lock())
            throw CSingletonManagerIsNotInitializedExc("Singleton manager is locked for initializion");
        const boost::shared_ptr<CSingletonManager>& manager = ProcessManager();
        if (!manager) throw CSingletonManagerIsNotInitializedExc("Singleton manager is not initialized");
        boost::recursive_mutex::scoped_lock guard(manager->lock_);
        auto [it, inserted] = manager->singletons_.try_emplace(std::type_index(typeid(T)));
        if (!inserted) {
            if (it->second.empty())
                throw CSingletonIsNotInitializedExc(
                    util::FormatKeepError("Singleton is not created. Type: [%1]", SingletonTypeName(typeid(T))));
            return boost::any_cast<boost::shared_ptr<T>>(it->second);
        }
        // The entry stays empty if creation fails.
        boost::shared_ptr<T> created = boost::make_shared<T>();
        it->second = created;
        return created;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to get singleton. Type: [%1]", SingletonTypeName(typeid(T)), e);
    }
}

}  // namespace util
