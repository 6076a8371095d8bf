// Telling DuckDB's per-row state arrays from its one-pointer constant vectors
// by the size of their block, and refusing where that size cannot be asked.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "ext/host/aggregate_states.hpp"

namespace tavix_ext {
namespace {

TEST(AggregateStates, ConstantVectorsAndFullArrays) {
    // As a DuckDB without an allocator of its own makes them: a constant
    // vector's buffer (one pointer) and a standard vector's (2,048 pointers).
    const HostAllocator system = HostAllocator::system();
    std::unique_ptr<unsigned char[]> constant(new unsigned char[8]);
    std::unique_ptr<unsigned char[]> standard(new unsigned char[2048 * 8]);
    ASSERT_GE(system.block_bytes(standard.get()), 2048u * 8) << "the process's malloc cannot be asked here";

    struct Case {
        const void* states;
        std::uint64_t rows;
        bool per_row;
    };
    const Case cases[] = {
        {constant.get(), 0, true},     {constant.get(), 1, true},     {constant.get(), 2, false},
        {constant.get(), 3, false},    {constant.get(), 2048, false}, {standard.get(), 1, true},
        {standard.get(), 2, true},     {standard.get(), 2048, true},  {nullptr, 1, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(states_per_row(c.states, c.rows, system), c.per_row) << c.states << " rows=" << c.rows;
}

// Whatever cannot be sized soundly fails the statement with a message rather
// than being read past its end or taken for one state.
TEST(AggregateStates, RefusesWhatItCannotSize) {
    const HostAllocator system = HostAllocator::system();
    const HostAllocator unknown = HostAllocator::unknown("no allocator here");
    std::unique_ptr<unsigned char[]> standard(new unsigned char[2048 * 8]);
    std::unique_ptr<unsigned char[]> middling(new unsigned char[64]);

    struct Case {
        const char* what;
        const HostAllocator* allocator;
        const void* states;
        std::uint64_t rows;
    };
    const Case cases[] = {
        {"an allocator that cannot be asked", &unknown, standard.get(), 2},
        {"a pointer into a block", &system, standard.get() + 8, 2},
        {"no array at all", &system, nullptr, 2},
        {"more rows than the block holds", &system, standard.get(), 4096},
        {"a block of neither shape", &system, middling.get(), 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            states_per_row(c.states, c.rows, *c.allocator);
            ADD_FAILURE() << "answered";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("the statement is refused rather than guessed"), std::string::npos)
                << e.what();
        }
    }
    // One row needs no size: its one state is the first.
    EXPECT_TRUE(states_per_row(standard.get(), 1, unknown));
    try {
        states_per_row(standard.get(), 2, unknown);
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("unknown (no allocator here)"), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace tavix_ext
