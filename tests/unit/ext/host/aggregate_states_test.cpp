// Telling DuckDB's per-row state arrays from its one-pointer constant vectors
// by the size of their allocation, in the build's own allocator (plain, or a
// sanitizer's).

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "ext/host/aggregate_states.hpp"

namespace tavix_ext {
namespace {

TEST(AggregateStates, ConstantVectorsAndFullArrays) {
    // As DuckDB allocates them: a constant vector's buffer (one pointer) and a
    // standard vector's buffer (2,048 pointers).
    std::unique_ptr<unsigned char[]> constant(new unsigned char[8]);
    std::unique_ptr<unsigned char[]> standard(new unsigned char[2048 * 8]);
    ASSERT_GT(allocation_bytes(standard.get()), 0u) << "the allocator cannot be asked; every array would be trusted";

    struct Case {
        const void* states;
        std::uint64_t rows;
        bool per_row;
    };
    const Case cases[] = {
        {constant.get(), 0, true},    {constant.get(), 1, true},    {constant.get(), 2, false},
        {constant.get(), 3, false},   {constant.get(), 2048, false}, {standard.get(), 1, true},
        {standard.get(), 2, true},    {standard.get(), 2048, true},  {standard.get(), 4096, false},
        {nullptr, 5, true}, // nothing the allocator knows: the API's word holds
    };
    for (const Case& c : cases)
        EXPECT_EQ(states_per_row(c.states, c.rows), c.per_row) << c.states << " rows=" << c.rows;
}

TEST(AggregateStates, LargerArraysAndOffsetPointers) {
    // Vectors DuckDB flattens to a larger capacity hold that many rows.
    void* big = std::malloc(10000 * 8);
    ASSERT_NE(big, nullptr);
    EXPECT_TRUE(states_per_row(big, 10000));
    // A pointer into the middle of a block is not asked about (the allocator
    // could only guess) and is taken at the API's word.
    EXPECT_EQ(allocation_bytes(static_cast<char*>(big) + 8), 0u);
    std::free(big);
}

} // namespace
} // namespace tavix_ext
