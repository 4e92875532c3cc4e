#include "Pal/security/sddl.h"
