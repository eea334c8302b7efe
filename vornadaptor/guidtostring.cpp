/*
 * Turns a GUID into an ATL string through the shared formatter.
 */
#include "vornadaptor/guidtostring.h"

#include "common/guidtext.h"

CString GuidToString(const GUID& guid)
{
    return CString(orva::GuidToBareLowerText(guid).c_str());
}
