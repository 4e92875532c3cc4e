#pragma once
// The WMI client interfaces.
#include <windows.h>
#include "Pal/wmi/wbemcli.h"
