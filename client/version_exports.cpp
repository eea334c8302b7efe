// placeholder until the module state lands
extern "C" __declspec(dllexport) int GetServerVersion() { return 0; }
