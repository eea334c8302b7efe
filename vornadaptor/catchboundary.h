#pragma once
// The adaptor's catch boundaries, written once. An operation that returns an
// HRESULT turns what it throws into one; a thread procedure (and whatever a
// library thread calls on others' behalf: jobs, peers, callbacks) contains it,
// since an exception leaving a thread ends the host process. Both log at level 4.

#include "common/caught_exception.h"
#include "vornadaptor/vornlog.h"

// Only inside a catch block: logs the exception in flight the adaptor's way
// and gives the adaptor's code for it (a CAtlException's own HRESULT, else E_FAIL).
inline HRESULT ReportCaughtException(const spdlog::source_loc& where) noexcept
{
    const orva::CaughtException caught = orva::ClassifyCaughtException();
    spdlog::logger* logger = GetThreadLogger().logger.get();
    switch (caught.kind) {
    case orva::CaughtKind::Atl:
        LogFormatted(logger, LogError, where, "CAtlException occured hr=0x%x", caught.hr);
        return caught.hr;
    case orva::CaughtKind::Memory:
    case orva::CaughtKind::Bly:
    case orva::CaughtKind::Std:
        LogFormatted(logger, LogError, where, "std::exception occured %s", caught.what);
        return E_FAIL;
    case orva::CaughtKind::Com:
    case orva::CaughtKind::Unknown:
        break;
    }
    LogFormatted(logger, LogError, where, "Unknown exception occured");
    return E_FAIL;
}

template <class Body>
HRESULT CatchBoundary(const spdlog::source_loc& where, Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return ReportCaughtException(where);
    }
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
