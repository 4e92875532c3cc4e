/*
 * Holds the process's one manager pointer and its lock as function-local statics, so both exist
 * from first use.
 */
#include "Basekit/ctx/singleton_manager.h"

#include "Basekit/runtime/type_name.h"

namespace util {

boost::shared_mutex& singleton_manager_lock() {
    static boost::shared_mutex lock;
    return lock;
}

std::string SingletonTypeName(const std::type_info& type) { return RuntimeClassName(type); }

boost::shared_ptr<CSingletonManager>& CSingletonManager::ProcessManager() {
    static boost::shared_ptr<CSingletonManager> manager;
    return manager;
}

void CSingletonManager::SetProcessManager(boost::shared_ptr<CSingletonManager> manager) {
    boost::unique_lock<boost::shared_mutex> exclusive(singleton_manager_lock());
    // The old manager leaves in the parameter, so its singletons are destroyed after the lock is
    // released.
    ProcessManager().swap(manager);
}

}  // namespace util
