#pragma once
// Command-line splitting.
#include "Pal/cmdline/cmdline.h"
