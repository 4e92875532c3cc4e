#pragma once
#include "Pal/winsock/mstcpip.h"
