#pragma once
#include <windows.h>
#include "Pal/security/atlsecurity.h"
