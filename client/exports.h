#pragma once
// The library's exported C functions: declared once, in the header that the
// hosts get (include/orvaclientcom_exports.h).
#include "include/orvaclientcom_exports.h"
