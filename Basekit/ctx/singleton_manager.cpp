#include "Basekit/ctx/singleton_manager.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace util {

boost::shared_mutex& singleton_manager_lock() {
    static boost::shared_mutex lock;
    return lock;
}

std::string SingletonTypeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                 std::free);
    return std::string("class ") + (status == 0 && name ? name.get() : type.name());
}

boost::shared_ptr<CSingletonManager>& CSingletonManager::ProcessManager() {
    static boost::shared_ptr<CSingletonManager> manager;
    return manager;
}

void CSingletonManager::SetProcessManager(boost::shared_ptr<CSingletonManager> manager) {
    boost::unique_lock<boost::shared_mutex> exclusive(singleton_manager_lock());
    ProcessManager().swap(manager);
}

}  // namespace util
