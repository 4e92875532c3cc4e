#pragma once
// Version resources.
#include "Pal/modules/winver.h"
