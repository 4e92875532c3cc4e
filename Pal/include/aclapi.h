#pragma once
// Access control lists and the security descriptors of files.
#include "Pal/security/aclapi.h"
