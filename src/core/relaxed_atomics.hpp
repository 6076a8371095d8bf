#pragma once
// Relaxed atomic access to plain integers that several threads touch at once,
// as std::atomic_ref gives it: Apple's libc++ gained atomic_ref only in its
// latest releases. The builtins are GCC's and clang's, the same instructions.

#include <type_traits>

namespace tavix {

template <class T>
T load_relaxed(const T& word) {
    static_assert(std::is_integral_v<T> && __atomic_always_lock_free(sizeof(T), 0));
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
}

template <class T>
void store_relaxed(T& word, std::type_identity_t<T> value) {
    static_assert(std::is_integral_v<T> && __atomic_always_lock_free(sizeof(T), 0));
    __atomic_store_n(&word, value, __ATOMIC_RELAXED);
}

template <class T>
T fetch_or_relaxed(T& word, std::type_identity_t<T> bits) {
    static_assert(std::is_integral_v<T> && __atomic_always_lock_free(sizeof(T), 0));
    return __atomic_fetch_or(&word, bits, __ATOMIC_RELAXED);
}

template <class T>
T fetch_and_relaxed(T& word, std::type_identity_t<T> bits) {
    static_assert(std::is_integral_v<T> && __atomic_always_lock_free(sizeof(T), 0));
    return __atomic_fetch_and(&word, bits, __ATOMIC_RELAXED);
}

} // namespace tavix
