#pragma once
// The volume shadow copy service, requester side.
#include "Pal/vss/vss.h"
