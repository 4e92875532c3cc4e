#pragma once
// The exception family of the system.
#include "Basekit/runtime/com_exc.h"
#include "Basekit/runtime/exc_base.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/runtime/win_sys_exc.h"
