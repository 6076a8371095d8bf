// Metal Shading Language's vocabulary for kernels compiled as C++ by the
// emulated device: the .metal file stays valid MSL and is included after this
// header (through <metal_stdlib>), as the copy msl/prepare_metal_source.cmake
// makes of it; msl_compat_end.hpp takes the keywords back.
//
// Faithful where kernels go wrong on an Apple GPU: atomics are 32-bit only,
// barriers and simdgroup functions meet the other threads through the
// emulator's scheduler, and under clang each address space is a distinct
// pointer type, so a pointer passed from one space to another does not
// compile. GCC, which builds the emulator, keeps one flat space, so that the
// sanitizer sees every access.

#ifndef TAVIX_MSL_COMPAT_DECLARATIONS
#define TAVIX_MSL_COMPAT_DECLARATIONS

#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "backends/metal/emulated/kernel_hooks.hpp"

#if defined(__clang__) && !defined(TAVIX_MSL_FLAT_ADDRESS_SPACES)
// Besides the keywords, this decides how many sets of atomic functions exist. Without it device
// and threadgroup expand to nothing, and a second set would redefine the first.
#define TAVIX_MSL_ADDRESS_SPACES 1
#endif

typedef unsigned char uchar;
typedef unsigned short ushort;
typedef unsigned int uint;
typedef unsigned long ulong;
// Fails the build where long is 32 bits wide, as on 64-bit Windows. There a kernel's long and
// ulong buffers would be read with the wrong stride.
static_assert(sizeof(long) == 8 && sizeof(ulong) == 8, "MSL's long is 64-bit");

namespace tavix::mtl::emu {
// Storage and component access only, with no operators: under GCC a kernel that adds two vectors,
// or calls simd_sum on one, does not compile. The primary template stays undefined, so a width
// other than 2, 3 or 4 is an error too.
template <class T, int N> struct msl_vec;
template <class T> struct msl_vec<T, 2> { T x, y; };
template <class T> struct msl_vec<T, 3> { T x, y, z; };
template <class T> struct msl_vec<T, 4> { T x, y, z, w; };
} // namespace tavix::mtl::emu

#if defined(__clang__)
// Clang's extended vectors bring component-wise arithmetic and swizzles with them. The name is
// pasted from type and width, so uint and 2 give uint2.
#define TAVIX_MSL_VECTOR(T, N) typedef T T##N __attribute__((ext_vector_type(N)));
#else
#define TAVIX_MSL_VECTOR(T, N) typedef tavix::mtl::emu::msl_vec<T, N> T##N;
#endif
// Each expansion ends its typedef with its own semicolon, which is why the uses below carry none.
#define TAVIX_MSL_VECTORS(T) TAVIX_MSL_VECTOR(T, 2) TAVIX_MSL_VECTOR(T, 3) TAVIX_MSL_VECTOR(T, 4)
TAVIX_MSL_VECTORS(uint)
TAVIX_MSL_VECTORS(int)
TAVIX_MSL_VECTORS(ushort)
TAVIX_MSL_VECTORS(short)
TAVIX_MSL_VECTORS(uchar)
TAVIX_MSL_VECTORS(float)
TAVIX_MSL_VECTORS(ulong)
TAVIX_MSL_VECTORS(long)
#undef TAVIX_MSL_VECTORS
#undef TAVIX_MSL_VECTOR

// Where a barrier or simdgroup function is called from, taken at the call.
#if defined(__has_builtin)
#if __has_builtin(__builtin_COLUMN)
#define TAVIX_MSL_COLUMN __builtin_COLUMN()
#endif
#endif
#ifndef TAVIX_MSL_COLUMN
#define TAVIX_MSL_COLUMN 0u
#endif
#define TAVIX_MSL_SITE_PARAMS                                                                                          \
    unsigned tavix_line = __builtin_LINE(), unsigned tavix_column = TAVIX_MSL_COLUMN,                                  \
             const char *tavix_file = __builtin_FILE()
#define TAVIX_MSL_SITE                                                                                                 \
    tavix::mtl::emu::SyncSite { tavix_file, tavix_line, tavix_column }

#if defined(TAVIX_MSL_ADDRESS_SPACES)
#define TAVIX_MSL_DEVICE __attribute__((address_space(1)))
#define TAVIX_MSL_THREADGROUP __attribute__((address_space(3)))
#else
#define TAVIX_MSL_DEVICE
#define TAVIX_MSL_THREADGROUP
#endif

namespace metal {

// One bit per kind of memory, so that flags can be combined. The barriers below leave the argument
// unnamed: whatever flags are given, the threads meet in the same way.
enum class mem_flags : unsigned { mem_none = 0, mem_device = 1, mem_threadgroup = 2, mem_texture = 4 };
// A scoped enum has no | of its own. mem_device | mem_threadgroup becomes 1 | 2 = 3, a value
// without an enumerator but valid for the underlying type.
constexpr mem_flags operator|(mem_flags a, mem_flags b) {
    return static_cast<mem_flags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

// Every thread of the threadgroup must reach the same call; one that returns
// or waits elsewhere fails the command buffer.
inline void threadgroup_barrier(mem_flags, TAVIX_MSL_SITE_PARAMS) {
    // The site comes from the default arguments, so it names the kernel's line and not this one.
    // Where the compiler has no column builtin the column is 0, and two barriers written on one
    // line count as the same call.
    tavix::mtl::emu::threadgroup_barrier_at(TAVIX_MSL_SITE);
}

// ---- simdgroup functions, evaluated once every active lane has arrived ----

namespace simd_detail {

// Copying the bytes avoids reading slot.in through a pointer of another type. T must be the type
// the lane passed in, since the slot does not record it.
template <class T> T load(const tavix::mtl::emu::SimdSlot& slot) {
    T value;
    std::memcpy(&value, slot.in, sizeof(T));
    return value;
}
// Writes through the pointer the waiting lane left in its slot, never into slot.in. A combine may
// therefore store results lane by lane while later lanes still read the original inputs.
template <class T> void store(const tavix::mtl::emu::SimdSlot& slot, const T& value) {
    std::memcpy(slot.out, &value, sizeof(T));
}
// Integer sums wrap as they do on the GPU.
template <class T> T add(T a, T b) {
    // Signed overflow is undefined in C++, so the addition is done unsigned and cast back:
    // 2147483647 + 1 gives -2147483648, and for ushort 65535 + 1 gives 0. bool is kept out because
    // std::make_unsigned does not accept it.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
    } else {
        // Floats and vectors land here, and so does any other type with a + of its own.
        return a + b;
    }
}
// The lane must be below 32, as a wider shift of a 32-bit mask is undefined. Callers with a
// computed lane check its range first.
inline bool active(uint32_t mask, unsigned lane) { return (mask >> lane) & 1u; }

// Two passes, because the total is known only after the last lane is read. With lanes 0 and 2
// active holding 5 and 7, both receive 12. Inactive lanes must not be stored to: their slot may
// still hold the out pointer of an earlier call.
template <class T> void sum(tavix::mtl::emu::SimdSlot* s, uint32_t mask) {
    T total{};
    for (unsigned i = 0; i < 32; ++i)
        if (active(mask, i)) total = add(total, load<T>(s[i]));
    for (unsigned i = 0; i < 32; ++i)
        if (active(mask, i)) store(s[i], total);
}
// Runs through the lanes in ascending order, and an inactive lane adds nothing. Inputs 3, 1, 4
// give 0, 3, 4 when exclusive and 3, 4, 8 when inclusive; the two forms differ only in whether the
// lane's own value is added before or after the store.
template <class T, bool Inclusive> void prefix_sum(tavix::mtl::emu::SimdSlot* s, uint32_t mask) {
    T running{};
    for (unsigned i = 0; i < 32; ++i) {
        if (!active(mask, i)) continue;
        T own = load<T>(s[i]);
        if (Inclusive) running = add(running, own);
        store(s[i], running);
        if (!Inclusive) running = add(running, own);
    }
}
// The first active lane seeds the result. Starting from the zero in best instead would make the
// minimum of 5 and 9 come out as 0.
template <class T, bool Max> void extreme(tavix::mtl::emu::SimdSlot* s, uint32_t mask) {
    bool any = false;
    T best{};
    for (unsigned i = 0; i < 32; ++i) {
        if (!active(mask, i)) continue;
        T v = load<T>(s[i]);
        // Strict comparisons keep the earlier lane on a tie. A NaN in a later lane never replaces
        // the result, while one in the first active lane stays, since comparisons with it are
        // false.
        if (!any || (Max ? best < v : v < best)) best = v;
        any = true;
    }
    for (unsigned i = 0; i < 32; ++i)
        if (active(mask, i)) store(s[i], best);
}
// Reading an inactive lane is undefined on the GPU; here it reads zero.
template <class T> void shuffle(tavix::mtl::emu::SimdSlot* s, uint32_t mask) {
    for (unsigned i = 0; i < 32; ++i) {
        if (!active(mask, i)) continue;
        // Each lane brings its own operand, so lanes may read from different sources in one call.
        // The range test must come before active(), which cannot shift by 32 or more.
        unsigned from = s[i].operand;
        store(s[i], from < 32 && active(mask, from) ? load<T>(s[from]) : T{});
    }
}
// Lanes whose source falls outside the simdgroup keep their own value.
template <class T, int Direction> void shuffle_shift(tavix::mtl::emu::SimdSlot* s, uint32_t mask) {
    for (unsigned i = 0; i < 32; ++i) {
        if (!active(mask, i)) continue;
        // Signed arithmetic lets a source before lane 0 show up as negative instead of wrapping
        // round. With direction 1 and operand 4, lane 3 reads lane 7 and lane 30 would read 34;
        // with direction -1, lane 2 would read -2.
        long from = static_cast<long>(i) + Direction * static_cast<long>(s[i].operand);
        T own = load<T>(s[i]);
        if (from < 0 || from >= 32) {
            store(s[i], own);
        } else {
            // An inactive source inside the simdgroup is a different case from one outside it:
            // this lane then gets zero and not its own value.
            store(s[i], active(mask, static_cast<unsigned>(from)) ? load<T>(s[from]) : T{});
        }
    }
}
template <class T> void shuffle_xor(tavix::mtl::emu::SimdSlot* s, uint32_t mask) {
    for (unsigned i = 0; i < 32; ++i) {
        if (!active(mask, i)) continue;
        // Masking with 31 keeps the source in range, so no bounds test is needed, and operand 33
        // acts like 1. With operand 3, lane 5 reads lane 6 and lane 6 reads lane 5, a swap.
        unsigned from = (i ^ s[i].operand) & 31u;
        store(s[i], active(mask, from) ? load<T>(s[from]) : T{});
    }
}
// The scheduler calls the combine of a waiting group without testing it for null, so a pure
// meeting point needs a function that does no work.
inline void nothing(tavix::mtl::emu::SimdSlot*, uint32_t) {}

// Hands the value to the scheduler and returns once the group's combine has filled result. Both
// variables live in this waiting call, so the pointer stays valid until then. Lanes are grouped by
// the combine's address as well as by site, so two instantiations for different types do not mix.
// With no scheduler running on the host thread, the hook does nothing and the zeroed result is
// returned.
template <class T> T call(tavix::mtl::emu::SimdCombine combine, T value, uint32_t operand, tavix::mtl::emu::SyncSite site) {
    // The scheduler copies by a size it learns at run time and does not check it. This assertion
    // is what keeps that copy inside slot.in.
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(tavix::mtl::emu::SimdSlot::in),
                  "simdgroup functions take scalars and small vectors");
    T result{};
    tavix::mtl::emu::simd_exchange_at(site, combine, &value, sizeof(T), &result, operand);
    return result;
}

} // namespace simd_detail

template <class T> T simd_sum(T x, TAVIX_MSL_SITE_PARAMS) {
    // The site is passed on explicitly. If the helper took its own default arguments, every
    // simd_sum in a kernel would appear to come from this one line, and lanes on different paths
    // would be summed together.
    return simd_detail::call(&simd_detail::sum<T>, x, 0, TAVIX_MSL_SITE);
}
template <class T> T simd_prefix_exclusive_sum(T x, TAVIX_MSL_SITE_PARAMS) {
    return simd_detail::call(&simd_detail::prefix_sum<T, false>, x, 0, TAVIX_MSL_SITE);
}
template <class T> T simd_prefix_inclusive_sum(T x, TAVIX_MSL_SITE_PARAMS) {
    return simd_detail::call(&simd_detail::prefix_sum<T, true>, x, 0, TAVIX_MSL_SITE);
}
template <class T> T simd_min(T x, TAVIX_MSL_SITE_PARAMS) {
    return simd_detail::call(&simd_detail::extreme<T, false>, x, 0, TAVIX_MSL_SITE);
}
template <class T> T simd_max(T x, TAVIX_MSL_SITE_PARAMS) {
    return simd_detail::call(&simd_detail::extreme<T, true>, x, 0, TAVIX_MSL_SITE);
}
template <class T> T simd_shuffle(T x, ushort lane, TAVIX_MSL_SITE_PARAMS) {
    // The ushort operand is widened to 32 bits, so a kernel that passes -1 asks for lane 65535,
    // which is out of range and reads zero.
    return simd_detail::call(&simd_detail::shuffle<T>, x, lane, TAVIX_MSL_SITE);
}
template <class T> T simd_broadcast(T x, ushort lane, TAVIX_MSL_SITE_PARAMS) {
    // A broadcast is a shuffle in which the lanes name the same source. Nothing checks that they
    // agree; a lane that names another one reads from there.
    return simd_detail::call(&simd_detail::shuffle<T>, x, lane, TAVIX_MSL_SITE);
}
template <class T> T simd_shuffle_down(T x, ushort delta, TAVIX_MSL_SITE_PARAMS) {
    // Values move towards lower lanes: lane i receives the value of lane i + delta.
    return simd_detail::call(&simd_detail::shuffle_shift<T, 1>, x, delta, TAVIX_MSL_SITE);
}
template <class T> T simd_shuffle_up(T x, ushort delta, TAVIX_MSL_SITE_PARAMS) {
    // Values move towards higher lanes: lane i receives the value of lane i - delta.
    return simd_detail::call(&simd_detail::shuffle_shift<T, -1>, x, delta, TAVIX_MSL_SITE);
}
template <class T> T simd_shuffle_xor(T x, ushort mask, TAVIX_MSL_SITE_PARAMS) {
    // Here mask is the operand combined with the lane number, not the set of active lanes.
    return simd_detail::call(&simd_detail::shuffle_xor<T>, x, mask, TAVIX_MSL_SITE);
}

// The lanes of a simd_ballot whose predicate held, as a bit mask.
class simd_vote {
public:
    using vote_t = ulong;
    // simd_ballot needs an empty vote to be filled in later. With both masks zero, any() is false
    // and all() is true.
    constexpr simd_vote() = default;
    constexpr simd_vote(vote_t votes, vote_t active) : votes_(votes), active_(active) {}
    // Explicit, so the bit mask comes out only through a cast and a vote is not taken for a number
    // by accident.
    explicit constexpr operator vote_t() const { return votes_; }
    constexpr bool any() const { return votes_ != 0; }
    // Compares with the lanes that took part, not with all 32 bits. If only lanes 0 to 2 are
    // active and all three agree, votes and active are both 7 and the answer is true.
    constexpr bool all() const { return votes_ == active_; }

private:
    // As ballot builds it, a subset of active_: bits are set for active lanes only. The class must
    // stay trivially copyable, because results are stored byte by byte.
    vote_t votes_ = 0;
    vote_t active_ = 0;
};

namespace simd_detail {
// The one combine here whose input and output types differ: it reads a bool per lane and writes a
// simd_vote. Predicates true, false, true in lanes 0 to 2 give votes 5 and, with only those lanes
// active, an active mask of 7.
inline void ballot(tavix::mtl::emu::SimdSlot* s, uint32_t mask) {
    ulong votes = 0;
    for (unsigned i = 0; i < 32; ++i)
        if (active(mask, i) && load<bool>(s[i])) votes |= ulong{1} << i;
    for (unsigned i = 0; i < 32; ++i)
        if (active(mask, i)) store(s[i], simd_vote(votes, mask));
}
} // namespace simd_detail

inline simd_vote simd_ballot(bool predicate, TAVIX_MSL_SITE_PARAMS) {
    static_assert(sizeof(simd_vote) <= sizeof(tavix::mtl::emu::SimdSlot::in));
    simd_vote result;
    // Goes past simd_detail::call, which assumes that a lane receives the same type it hands in.
    tavix::mtl::emu::simd_exchange_at(TAVIX_MSL_SITE, &simd_detail::ballot, &predicate, sizeof predicate, &result, 0);
    return result;
}
inline bool simd_any(bool predicate, TAVIX_MSL_SITE_PARAMS) {
    // Forwards the caller's position in the order the parameters are declared: line, column, file.
    // With simd_ballot's defaults, separate simd_any calls would share this line as their site and
    // be answered as one.
    return simd_ballot(predicate, tavix_line, tavix_column, tavix_file).any();
}
inline bool simd_all(bool predicate, TAVIX_MSL_SITE_PARAMS) {
    return simd_ballot(predicate, tavix_line, tavix_column, tavix_file).all();
}
inline void simdgroup_barrier(mem_flags, TAVIX_MSL_SITE_PARAMS) {
    // Size 0 makes the scheduler skip copying from the null input, and the combine never touches
    // the null output. Only the waiting remains.
    tavix::mtl::emu::simd_exchange_at(TAVIX_MSL_SITE, &simd_detail::nothing, nullptr, 0, nullptr, 0);
}

// ---- atomics: 32-bit only, as on Apple GPUs ----

enum memory_order { memory_order_relaxed };

// Holds nothing but the value, so it has the size of T and an array of atomics lines up with a
// plain buffer of 32-bit integers.
template <class T> struct atomic {
    static_assert(std::is_same_v<T, int> || std::is_same_v<T, uint>,
                  "Apple GPUs have 32-bit atomics only: atomic<T> takes int or uint");
    T value_;
};
typedef atomic<int> atomic_int;
typedef atomic<uint> atomic_uint;

// Threadgroups run on several host threads, so device atomics are real ones.
#define TAVIX_MSL_ATOMIC_RAW(object) ((T*)&(object)->value_)
// Stamped out once per address space, as pointers into different spaces are different types. The
// raw cast drops volatile and the space, because the builtins work on a plain T*. Minimum and
// maximum loop over a compare-exchange: a failed attempt reloads seen, and the loop ends without
// writing once the stored value is already good enough. With 7 stored, a minimum with 5 writes 5
// and returns 7; with 3 stored it writes nothing and returns 3.
#define TAVIX_MSL_ATOMIC_FUNCTIONS(SPACE)                                                                              \
    template <class T> T atomic_load_explicit(const volatile SPACE atomic<T>* object, memory_order) {                  \
        return __atomic_load_n(TAVIX_MSL_ATOMIC_RAW(object), __ATOMIC_RELAXED);                                        \
    }                                                                                                                  \
    template <class T> void atomic_store_explicit(volatile SPACE atomic<T>* object, T value, memory_order) {          \
        __atomic_store_n(TAVIX_MSL_ATOMIC_RAW(object), value, __ATOMIC_RELAXED);                                       \
    }                                                                                                                  \
    template <class T> T atomic_exchange_explicit(volatile SPACE atomic<T>* object, T value, memory_order) {          \
        return __atomic_exchange_n(TAVIX_MSL_ATOMIC_RAW(object), value, __ATOMIC_RELAXED);                             \
    }                                                                                                                  \
    template <class T>                                                                                                 \
    bool atomic_compare_exchange_weak_explicit(volatile SPACE atomic<T>* object, thread T* expected, T desired,       \
                                               memory_order, memory_order) {                                           \
        return __atomic_compare_exchange_n(TAVIX_MSL_ATOMIC_RAW(object), expected, desired, true, __ATOMIC_RELAXED,    \
                                           __ATOMIC_RELAXED);                                                          \
    }                                                                                                                  \
    template <class T> T atomic_fetch_add_explicit(volatile SPACE atomic<T>* object, T value, memory_order) {         \
        return __atomic_fetch_add(TAVIX_MSL_ATOMIC_RAW(object), value, __ATOMIC_RELAXED);                              \
    }                                                                                                                  \
    template <class T> T atomic_fetch_sub_explicit(volatile SPACE atomic<T>* object, T value, memory_order) {         \
        return __atomic_fetch_sub(TAVIX_MSL_ATOMIC_RAW(object), value, __ATOMIC_RELAXED);                              \
    }                                                                                                                  \
    template <class T> T atomic_fetch_and_explicit(volatile SPACE atomic<T>* object, T value, memory_order) {         \
        return __atomic_fetch_and(TAVIX_MSL_ATOMIC_RAW(object), value, __ATOMIC_RELAXED);                              \
    }                                                                                                                  \
    template <class T> T atomic_fetch_or_explicit(volatile SPACE atomic<T>* object, T value, memory_order) {          \
        return __atomic_fetch_or(TAVIX_MSL_ATOMIC_RAW(object), value, __ATOMIC_RELAXED);                               \
    }                                                                                                                  \
    template <class T> T atomic_fetch_xor_explicit(volatile SPACE atomic<T>* object, T value, memory_order) {         \
        return __atomic_fetch_xor(TAVIX_MSL_ATOMIC_RAW(object), value, __ATOMIC_RELAXED);                              \
    }                                                                                                                  \
    template <class T> T atomic_fetch_min_explicit(volatile SPACE atomic<T>* object, T value, memory_order) {         \
        T seen = __atomic_load_n(TAVIX_MSL_ATOMIC_RAW(object), __ATOMIC_RELAXED);                                      \
        while (value < seen && !__atomic_compare_exchange_n(TAVIX_MSL_ATOMIC_RAW(object), &seen, value, true,          \
                                                            __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {                     \
        }                                                                                                              \
        return seen;                                                                                                   \
    }                                                                                                                  \
    template <class T> T atomic_fetch_max_explicit(volatile SPACE atomic<T>* object, T value, memory_order) {         \
        T seen = __atomic_load_n(TAVIX_MSL_ATOMIC_RAW(object), __ATOMIC_RELAXED);                                      \
        while (seen < value && !__atomic_compare_exchange_n(TAVIX_MSL_ATOMIC_RAW(object), &seen, value, true,          \
                                                            __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {                     \
        }                                                                                                              \
        return seen;                                                                                                   \
    }

#define thread
// The functions spell one parameter with the thread keyword, which is not defined until the end of
// this header, so it is defined as empty just around these expansions.
TAVIX_MSL_ATOMIC_FUNCTIONS(TAVIX_MSL_DEVICE)
#if defined(TAVIX_MSL_ADDRESS_SPACES)
TAVIX_MSL_ATOMIC_FUNCTIONS(TAVIX_MSL_THREADGROUP)
#endif
#undef thread
#undef TAVIX_MSL_ATOMIC_FUNCTIONS
#undef TAVIX_MSL_ATOMIC_RAW

// ---- the common functions kernels reach for ----

// The second operand takes the first's type, as MSL's per-type overloads do.
template <class T> constexpr T min(T a, std::type_identity_t<T> b) { return b < a ? b : a; }
// The literal in max(count, 1) is converted to count's type. So is a negative one: for a uint,
// max(x, -1) compares against 4294967295.
template <class T> constexpr T max(T a, std::type_identity_t<T> b) { return a < b ? b : a; }
// Expects lo <= hi. If they are swapped the result is hi, since the upper bound is applied last.
template <class T> constexpr T clamp(T x, std::type_identity_t<T> lo, std::type_identity_t<T> hi) {
    return min(max(x, lo), hi);
}
// Yields b when the condition holds, the reverse of the operand order of ?:.
template <class T> constexpr T select(T a, std::type_identity_t<T> b, bool c) { return c ? b : a; }
template <class T> constexpr T popcount(T x) {
    // Going through the unsigned type of the same width prevents sign extension: a short of -1
    // counts 16 bits, not 64.
    return static_cast<T>(__builtin_popcountll(static_cast<std::make_unsigned_t<T>>(x)));
}
// Like the GPU, both answer the bit width for zero.
template <class T> constexpr T clz(T x) {
    constexpr int bits = sizeof(T) * CHAR_BIT;
    auto u = static_cast<unsigned long long>(static_cast<std::make_unsigned_t<T>>(x));
    // The builtin counts from the top of 64 bits, so the surplus is taken off: for a uint of 1
    // that is 63 - 32 = 31, for a ushort 63 - 48 = 15. It is undefined for zero, hence the test
    // first.
    return static_cast<T>(u == 0 ? bits : __builtin_clzll(u) - (64 - bits));
}
template <class T> constexpr T ctz(T x) {
    constexpr int bits = sizeof(T) * CHAR_BIT;
    auto u = static_cast<unsigned long long>(static_cast<std::make_unsigned_t<T>>(x));
    // Widening adds no bits below the lowest set one, so no correction is needed here: 8 gives 3
    // in any width.
    return static_cast<T>(u == 0 ? bits : __builtin_ctzll(u));
}
template <class To, class From> To as_type(From from) {
    static_assert(sizeof(To) == sizeof(From), "as_type keeps the size");
    To to;
    // Reinterprets the bits without converting the value: as_type<uint>(1.0f) is 1065353216.
    std::memcpy(&to, &from, sizeof to);
    return to;
}

} // namespace metal

#endif // TAVIX_MSL_COMPAT_DECLARATIONS

// The keywords, defined anew by every inclusion because msl_compat_end.hpp
// takes them back once the kernels are compiled.
#pragma GCC diagnostic push
// [[buffer(n)]] and the built-in attributes are read from the source text.
#pragma GCC diagnostic ignored "-Wattributes"
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wunknown-attributes"
#endif
#if defined(TAVIX_MSL_ADDRESS_SPACES)
// The space numbers must match those of TAVIX_MSL_DEVICE and TAVIX_MSL_THREADGROUP, or kernel
// pointers would fit none of the atomic functions. These short names are plain macros, so C++
// headers have to be included before them.
#define device __attribute__((address_space(1)))
#define constant const __attribute__((address_space(2)))
#define threadgroup __attribute__((address_space(3)))
#else
#define device
// Keeps const even in the flat space, so that a write through a constant pointer fails to compile
// under GCC as well.
#define constant const
#define threadgroup
#endif
#define thread
// Internal linkage lets kernels in separately compiled files share a name; it also means they can
// be named only within the same translation unit.
#define kernel static
