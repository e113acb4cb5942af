// A shared object that loads but is no device plugin.
extern "C" int glacio_not_a_plugin() { return 0; }
