#pragma once
// The ATL-compatible base layer: exceptions, COM reference and BSTR owners,
// VARIANT owner, registry key owner, critical sections.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include "atlexcept.h"
#include "atlcomptr.h"
#include "atlcombstr.h"
