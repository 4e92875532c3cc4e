#pragma once
// Low-level CRT file functions by Windows path.
#include "Pal/crtio/crtio.h"
