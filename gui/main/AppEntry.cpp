// The library's one entry (defined with the application object), kept in
// the shared library by this reference.
extern "C" int TandrelAppMain(int argc, char** argv);
[[maybe_unused]] static int (*const g_entry)(int, char**) = &TandrelAppMain;
