#pragma once
#include <windows.h>
#include "Pal/com/oleauto.h"
