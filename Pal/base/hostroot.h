#pragma once
// The host root: the folder that holds everything the simulated host owns
// (drive folders, registry store, named objects, HostSim's socket and state).
#include <string>

namespace pal {

// KORVO_HOST_ROOT when set, else the build tree's default. Created on demand by its users.
std::string HostRoot();

// The folder of cross-process named objects (pipes, semaphores, events, mappings) under the host root.
std::string RuntimeDir();

}  // namespace pal
