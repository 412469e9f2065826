// Whether the program runs under a sanitizer whose allocator reserves far
// more address space than the program uses, which address-space limits and
// resident-size checks must allow for.
#ifndef HALVO_TEST_SANITIZERS_H
#define HALVO_TEST_SANITIZERS_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HALVO_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define HALVO_SANITIZED_ALLOCATOR 1
#endif
#endif

#endif
