#pragma once
// Process status functions: image paths of processes and their memory counters.
#include "Pal/process/processhandles.h"
#include "Pal/sysinfo/psapi.h"
