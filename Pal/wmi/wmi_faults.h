#pragma once
// Test seam of the WMI client's helper classes: making the text source or a
// context object fails with a chosen HRESULT.
#include "Pal/base/wintypes.h"

namespace pal::wmi {

enum class HelperClass { TextSource, Context };

// The next `times` creations of the class (-1: every one) fail with hr.
void InjectCreateFault(HelperClass cls, HRESULT hr, int times = -1);
void ClearCreateFaults();

}  // namespace pal::wmi
