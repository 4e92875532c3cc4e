#pragma once
// The registry functions.
#include "Pal/registry/winreg.h"
