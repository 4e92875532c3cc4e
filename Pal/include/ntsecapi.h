#include "Pal/security/ntsecapi.h"
