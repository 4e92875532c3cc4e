#include "Pal/security/authz.h"
