#pragma once
// The one mapping from a caught exception to an HRESULT. Every catch boundary
// of the library calls ClassifyCaughtException() inside its catch (...) and
// takes the HRESULT from it; a boundary whose contract names other codes
// (the adaptor's: E_FAIL for every standard exception) decides from kind.
//
//   CAtlException            its own HRESULT
//   _com_error               its own HRESULT
//   CBlyMemoryException,
//   std::bad_alloc           E_OUTOFMEMORY
//   CBlyException            its own HRESULT
//   other std::exception     E_FAIL
//   anything else            E_FAIL

#include "common/atlexception.h"
#include "common/blyexception.h"

#include <comdef.h>
#include <windows.h>

#include <exception>
#include <new>

namespace orva {

enum class CaughtKind {
    Atl,      // CAtlException
    Com,      // _com_error
    Memory,   // CBlyMemoryException, std::bad_alloc
    Bly,      // CBlyException
    Std,      // any other std::exception
    Unknown,  // anything else
};

struct CaughtException {
    CaughtKind kind;
    HRESULT hr;
    // what() of a standard exception, else "".
    const char* what;
};

// Only inside a catch block: rethrows the exception in flight to sort it.
inline CaughtException ClassifyCaughtException() noexcept
{
    try {
        throw;
    } catch (const CAtlException& e) {
        return {CaughtKind::Atl, e.m_hr, ""};
    } catch (const _com_error& e) {
        return {CaughtKind::Com, e.Error(), ""};
    } catch (const CBlyMemoryException& e) {
        return {CaughtKind::Memory, E_OUTOFMEMORY, e.what()};
    } catch (const std::bad_alloc& e) {
        return {CaughtKind::Memory, E_OUTOFMEMORY, e.what()};
    } catch (const CBlyException& e) {
        return {CaughtKind::Bly, e.hr(), e.what()};
    } catch (const std::exception& e) {
        return {CaughtKind::Std, E_FAIL, e.what()};
    } catch (...) {
        return {CaughtKind::Unknown, E_FAIL, ""};
    }
}

// Only inside a catch block.
inline HRESULT HResultFromCaughtException() noexcept
{
    return ClassifyCaughtException().hr;
}

}  // namespace orva
