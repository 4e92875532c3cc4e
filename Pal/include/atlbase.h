#pragma once
// The COM wrapper classes this system uses.
#include <windows.h>
#include "Pal/com/atlexcept.h"
#include "Pal/com/atlcomcli.h"
