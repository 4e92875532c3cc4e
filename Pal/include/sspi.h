#pragma once
// SSPI: security packages, credentials, contexts and message protection.
#include <windows.h>
#include "Pal/sspi/sspi.h"
