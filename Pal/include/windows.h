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
