/*
 * Reads a file's or folder's owner and DACL and walks the entries, failing at the first allowing
 * entry that gives a write right to someone outside the accepted accounts. An unreadable
 * descriptor or entry also counts as a failure, and the message names the path and the cause.
 */
#include "write_access.h"

#include "common/unique_handle.h"

#include <aclapi.h>
#include <windows.h>

namespace orva::test {

::testing::AssertionResult OnlySystemAdminsOrOwnerMayWrite(const std::string& path)
{
    // The rights are listed singly because FILE_GENERIC_WRITE also contains READ_CONTROL and
    // SYNCHRONIZE, which read-only entries carry too.
    constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                   FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                   GENERIC_ALL;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    const DWORD read = GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                             &dacl, nullptr, &raw);
    // Both owner and dacl point into this one block, so it must live until the loop is done.
    orva::unique_local_mem held(raw);
    if (read != ERROR_SUCCESS)
        return ::testing::AssertionFailure() << path << ": security not readable, error " << read;
    // A missing DACL grants everything, whereas an empty one grants nothing and passes with zero
    // rounds of the loop.
    if (!dacl)
        return ::testing::AssertionFailure() << path << ": no DACL, everyone may write";
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)))
            return ::testing::AssertionFailure() << path << ": ACE " << i << " not readable";
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || !(ace->Mask & kWriteRights))
            continue;
        PSID sid = &ace->SidStart;
        if (!IsWellKnownSid(sid, WinLocalSystemSid) && !IsWellKnownSid(sid, WinBuiltinAdministratorsSid) &&
            !(owner && EqualSid(sid, owner)))
            return ::testing::AssertionFailure() << path << ": ACE " << i << " grants write to someone else";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace orva::test
