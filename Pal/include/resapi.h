#pragma once
// The cluster resource utilities.
#include "Pal/volumes/resutils.h"
