#pragma once
#include "Pal/shell/shlobj.h"
