#pragma once
// CNG: algorithm providers and key derivation.
#include <windows.h>
#include "Pal/crypto/bcrypt.h"
