#pragma once
// COM start-up, object creation and call security.
#include <windows.h>
#include "Pal/com/apartment.h"
#include "Pal/com/coclass.h"
#include "Pal/com/cocancel.h"
#include "Pal/com/cosecurity.h"
