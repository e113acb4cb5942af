// Symbol visibility of the host framework's own classes.
//
// The plugin is compiled with hidden visibility so that it exports nothing but
// its entry point. The host classes it derives from and calls into live in the
// host process: their vtables, type information and member functions must keep
// default visibility so that the plugin's references stay undefined in the .so
// and are bound to the host's definitions when the plugin is loaded.
#pragma once

#define HOST_API __attribute__((visibility("default")))
