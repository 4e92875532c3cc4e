#pragma once
// The Filter Manager's user-mode functions.
#include "Pal/filter/fltuser.h"
