#pragma once
// The network management functions this system calls.
#include "Pal/netapi/lmcons.h"
#include "Pal/netapi/lmerr.h"
#include "Pal/netapi/lmapibuf.h"
#include "Pal/netapi/lmuse.h"
