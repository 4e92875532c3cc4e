#include "Pal/base/hostroot.h"

#include <cstdlib>

namespace pal {

std::string HostRoot() {
    if (const char* env = std::getenv("KORVO_HOST_ROOT"); env && *env) return env;
    return KORVO_DEFAULT_HOST_ROOT;
}

std::string RuntimeDir() { return HostRoot() + "/run"; }

}  // namespace pal
