#pragma once
// The settings node is shared with the hosts: declared once, in their header.
#include "include/blysettings.h"
