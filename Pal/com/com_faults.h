#pragma once
// Test seam: failures of the COM base functions. The next `times` calls of
// the function answer the HRESULT instead of doing their work (-1: every
// call; 0 removes the entry).
#include "Pal/base/wintypes.h"

namespace pal::com {

enum class ComCall { CreateGuid };

void InjectComFault(ComCall call, HRESULT result, int times);
void ClearComFaults();

}  // namespace pal::com
