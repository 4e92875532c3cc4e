#pragma once
// CryptoAPI: providers, keys, encryption and hashes.
#include <windows.h>
#include "Pal/crypto/wincrypt.h"
