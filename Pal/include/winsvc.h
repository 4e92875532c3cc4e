#pragma once
// The service control manager.
#include "Pal/services/winsvc.h"
