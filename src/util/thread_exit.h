#pragma once

namespace quobel::util {

// Runs fn(arg) on the calling thread when it ends, after its own code has
// returned; callbacks of one thread run in the reverse order of registration.
// Takes the place of a thread_local object with a destructor, which mingw-w64
// runs after the thread's heap state is gone (a known mingw/GCC fault).
void AtThreadExit(void (*fn)(void*), void* arg);

}  // namespace quobel::util
