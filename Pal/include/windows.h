#pragma once
// The Win32 subset this system calls, by its Windows names. Each facility of
// the platform layer adds its declarations here.
#include "Pal/base/wintypes.h"
#include "Pal/base/winerror.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/handles.h"
#include "Pal/threads/processthreads.h"
#include "Pal/time/systime.h"
#include "Pal/threads/tls.h"
#include "Pal/base/ioobject.h"
#include "winnt.h"
#include "minwinbase.h"
#include "Pal/base/rpcuuid.h"
#include "Pal/base/nls.h"
#include "Pal/base/crtstring.h"
#include "Pal/base/ip2string.h"
#include "Pal/time/filetime.h"
#include "Pal/time/crttime.h"
