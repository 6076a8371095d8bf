/*
 * Gives out zeroed blocks that end against memory which must not be touched. Under
 * AddressSanitizer the block comes from aligned operator new; otherwise whole pages are mapped
 * with one more behind them, and the data is pushed up against that last page. The destructor
 * releases by the same route as the build allocated.
 */
#include "backends/metal/emulated/exact_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define TAVIX_EXACT_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVIX_EXACT_UNDER_ASAN 1
#endif
#endif

namespace tavix::mtl::emu {

namespace {
constexpr uint64_t kUnit = 16;
#if defined(TAVIX_EXACT_UNDER_ASAN)
constexpr std::align_val_t kAlignment{64};
#endif
} // namespace

std::unique_ptr<ExactMemory> ExactMemory::allocate(uint64_t length) {
    if (length == 0) return nullptr;
    std::unique_ptr<ExactMemory> memory(new ExactMemory());
    memory->length_ = length;
#if defined(TAVIX_EXACT_UNDER_ASAN)
    memory->data_ = ::operator new(length, kAlignment, std::nothrow);
    if (!memory->data_) return nullptr;
    std::memset(memory->data_, 0, length);
#else
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, a length of 100 gives rounded 112 and usable 4096, so the data starts
    // at offset 3984 of the mapping. Rounding to 16 keeps that address 16-byte aligned.
    const uint64_t rounded = (length + kUnit - 1) / kUnit * kUnit;
    const uint64_t usable = (rounded + page - 1) / page * page;
    if (usable < length) return nullptr; // overflow of a huge request
    void* mapping = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                         -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    char* guard = static_cast<char*>(mapping) + usable;
    mprotect(guard, page, PROT_NONE);
    memory->mapping_ = mapping;
    memory->mapping_bytes_ = usable + page;
    memory->data_ = guard - rounded;
#endif
    return memory;
}

ExactMemory::~ExactMemory() {
#if defined(TAVIX_EXACT_UNDER_ASAN)
    ::operator delete(data_, kAlignment);
#else
    if (mapping_) munmap(mapping_, mapping_bytes_);
#endif
}

} // namespace tavix::mtl::emu
