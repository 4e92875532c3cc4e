#pragma once
// The WMI client of the common library.
#include "Basekit/win/wmi/wmi_com.h"
#include "Basekit/win/wmi/wmi_enumerator.h"
#include "Basekit/win/wmi/wmi_invoker.h"
#include "Basekit/win/wmi/wmi_method.h"
#include "Basekit/win/wmi/wmi_object.h"
