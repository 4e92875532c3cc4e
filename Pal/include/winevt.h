#pragma once
// The event log query functions.
#include "Pal/eventlog/winevt.h"
