#pragma once
#include <windows.h>
#include "Pal/com/oleauto.h"
#include "Pal/com/variant.h"
#include "Pal/com/safearray.h"
