#pragma once
#include "Pal/debug/minidump.h"
#include "Pal/debug/dbghelp_symbols.h"
