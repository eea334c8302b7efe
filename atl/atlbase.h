#pragma once
// The ATL-compatible base layer: exceptions, COM reference and BSTR owners,
// VARIANT owner, registry key owner, critical sections, text conversions.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include "atlexcept.h"
#include "atlcomptr.h"
#include "atlcombstr.h"
#include "atlcomvariant.h"
#include "atlregkey.h"
#include "atlcritsec.h"
#include "atlconv.h"
