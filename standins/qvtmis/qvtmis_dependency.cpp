// A library that qvtmis_dependent.dll imports, as a suite library imports
// others of its own. It is built into a folder of its own, so that a test
// decides where it can be found.
#define QVTMIS_DEPENDENCY_EXPORT extern "C" __declspec(dllexport)

QVTMIS_DEPENDENCY_EXPORT int __cdecl QvtmisDependency_Answer()
{
    return 42;
}
