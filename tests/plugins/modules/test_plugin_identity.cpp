// The identity of one test plug-in library: compiled into each library on its own, beside the
// plug-in code they share, so that a test can tell which library answered.
extern "C" __attribute__((visibility("hidden"))) const char zav_test_plugin_identity[] =
    ZAV_TEST_PLUGIN_IDENTITY;
