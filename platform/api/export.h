#pragma once

// Marks the classes and functions of the platform's public API: those a shared libtulkan_platform
// exports. The library is compiled with hidden visibility, so everything else in it (transport,
// peers, the event loop, the wire format) stays internal and may change without breaking the
// programs built against it. In a static library the mark changes nothing.

#define TULKAN_PLATFORM_EXPORT __attribute__((visibility("default")))
