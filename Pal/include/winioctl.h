#pragma once
// Device and file-system control codes.
#include "Pal/files/fsctl.h"
