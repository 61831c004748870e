// Which sanitizer runtime the running test program was linked with. The address build compiles
// the test code as the plain build does (see tests/CMakeLists.txt), so the compiler's
// __SANITIZE_ADDRESS__ says nothing there; the runtime's own entry points do. Each is declared
// weak: in a program without that runtime its address is null.
#pragma once

extern "C" {
void __asan_init() __attribute__((weak));
void __tsan_init() __attribute__((weak));
}

namespace tavrin::kit {

inline bool under_address_sanitizer() { return &::__asan_init != nullptr; }
inline bool under_thread_sanitizer() { return &::__tsan_init != nullptr; }
// The sanitizers replace the C library's heap and slow every instrumented call down.
inline bool under_sanitizer() { return under_address_sanitizer() || under_thread_sanitizer(); }

}  // namespace tavrin::kit
