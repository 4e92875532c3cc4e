#pragma once
#include "Pal/shell/shlwapi.h"
