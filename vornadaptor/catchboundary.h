#pragma once
// The adaptor's catch boundaries, written once. An operation that returns an
// HRESULT turns what it throws into one; a thread procedure (and whatever a
// library thread calls on others' behalf: jobs, peers, callbacks) contains it,
// since an exception leaving a thread ends the host process. Both log at level 4.

#include "vornadaptor/vornlog.h"

#include <atlexcept.h>

#include <exception>

// A CAtlException gives its own HRESULT, anything else E_FAIL.
template <class Body>
HRESULT CatchBoundary(const spdlog::source_loc& where, Body&& body) noexcept
{
    try {
        return body();
    } catch (const CAtlException& e) {
        LogFormatted(GetThreadLogger().logger.get(), LogError, where, "CAtlException occured hr=0x%x", e.m_hr);
        return e.m_hr;
    } catch (const std::exception& e) {
        LogFormatted(GetThreadLogger().logger.get(), LogError, where, "std::exception occured %s", e.what());
    } catch (...) {
        LogFormatted(GetThreadLogger().logger.get(), LogError, where, "Unknown exception occured");
    }
    return E_FAIL;
}

// Runs body; whatever it throws is logged and dropped, and the thread goes on.
template <class Body>
void RunThreadGuarded(const spdlog::source_loc& where, Body&& body) noexcept
{
    CatchBoundary(where, [&]() -> HRESULT {
        body();
        return S_OK;
    });
}
