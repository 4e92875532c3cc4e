#pragma once
// Process memory counters.
#include "Pal/sysinfo/psapi.h"
