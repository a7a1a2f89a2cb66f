#pragma once
// Which sanitizer instruments this build: the card tells them about its fibers and memory.
#if defined(__SANITIZE_ADDRESS__)
#define SOFTCARD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOFTCARD_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define SOFTCARD_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SOFTCARD_TSAN 1
#endif
#endif
