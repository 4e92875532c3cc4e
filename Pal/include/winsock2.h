#pragma once
// Winsock 2: TCP and UDP sockets, poll and event selection.
#include "Pal/winsock/winsock2.h"
