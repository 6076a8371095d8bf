#pragma once
// The backend's sum.metal on the emulated device: one rig per test with a
// library compiled from the source text, typed buffers, and dispatches
// described by their bindings, as the host side encodes them.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backends/metal/device/metal_device.hpp"
#include "backends/metal/emulated/emulated_device.hpp"

namespace kernel_test {

namespace mtl = tavix::mtl;
using BufferPtr = std::shared_ptr<mtl::Buffer>;

// A kernel source of the tree, found from this file's place in it.
inline std::string metal_source_text(const std::string& file) {
    std::filesystem::path dir = std::filesystem::absolute(std::filesystem::path(__FILE__)).parent_path();
    for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        std::filesystem::path candidate = dir / "src/backends/metal/kernels" / file;
        if (std::filesystem::exists(candidate)) {
            std::ifstream in(candidate);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        }
    }
    ADD_FAILURE() << file << " not found above " << __FILE__;
    return {};
}

// The library text as the build joins it from its parts.
inline std::string sum_metal_text() {
    std::ifstream in(TAVIX_SUM_METAL);
    EXPECT_TRUE(in) << TAVIX_SUM_METAL << " not found";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One dispatch: buffers (with an offset in bytes), uniforms by value,
// threadgroup memory at index 0 and a grid of 256-thread groups.
struct Call {
    std::string kernel;
    uint64_t groups = 1;
    uint64_t threads = 256;
    uint64_t threadgroup_bytes = 0;
    struct Bound {
        uint32_t index;
        BufferPtr buffer;
        uint64_t offset;
    };
    std::vector<Bound> buffers;
    std::vector<std::pair<uint32_t, std::vector<unsigned char>>> bytes;

    Call(std::string name, uint64_t g) : kernel(std::move(name)), groups(g == 0 ? 1 : g) {}
    Call& buf(uint32_t index, BufferPtr b, uint64_t offset = 0) {
        buffers.push_back({index, std::move(b), offset});
        return *this;
    }
    template <class T> Call& val(uint32_t index, T v) {
        std::vector<unsigned char> raw(sizeof(T));
        std::memcpy(raw.data(), &v, sizeof(T));
        bytes.emplace_back(index, std::move(raw));
        return *this;
    }
    Call& u32(uint32_t index, uint32_t v) { return val(index, v); }
    Call& i64(uint32_t index, int64_t v) { return val(index, v); }
    Call& tg(uint64_t b) {
        threadgroup_bytes = b;
        return *this;
    }
};

inline uint64_t blocks_of(uint64_t n, uint64_t per = 256) { return (n + per - 1) / per; }

class KernelRig {
public:
    KernelRig() : device(mtl::emu::make_emulated_device()), queue(device->newCommandQueue()) {
        std::optional<mtl::Error> error;
        library = device->newLibraryWithSource(sum_metal_text(), {}, &error);
        EXPECT_TRUE(library) << (error ? error->localizedDescription : "no error text");
    }

    // A buffer holding values (at least 8 bytes, as the host's dummies).
    template <class T> BufferPtr buffer(const std::vector<T>& values) {
        uint64_t bytes = std::max<uint64_t>(values.size() * sizeof(T), 8);
        auto b = device->newBufferWithLength(bytes);
        std::memset(b->contents(), 0, bytes);
        if (!values.empty()) std::memcpy(b->contents(), values.data(), values.size() * sizeof(T));
        return b;
    }
    BufferPtr zeros(uint64_t bytes) {
        auto b = device->newBufferWithLength(std::max<uint64_t>(bytes, 8));
        std::memset(b->contents(), 0, b->length());
        return b;
    }
    BufferPtr filled(uint64_t bytes, unsigned char byte) {
        auto b = device->newBufferWithLength(std::max<uint64_t>(bytes, 8));
        std::memset(b->contents(), byte, b->length());
        return b;
    }

    // Encodes the calls in one command buffer, a buffer barrier between them,
    // and fails the test when the command buffer does not complete.
    void run(const std::vector<Call>& calls) {
        auto commands = queue->commandBuffer();
        auto encoder = commands->computeCommandEncoder();
        for (size_t i = 0; i < calls.size(); ++i) {
            const Call& c = calls[i];
            if (i) encoder->memoryBarrierWithScope(mtl::BarrierScope::Buffers);
            encoder->setComputePipelineState(pipeline(c.kernel));
            for (const auto& b : c.buffers) encoder->setBuffer(b.buffer, b.offset, b.index);
            for (const auto& [index, raw] : c.bytes) encoder->setBytes(raw.data(), raw.size(), index);
            if (c.threadgroup_bytes) encoder->setThreadgroupMemoryLength(c.threadgroup_bytes, 0);
            encoder->dispatchThreadgroups(mtl::Size{c.groups, 1, 1}, mtl::Size{c.threads, 1, 1});
        }
        encoder->endEncoding();
        commands->commit();
        commands->waitUntilCompleted();
        auto error = commands->error();
        ASSERT_NE(commands->status(), mtl::CommandBufferStatus::Error)
            << calls.front().kernel << ": " << (error ? error->localizedDescription : "");
    }
    void run(const Call& call) { run(std::vector<Call>{call}); }

    std::shared_ptr<mtl::ComputePipelineState> pipeline(const std::string& name) {
        auto& slot = pipelines_[name];
        if (!slot) {
            std::optional<mtl::Error> error;
            auto function = library->newFunctionWithName(name);
            EXPECT_TRUE(function) << name;
            slot = device->newComputePipelineStateWithFunction(function, &error);
        }
        return slot;
    }

    std::shared_ptr<mtl::Device> device;
    std::shared_ptr<mtl::CommandQueue> queue;
    std::shared_ptr<mtl::Library> library;

private:
    std::map<std::string, std::shared_ptr<mtl::ComputePipelineState>> pipelines_;
};

template <class T> std::vector<T> read(const BufferPtr& b, size_t count) {
    const T* data = static_cast<const T*>(b->contents());
    return std::vector<T>(data, data + count);
}

// ---- host-side forms of the data the kernels read ----

// A lane stored at width w (1, 2, 4 or 8 bytes, little-endian truncation).
inline std::vector<unsigned char> narrow(const std::vector<int64_t>& values, unsigned w) {
    std::vector<unsigned char> out(values.size() * w);
    for (size_t i = 0; i < values.size(); ++i) std::memcpy(&out[i * w], &values[i], w);
    return out;
}

// The range a width holds.
inline int64_t width_max(unsigned w) { return w == 8 ? INT64_MAX : (int64_t{1} << (8 * w - 1)) - 1; }
inline int64_t width_min(unsigned w) { return w == 8 ? INT64_MIN : -(int64_t{1} << (8 * w - 1)); }

// DuckDB's validity layout: bit i % 64 of 64-bit word i / 64.
inline std::vector<uint64_t> bitmap(const std::vector<bool>& valid) {
    std::vector<uint64_t> words(std::max<size_t>((valid.size() + 63) / 64, 1), 0);
    for (size_t i = 0; i < valid.size(); ++i)
        if (valid[i]) words[i / 64] |= uint64_t{1} << (i % 64);
    return words;
}
inline bool bit(const std::vector<uint64_t>& words, size_t i) { return (words[i / 64] >> (i % 64)) & 1; }

inline std::vector<uint32_t> exclusive_scan(const std::vector<uint32_t>& counts, uint32_t* total = nullptr) {
    std::vector<uint32_t> out(counts.size());
    uint32_t run = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        out[i] = run;
        run += counts[i];
    }
    if (total) *total = run;
    return out;
}

// The 128-bit sum the exact group-by keeps, as (lo, hi).
struct Wide {
    uint64_t lo = 0;
    int64_t hi = 0;
    void add(int64_t v) {
        __int128 s = (static_cast<__int128>(hi) << 64 | lo) + v;
        lo = static_cast<uint64_t>(s);
        hi = static_cast<int64_t>(s >> 64);
    }
};

// The rig with groupby.metal's library (the radix sort and the small
// engines' kernels) in place of sum.metal's.
struct GroupbyRig : KernelRig {
    GroupbyRig() {
        std::optional<mtl::Error> error;
        library = device->newLibraryWithSource(metal_source_text("groupby.metal"),
                                               mtl::CompileOptions{mtl::LanguageVersion{3, 2}}, &error);
        EXPECT_TRUE(library) << (error ? error->localizedDescription : "no error text");
    }
};

} // namespace kernel_test
