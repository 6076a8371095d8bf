#pragma once
// State arithmetic of gpu_sum / gpu_min / gpu_max, free of the host API so
// the rules can be exercised directly. The host callbacks are thin adapters.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tavix_ext {

// `split_chains` ops may fold through independent accumulators: integer min
// and max give the same answer in any order, and their compare-and-select
// chain is the bottleneck. Sums fold in one plain loop, which the compiler
// vectorises itself; the double ops must fold strictly in row order.

// 24 bytes; `tag` tells a state we initialised from memory we must not touch.
struct StreamState {
    std::uint64_t tag;
    std::uint64_t count;
    unsigned char value[8];
};
static_assert(sizeof(StreamState) == 24);

constexpr std::uint64_t kStreamStateTag = 0x74617669785f6167ULL; // "tavix_ag"

struct OpSumI64 {
    static constexpr bool split_chains = false;
    using T = std::int64_t;
    static T initial() { return 0; }
    static T fold(T v, T x) {
        return static_cast<T>(static_cast<std::uint64_t>(v) + static_cast<std::uint64_t>(x));
    }
    static T absorb(T state, T local) { return fold(local, state); }
};

struct OpSumF64 {
    static constexpr bool split_chains = false;
    using T = double;
    static T initial() { return 0.0; }
    static T fold(T v, T x) { return v + x; }
    static T absorb(T state, T local) { return local + state; }
};

struct OpMinI64 {
    static constexpr bool split_chains = true;
    using T = std::int64_t;
    static T initial() { return std::numeric_limits<T>::max(); }
    static T fold(T v, T x) { return x < v ? x : v; }
    static T absorb(T state, T local) { return fold(state, local); }
};

// NaN loses to every number; a group that only saw NaN ends with NaN.
struct OpMinF64 {
    static constexpr bool split_chains = false;
    using T = double;
    static T initial() { return std::numeric_limits<T>::quiet_NaN(); }
    static T fold(T v, T x) { return ((std::isnan(v) && !std::isnan(x)) || x < v) ? x : v; }
    static T absorb(T state, T local) { return fold(state, local); }
};

struct OpMaxI64 {
    static constexpr bool split_chains = true;
    using T = std::int64_t;
    static T initial() { return std::numeric_limits<T>::min(); }
    static T fold(T v, T x) { return v < x ? x : v; }
    static T absorb(T state, T local) { return fold(state, local); }
};

// NaN wins over every number.
struct OpMaxF64 {
    static constexpr bool split_chains = false;
    using T = double;
    static T initial() { return -std::numeric_limits<T>::infinity(); }
    static T fold(T v, T x) { return ((std::isnan(x) && !std::isnan(v)) || v < x) ? x : v; }
    static T absorb(T state, T local) { return fold(state, local); }
};

template <class T>
T state_value(const StreamState* s) {
    T v;
    std::memcpy(&v, s->value, sizeof(T));
    return v;
}

template <class T>
void set_state_value(StreamState* s, T v) {
    std::memcpy(s->value, &v, sizeof(T));
}

inline bool tagged(const StreamState* s) { return s != nullptr && s->tag == kStreamStateTag; }

inline bool input_valid(const std::uint64_t* validity, std::uint64_t row) {
    return validity == nullptr || ((validity[row >> 6] >> (row & 63)) & 1u) != 0;
}

inline std::uintptr_t address(const StreamState* s) { return reinterpret_cast<std::uintptr_t>(s); }

// Folds data[begin, end) into v, all rows valid. With `states`, the same pass
// also ORs together how every row's state differs from `states[begin]`, so a
// caller learns whether the whole range belonged to one state without a
// second pass over the pointers; without, `diff` stays 0.
template <class Op>
typename Op::T fold_range(typename Op::T v, const typename Op::T* data, std::uint64_t begin,
                          std::uint64_t end, StreamState* const* states = nullptr,
                          std::uintptr_t* diff = nullptr) {
    using T = typename Op::T;
    const std::uintptr_t first = states != nullptr ? address(states[begin]) : 0;
    std::uintptr_t d = 0;
    if constexpr (Op::split_chains) {
        T a1 = Op::initial(), a2 = Op::initial(), a3 = Op::initial();
        std::uint64_t r = begin;
        for (; r + 4 <= end; r += 4) {
            v = Op::fold(v, data[r]);
            a1 = Op::fold(a1, data[r + 1]);
            a2 = Op::fold(a2, data[r + 2]);
            a3 = Op::fold(a3, data[r + 3]);
            if (states != nullptr)
                d |= (address(states[r]) ^ first) | (address(states[r + 1]) ^ first) |
                     (address(states[r + 2]) ^ first) | (address(states[r + 3]) ^ first);
        }
        for (; r < end; ++r) {
            v = Op::fold(v, data[r]);
            if (states != nullptr) d |= address(states[r]) ^ first;
        }
        v = Op::fold(Op::fold(v, a1), Op::fold(a2, a3));
    } else if (states != nullptr) {
        for (std::uint64_t r = begin; r < end; ++r) {
            v = Op::fold(v, data[r]);
            d |= address(states[r]) ^ first;
        }
    } else {
        for (std::uint64_t r = begin; r < end; ++r) v = Op::fold(v, data[r]);
    }
    if (diff != nullptr) *diff = d;
    return v;
}

// Branch-free so it vectorises: an ungrouped query hands every row the same state.
inline bool all_same_state(StreamState* const* states, std::uint64_t n) {
    const std::uintptr_t first = address(states[0]);
    std::uintptr_t diff = 0;
    for (std::uint64_t i = 1; i < n; ++i) diff |= address(states[i]) ^ first;
    return diff == 0;
}

template <class Op>
void init_state(StreamState* s) {
    s->tag = kStreamStateTag;
    s->count = 0;
    set_state_value(s, Op::initial());
}

// `per_row`: states[i] belongs to row i; otherwise only states[0] exists and
// takes every row.
template <class Op>
void update_states(StreamState* const* states, const typename Op::T* data,
                   const std::uint64_t* validity, std::uint64_t n, bool per_row) {
    using T = typename Op::T;
    if (data == nullptr || n == 0) return;
    StreamState* s0 = states[0];
    if (!tagged(s0)) return;
    if (per_row && n >= 2) {
        // Every row folds into its own state, in row order. Consecutive rows
        // that share a state (all of them, in an ungrouped query) are folded
        // in a register and stored once, which gives the same value.
        if (validity == nullptr) {
            std::uintptr_t diff = 0;
            const T v = fold_range<Op>(state_value<T>(s0), data, 0, n, states, &diff);
            if (diff == 0) {
                s0->count += n;
                set_state_value(s0, v);
                return;
            }
        }
        std::uint64_t i = 0;
        while (i < n) {
            StreamState* s = states[i];
            std::uint64_t end = i == 0 && validity != nullptr && all_same_state(states, n) ? n : i + 1;
            while (end < n && states[end] == s) ++end;
            if (tagged(s)) {
                T v = state_value<T>(s);
                std::uint64_t c = 0;
                if (validity == nullptr) {
                    v = fold_range<Op>(v, data, i, end);
                    c = end - i;
                } else {
                    for (std::uint64_t r = i; r < end; ++r) {
                        if (!input_valid(validity, r)) continue;
                        v = Op::fold(v, data[r]);
                        ++c;
                    }
                }
                s->count += c;
                set_state_value(s, v);
            }
            i = end;
        }
        return;
    }
    // One state for the whole chunk: fold into a local, touch the state once.
    T local = Op::initial();
    std::uint64_t c = 0;
    if (validity == nullptr) {
        local = fold_range<Op>(local, data, 0, n);
        c = n;
    } else {
        for (std::uint64_t i = 0; i < n; ++i) {
            if (!input_valid(validity, i)) continue;
            local = Op::fold(local, data[i]);
            ++c;
        }
    }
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
        if (!tagged(src) || !tagged(dst) || dst == src || src->count == 0) continue;
        dst->count += src->count;
        set_state_value(dst, Op::fold(state_value<T>(dst), state_value<T>(src)));
    }
}

// Writes rows offset .. offset+n-1 of `out`; mark_null(row) flags a NULL row.
// DuckDB flattens the states before finalize, so each row has its own.
template <class Op, class MarkNull>
void finalize_states(StreamState* const* states, std::uint64_t n, typename Op::T* out,
                     std::uint64_t offset, MarkNull&& mark_null) {
    using T = typename Op::T;
    auto write = [&](std::uint64_t row, const StreamState* s) {
        if (tagged(s) && s->count > 0) {
            out[row] = state_value<T>(s);
        } else {
            out[row] = T{};
            mark_null(row);
        }
    };
    for (std::uint64_t i = 0; i < n; ++i) write(offset + i, states[i]);
}

inline void destroy_states(StreamState* const* states, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i)
        if (tagged(states[i])) states[i]->tag = 0;
}

} // namespace tavix_ext
