#pragma once
// Replaces one imported function in the test program's own import table for
// the patch's lifetime, so that a test can make a system or run-time call fail
// (the product is linked into the test program and calls through that table).

#include <windows.h>

namespace orva_test {

class ImportPatch {
public:
    // dll as the import table names it ("msvcrt.dll", "KERNEL32.dll"), case-insensitive.
    ImportPatch(const char* dll, const char* function, void* replacement);
    ~ImportPatch();
    ImportPatch(const ImportPatch&) = delete;
    ImportPatch& operator=(const ImportPatch&) = delete;

    bool Applied() const { return m_slot != nullptr; }
    // The function the table held before.
    void* Original() const { return m_original; }

private:
    void** m_slot = nullptr;
    void* m_original = nullptr;
};

}  // namespace orva_test
