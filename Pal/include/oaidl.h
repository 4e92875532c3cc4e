#pragma once
#include <windows.h>
#include "Pal/com/errorinfo.h"
