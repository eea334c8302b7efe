#pragma once
// Checks on what a folder's security lets others do.
#include <gtest/gtest.h>

#include <string>

namespace orva::test {

// Succeeds when no allowing entry of the object's DACL grants a write right to
// anyone but SYSTEM, the Administrators and the owner.
::testing::AssertionResult OnlySystemAdminsOrOwnerMayWrite(const std::string& path);

}  // namespace orva::test
