#pragma once
// Counts the BSTRs and SAFEARRAYs that the test program allocates and frees,
// so that a test fails when one leaks or is freed twice.
//
//     TEST(Thing, FreesWhatItAllocates)
//     {
//         orva::test::OleAllocScope scope;   // fails the test at its end on a leak or a double free
//         ...
//     }
//
// How: the first scope patches the test program's own import table for the
// oleaut32 entry points that allocate, free or hand over BSTRs and SAFEARRAYs
// (SysAlloc*, SysReAlloc*, SysFreeString, SafeArrayCreate*, SafeArrayCopy,
// SafeArrayDestroy*, SafeArrayGet/PutElement, SafeArrayRedim, VariantClear,
// VariantCopy, VariantChangeType*). The product is linked statically into each
// test program, so its calls and the test's own go through that table. A set
// of live objects is kept under a lock.
//
// While a scope is open, what is freed is held back (not given back to the
// allocator) until the outermost scope ends, so that a second free of the same
// pointer is certain to be a double free and never a reuse of the memory. A
// double free is reported and not passed on.
//
// Limits:
// - BSTRs and SAFEARRAYs made or freed inside a separate DLL (a stand-in, the
//   product DLL) are not counted, unless CountOleAllocationsOf is called for
//   that module; ownership handed to such a DLL that frees it shows as a leak.
// - Objects that oleaut32 or COM make internally for the program without one
//   of the calls above (marshalled out-parameters, for example) are unknown:
//   their frees are counted but are no error, their leaks are not seen.
#include <string>
#include <vector>
#include <windows.h>

namespace orva::test {

struct OleAllocReport {
    // Since the scope began.
    unsigned bstrAllocations = 0;
    unsigned bstrFrees = 0;
    unsigned arrayAllocations = 0;
    unsigned arrayFrees = 0;
    std::vector<std::string> leaks;        // one line per BSTR or SAFEARRAY made in the scope and still alive
    std::vector<std::string> doubleFrees;  // one line per free of something already freed

    bool clean() const { return leaks.empty() && doubleFrees.empty(); }
    std::string describe() const;
};

class OleAllocScope {
public:
    OleAllocScope();
    // Adds a test failure with the report unless it is clean or finish() was called.
    ~OleAllocScope();
    OleAllocScope(const OleAllocScope&) = delete;
    OleAllocScope& operator=(const OleAllocScope&) = delete;

    // What happened so far; the scope stays open.
    OleAllocReport report() const;
    // Ends the scope and returns its report; the destructor then reports nothing.
    OleAllocReport finish();

private:
    unsigned long long m_start;
    unsigned m_counts[4];
    bool m_open = true;
};

// Counts the calls of another module (a stand-in DLL loaded by the test) too.
// False when the module does not import oleaut32.
bool CountOleAllocationsOf(HMODULE module);

}  // namespace orva::test
