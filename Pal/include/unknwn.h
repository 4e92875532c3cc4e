#pragma once
#include "Pal/com/unknwn.h"
