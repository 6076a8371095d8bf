/*
 * Folds rows into small fixed-size states and turns them into SQL results, with NULL for a group
 * that saw no valid row. An Op struct supplies the start value and folding rule, and the function
 * templates supply the walk over rows. A state goes through init_state, then update_states and
 * combine_states, then finalize_states and destroy_states. The later steps act on a state only if
 * its tag is set, so init_state must come first.
 */
#pragma once
// State arithmetic of gpu_sum / gpu_min / gpu_max, free of the host API so
// the rules can be exercised directly. The host callbacks are thin adapters.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tavix_ext {

// 24 bytes; `tag` tells a state we initialised from memory we must not touch.
struct StreamState {
    std::uint64_t tag;
    // Valid rows folded so far. It alone tells an empty group from a real result, because a start
    // value such as 0 can also be a genuine answer.
    std::uint64_t count;
    // Raw bytes, so that one layout serves both the int64 and the double operations.
    unsigned char value[8];
};
static_assert(sizeof(StreamState) == 24);

constexpr std::uint64_t kStreamStateTag = 0x74617669785f6167ULL; // "tavix_ag"

struct OpSumI64 {
    using T = std::int64_t;
    static T initial() { return 0; }
    static T fold(T v, T x) {
        // The addition is done unsigned so that overflow wraps instead of being undefined: the
        // largest int64 plus 1 becomes the smallest.
        return static_cast<T>(static_cast<std::uint64_t>(v) + static_cast<std::uint64_t>(x));
    }
    static T absorb(T state, T local) { return fold(local, state); }
};

struct OpSumF64 {
    using T = double;
    static T initial() { return 0.0; }
    static T fold(T v, T x) { return v + x; }
    static T absorb(T state, T local) { return local + state; }
};

struct OpMinI64 {
    using T = std::int64_t;
    // The largest int64 is neutral for min, as no row can exceed it.
    static T initial() { return std::numeric_limits<T>::max(); }
    static T fold(T v, T x) { return x < v ? x : v; }
    static T absorb(T state, T local) { return fold(state, local); }
};

// NaN loses to every number; a group that only saw NaN ends with NaN.
struct OpMinF64 {
    using T = double;
    static T initial() { return std::numeric_limits<T>::quiet_NaN(); }
    // The NaN start gives way to the first number: fold(NaN, 3) is 3, and fold(3, NaN) stays 3
    // because NaN < 3 is false.
    static T fold(T v, T x) { return ((std::isnan(v) && !std::isnan(x)) || x < v) ? x : v; }
    static T absorb(T state, T local) { return fold(state, local); }
};

struct OpMaxI64 {
    using T = std::int64_t;
    static T initial() { return std::numeric_limits<T>::min(); }
    static T fold(T v, T x) { return v < x ? x : v; }
    static T absorb(T state, T local) { return fold(state, local); }
};

// NaN wins over every number.
struct OpMaxF64 {
    using T = double;
    static T initial() { return -std::numeric_limits<T>::infinity(); }
    // fold(5, NaN) takes the NaN, and fold(NaN, 7) keeps it because NaN < 7 is false.
    static T fold(T v, T x) { return ((std::isnan(x) && !std::isnan(v)) || v < x) ? x : v; }
    static T absorb(T state, T local) { return fold(state, local); }
};

template <class T>
T state_value(const StreamState* s) {
    T v;
    // Copying the bytes avoids reading the char array through a pointer of another type.
    std::memcpy(&v, s->value, sizeof(T));
    return v;
}

template <class T>
void set_state_value(StreamState* s, T v) {
    std::memcpy(s->value, &v, sizeof(T));
}

inline bool tagged(const StreamState* s) { return s != nullptr && s->tag == kStreamStateTag; }

// A null mask means every row is valid. Otherwise each word covers 64 rows, so row 70 is bit 6 of
// word 1.
inline bool input_valid(const std::uint64_t* validity, std::uint64_t row) {
    return validity == nullptr || ((validity[row >> 6] >> (row & 63)) & 1u) != 0;
}

// Whether rows 1, n/2 and n-1 carry states of their own, i.e. a grouped call.
inline bool per_row_states(StreamState* const* states, std::uint64_t n) {
    return n >= 2 && tagged(states[1]) && tagged(states[n / 2]) && tagged(states[n - 1]);
}

template <class Op>
void init_state(StreamState* s) {
    s->tag = kStreamStateTag;
    s->count = 0;
    set_state_value(s, Op::initial());
}

template <class Op>
void update_states(StreamState* const* states, const typename Op::T* data,
                   const std::uint64_t* validity, std::uint64_t n) {
    using T = typename Op::T;
    if (data == nullptr || n == 0) return;
    StreamState* s0 = states[0];
    if (!tagged(s0)) return;
    if (per_row_states(states, n)) {
        for (std::uint64_t i = 0; i < n; ++i) {
            StreamState* s = states[i];
            // A NULL row changes neither count nor value, so a group of NULLs alone stays empty.
            if (!input_valid(validity, i) || !tagged(s)) continue;
            s->count += 1;
            set_state_value(s, Op::fold(state_value<T>(s), data[i]));
        }
        return;
    }
    // One state for the whole chunk: fold into a local, touch the state once.
    T local = Op::initial();
    std::uint64_t c = 0;
    if (validity == nullptr) {
        for (std::uint64_t i = 0; i < n; ++i) local = Op::fold(local, data[i]);
        c = n;
    } else {
        for (std::uint64_t i = 0; i < n; ++i) {
            if (!input_valid(validity, i)) continue;
            local = Op::fold(local, data[i]);
            ++c;
        }
    }
    // With only NULL rows in the chunk, c is 0 and the state is left as it was.
    if (c > 0) {
        s0->count += c;
        set_state_value(s0, Op::absorb(state_value<T>(s0), local));
    }
}

template <class Op>
void combine_states(StreamState* const* source, StreamState* const* target, std::uint64_t n) {
    using T = typename Op::T;
    for (std::uint64_t i = 0; i < n; ++i) {
        StreamState* src = source[i];
        StreamState* dst = target[i];
        // Combining a state with itself would count its rows twice, and an empty source has
        // nothing to add.
        if (!tagged(src) || !tagged(dst) || dst == src || src->count == 0) continue;
        dst->count += src->count;
        set_state_value(dst, Op::fold(state_value<T>(dst), state_value<T>(src)));
    }
}

// Writes rows offset .. offset+n-1 of `out`; mark_null(row) flags a NULL row.
template <class Op, class MarkNull>
void finalize_states(StreamState* const* states, std::uint64_t n, typename Op::T* out,
                     std::uint64_t offset, MarkNull&& mark_null) {
    using T = typename Op::T;
    auto write = [&](std::uint64_t row, const StreamState* s) {
        if (tagged(s) && s->count > 0) {
            out[row] = state_value<T>(s);
        } else {
            // The slot gets a defined zero even though the row is flagged NULL.
            out[row] = T{};
            mark_null(row);
        }
    };
    if (n == 0) return;
    const bool own = n >= 2 && per_row_states(states, n);
    for (std::uint64_t i = 0; i < n; ++i) write(offset + i, own ? states[i] : states[0]);
}

// Clearing the tag makes a repeated call skip the state; the memory itself is not freed here.
inline void destroy_states(StreamState* const* states, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i)
        if (tagged(states[i])) states[i]->tag = 0;
}

} // namespace tavix_ext
