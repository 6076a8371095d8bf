// A model of what the Metal backend's group-by and join cost on a GPU: the
// operations run on the emulated device, which counts the command buffers,
// dispatches and bytes bound to them; a stated bandwidth and per-dispatch
// cost turn the counts into a time. Not a measurement of any GPU: the
// emulator says nothing about speed. The CPU backend's measured time on the
// same data is printed beside it.
//
//   tavix_device_model [--rows N] [--gbps G] [--dispatch-us D] [--commit-us C]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "backends/metal/emulated/emulated_device.hpp"
#include "backends/metal/aggregator/metal_aggregator.hpp"
#include "core/factories.hpp"

namespace {

using namespace tavix;
namespace emu = tavix::mtl::emu;

struct Options {
    u64 rows = 10'000'000;
    double gbps = 100.0;     // an entry-level Apple GPU's memory bandwidth
    double dispatch_us = 5.0; // encoding and launching one dispatch
    double commit_us = 50.0;  // committing a command buffer and waiting for it
};

double ms_of(const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// `once`: the operation does its work the first time only (building a
// cache), so the CPU side is timed on that first call.
void report(const Options& o, const char* name, const std::function<void()>& gpu_op,
            const std::function<void()>& cpu_op, bool once = false) {
    const emu::DeviceWork before = emu::device_work();
    gpu_op();
    const emu::DeviceWork after = emu::device_work();
    const double cbs = static_cast<double>(after.command_buffers - before.command_buffers);
    const double dispatches = static_cast<double>(after.dispatches - before.dispatches);
    const double bytes = static_cast<double>(after.bound_bytes - before.bound_bytes);
    const double model_ms = bytes / (o.gbps * 1e9) * 1e3 + dispatches * o.dispatch_us / 1e3 + cbs * o.commit_us / 1e3;
    if (!once) cpu_op(); // warm
    const double cpu_ms = ms_of(cpu_op);
    std::printf("%-46s command_buffers=%-4.0f dispatches=%-5.0f bound_MB=%-9.1f MODEL_ms=%-8.2f cpu_measured_ms=%.2f\n",
                name, cbs, dispatches, bytes / 1e6, model_ms, cpu_ms);
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--rows") o.rows = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--gbps") o.gbps = std::strtod(argv[i + 1], nullptr);
        else if (a == "--dispatch-us") o.dispatch_us = std::strtod(argv[i + 1], nullptr);
        else if (a == "--commit-us") o.commit_us = std::strtod(argv[i + 1], nullptr);
        else {
            std::fprintf(stderr, "usage: tavix_device_model [--rows N] [--gbps G] [--dispatch-us D] [--commit-us C]\n");
            return 2;
        }
    }
    std::printf("MODEL, not a measurement: %llu rows on the emulated Apple GPU; time = bound bytes / %.0f GB/s + "
                "%.1f us per dispatch + %.0f us per command buffer\n",
                static_cast<unsigned long long>(o.rows), o.gbps, o.dispatch_us, o.commit_us);

    metal::MetalAggregator gpu;
    auto cpu = make_aggregator(Backend::CPU);
    const u64 n = o.rows;
    std::mt19937_64 rng(42);
    std::vector<i64> keys(n), vals(n), probe(n);
    for (u64 i = 0; i < n; ++i) {
        keys[i] = static_cast<i64>(rng() % 1000);
        vals[i] = static_cast<i64>(rng() % 2000001) - 1000000;
    }
    const u64 build_rows = std::max<u64>(n / 10, 1);
    std::vector<i64> build(build_rows);
    for (u64 i = 0; i < build_rows; ++i) build[i] = static_cast<i64>(i * 7);
    for (u64 i = 0; i < n; ++i) probe[i] = static_cast<i64>(rng() % (build_rows * 10));

    auto gk = gpu.upload_i64(keys.data(), n), gv = gpu.upload_i64(vals.data(), n);
    auto ck = cpu->upload_i64(keys.data(), n), cv = cpu->upload_i64(vals.data(), n);
    auto gp = gpu.upload_i64(probe.data(), n), gb = gpu.upload_i64(build.data(), build_rows);
    auto cp = cpu->upload_i64(probe.data(), n), cb = cpu->upload_i64(build.data(), build_rows);

    const u64 cap = u64{1} << 40;
    report(o, "sort cache of the key (prepare)", [&] { gk->prepare(); }, [&] { ck->prepare(); }, true);
    report(o, "groupby_sum_resident_i64 1000 keys", [&] { gpu.groupby_sum_resident_i64(*gk, *gv, cap, {}); },
           [&] { cpu->groupby_sum_resident_i64(*ck, *cv, cap, {}); });
    report(o, "groupby_exact_resident 1000 keys", [&] { gpu.groupby_exact_resident(*gk, gv.get(), cap, {}); },
           [&] { cpu->groupby_exact_resident(*ck, cv.get(), cap, {}); });
    Predicate gw, cw;
    gw.column = gv.get();
    cw.column = cv.get();
    gw.op = cw.op = PredOp::Gt;
    gw.value = cw.value = static_cast<u64>(i64{900000});
    report(o, "exact group-by, WHERE keeps 5%", [&] { gpu.groupby_exact_masked_resident(*gk, gv.get(), &gw, 1, cap, {}); },
           [&] { cpu->groupby_exact_masked_resident(*ck, cv.get(), &cw, 1, cap, {}); });
    // The WHERE stage's three forms, on a loose (masked reduce) and a key-bound
    // statement (where the program can run at the range's positions).
    Predicate gk_ge, ck_ge;
    gk_ge.column = gk.get();
    ck_ge.column = ck.get();
    gk_ge.op = ck_ge.op = PredOp::Ge;
    gk_ge.value = ck_ge.value = 500;
    gw.value = cw.value = static_cast<u64>(i64{-500000});
    Predicate glt = gw, clt = cw, gne = gw, cne = cw, gkne = gk_ge, ckne = ck_ge;
    glt.op = clt.op = PredOp::Lt;
    glt.value = clt.value = 900000;
    gne.op = cne.op = PredOp::Ne;
    gne.value = cne.value = 0;
    gkne.op = ckne.op = PredOp::Ne;
    gkne.value = ckne.value = 700;
    const Predicate gboth[] = {gk_ge, gw, glt, gne, gkne}, cboth[] = {ck_ge, cw, clt, cne, ckne};
    for (const char* path : {"legacy", "fused", "permeval"}) {
        ::setenv("TAVIX_METAL_MASK_PATH", path, 1);
        const std::string name = std::string("exact, key range + 4 terms, ") + path;
        report(o, name.c_str(), [&] { gpu.groupby_exact_masked_resident(*gk, gv.get(), gboth, 5, cap, {}); },
               [&] { cpu->groupby_exact_masked_resident(*ck, cv.get(), cboth, 5, cap, {}); });
    }
    ::unsetenv("TAVIX_METAL_MASK_PATH");

    // Few keys: the direct path (group ids, one pass over the rows) against
    // the sort path on the same statement; the key is prepared first, as the
    // store does at publication.
    struct Shape {
        u64 keys;
        u64 payloads;
        bool where;
    };
    for (const Shape& shape : {Shape{8, 1, false}, Shape{8, 1, true}, Shape{200, 2, false}, Shape{200, 2, true}}) {
        std::vector<i64> few(n);
        for (u64 i = 0; i < n; ++i) few[i] = static_cast<i64>(rng() % shape.keys);
        auto c_key = cpu->upload_i64(few.data(), n);
        c_key->prepare();
        // min / max on these 8-byte lanes would keep many groups off the
        // slab, whose min and max are 32-bit.
        const u32 all = shape.keys > 32 ? 15 : 63;
        std::vector<MultiPayload> c_pays(shape.payloads, MultiPayload{cv.get(), all, nullptr});
        Predicate c_half = cw;
        c_half.value = 0; // keeps half the rows
        for (const char* path : {"direct", "sort"}) {
            ::setenv("TAVIX_METAL_GROUPBY_EXACT_PATH", path, 1);
            metal::MetalAggregator device;
            ::unsetenv("TAVIX_METAL_GROUPBY_EXACT_PATH");
            auto g_key = device.upload_i64(few.data(), n), g_val = device.upload_i64(vals.data(), n);
            g_key->prepare();
            std::vector<MultiPayload> g_pays(shape.payloads, MultiPayload{g_val.get(), all, nullptr});
            Predicate g_half = c_half;
            g_half.column = g_val.get();
            const std::string name = "exact, " + std::to_string(shape.keys) + " keys x " +
                                     std::to_string(shape.payloads) + (shape.where ? ", WHERE 50%, " : ", ") + path;
            report(o, name.c_str(),
                   [&] {
                       device.groupby_exact_masked_multi(*g_key, g_pays.data(), g_pays.size(), 0,
                                                         shape.where ? &g_half : nullptr, shape.where, cap, {});
                   },
                   [&] {
                       cpu->groupby_exact_masked_multi(*c_key, c_pays.data(), c_pays.size(), 0,
                                                       shape.where ? &c_half : nullptr, shape.where, cap, {});
                   });
        }
    }
    report(o, "sort cache of the join's build side", [&] { gb->prepare(); }, [&] { cb->prepare(); }, true);
    report(o, "join_sum_resident_i64 inner", [&] { gpu.join_sum_resident_i64(*gp, *gv, *gb, JoinKind::Inner); },
           [&] { cpu->join_sum_resident_i64(*cp, *cv, *cb, JoinKind::Inner); });
    report(o, "join_rows_resident inner", [&] { gpu.join_rows_resident(*gp, *gb, JoinKind::Inner, cap); },
           [&] { cpu->join_rows_resident(*cp, *cb, JoinKind::Inner, cap); });
    return 0;
}
