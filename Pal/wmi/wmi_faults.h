#pragma once
// Test seams of the WMI client: making the text source, a context object, the
// unsecured apartment or one of its stubs fails with a chosen HRESULT, and so
// does reading a property of objects.
#include <optional>
#include <string>

#include "Pal/base/wintypes.h"

namespace pal::wmi {

enum class HelperClass { TextSource, Context, UnsecuredApartment, ObjectStub };

// The next `times` creations of the class (-1: every one) fail with hr
// (ObjectStub: IUnsecuredApartment::CreateObjectStub).
void InjectCreateFault(HelperClass cls, HRESULT hr, int times = -1);
void ClearCreateFaults();
// Whether a creation of the class is to fail now; the HRESULT when it is.
std::optional<HRESULT> TakeCreateFault(HelperClass cls);

// How many stubs of the unsecured apartment exist (tests).
int LiveObjectStubs();

// The next `times` IWbemClassObject::Get calls (-1: every one) for the
// property (any letter case) of an object whose __PATH contains pathPart (an
// empty part: every object) fail with hr.
void InjectGetFault(const std::u16string& property, const std::u16string& pathPart, HRESULT hr, int times = -1);
void ClearGetFaults();

}  // namespace pal::wmi
