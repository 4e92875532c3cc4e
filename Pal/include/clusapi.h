#pragma once
#include "Pal/cluster/clusapi.h"
