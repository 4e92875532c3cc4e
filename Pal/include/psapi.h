#include "Pal/process/processhandles.h"
