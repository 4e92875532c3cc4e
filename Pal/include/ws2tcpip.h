#pragma once
#include "Pal/winsock/ws2tcpip.h"
