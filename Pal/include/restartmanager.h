#include "Pal/rm/restartmanager.h"
