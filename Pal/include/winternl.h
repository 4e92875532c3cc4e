#pragma once
// Native types and functions of "ntdll.dll".
#include "Pal/files/ntfile.h"
