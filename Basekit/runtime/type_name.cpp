#include "Basekit/runtime/type_name.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>

namespace util {

std::string RuntimeClassName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return std::string("class ") + (status == 0 && name ? name.get() : type.name());
}

}  // namespace util
