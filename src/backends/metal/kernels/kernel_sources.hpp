#pragma once
// The text of the kernel sources, built into the library: the device compiles
// them when the aggregator is made.

namespace tavix::metal {

extern const char* const kSumMetalSource;
extern const char* const kGroupbyMetalSource;

} // namespace tavix::metal
