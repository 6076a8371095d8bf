#pragma once
// Memory exactly as long as asked, so that a kernel reaching past the end of a
// buffer or of its threadgroup memory is caught: by AddressSanitizer, to the
// byte, in the sanitizer build; elsewhere by an inaccessible page right after
// the last 16-byte unit, which stops the program at the access.

#include <cstdint>
#include <memory>

namespace tavix::mtl::emu {

class ExactMemory {
public:
    // Null when the memory cannot be had or `length` is 0.
    static std::unique_ptr<ExactMemory> allocate(uint64_t length);
    ~ExactMemory();
    ExactMemory(const ExactMemory&) = delete;
    ExactMemory& operator=(const ExactMemory&) = delete;

    void* data() const { return data_; }
    uint64_t length() const { return length_; }

private:
    ExactMemory() = default;
    void* data_ = nullptr;
    uint64_t length_ = 0;
    void* mapping_ = nullptr;
    uint64_t mapping_bytes_ = 0;
};

} // namespace tavix::mtl::emu
