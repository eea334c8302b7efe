// The one GUID-to-text conversion in its two forms.
#include "common/guidtext.h"

#include <gtest/gtest.h>

namespace {

// One row: a GUID and its two expected spellings, upper case in braces and bare lower case.
struct GuidCase {
    GUID guid;
    const wchar_t* registry;
    const wchar_t* bare;
};

TEST(GuidTextForms, AreTheSameCharactersInTwoSpellings)
{
    // The middle row has a different value in every byte, so swapped bytes or fields show up. Its
    // last eight bytes print in array order: 0x82, 0x93 become the group 8293.
    const GuidCase cases[] = {
        {GUID_NULL, L"{00000000-0000-0000-0000-000000000000}", L"00000000-0000-0000-0000-000000000000"},
        {{0x0a1b2c3d, 0x4e5f, 0x6071, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}},
         L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}",
         L"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"},
        {{0xffffffff, 0xffff, 0xffff, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
         L"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}",
         L"ffffffff-ffff-ffff-ffff-ffffffffffff"},
    };
    for (const GuidCase& c : cases) {
        EXPECT_EQ(orva::GuidToRegistryText(c.guid), c.registry);
        EXPECT_EQ(orva::GuidToBareLowerText(c.guid), c.bare);
    }
}

}  // namespace
