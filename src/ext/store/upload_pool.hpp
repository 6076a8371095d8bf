#pragma once
// The process-wide accounting of host memory that uploads buffer, with two
// caps read once from the environment: TAVIX_UPLOAD_POOL_MAX_MB for the plain
// uploads and TAVIX_EXACT_UPLOAD_POOL_MAX_MB for the exact ones.

#include <cstdint>
#include <optional>
#include <string>

namespace tavix_ext {

constexpr std::uint64_t kDefaultUploadCapMb = 4096;

// A cap setting: valid when base-10 parsing consumes it whole and it lies in
// 1 .. 2^44 - 1 (megabytes). Nothing for an invalid value.
std::optional<std::uint64_t> parse_cap_mb(const char* text);

std::uint64_t upload_cap_bytes();
std::uint64_t exact_upload_cap_bytes();
bool upload_trace_enabled();

// Charges bytes against one cap; false (nothing charged) when it would pass it.
bool pool_reserve(std::uint64_t bytes, bool exact);
void pool_release(std::uint64_t bytes);
// Bytes charged by every holder right now.
std::uint64_t pool_used();

// Releases its byte count when destroyed.
class PoolCharge {
public:
    PoolCharge() = default;
    explicit PoolCharge(std::uint64_t bytes) : bytes_(bytes) {}
    PoolCharge(PoolCharge&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
    PoolCharge& operator=(PoolCharge&& other) noexcept;
    PoolCharge(const PoolCharge&) = delete;
    PoolCharge& operator=(const PoolCharge&) = delete;
    ~PoolCharge() { pool_release(bytes_); }

    std::uint64_t bytes() const { return bytes_; }
    void add(std::uint64_t bytes) { bytes_ += bytes; }
    // Hands the bytes to another holder: this one releases nothing.
    std::uint64_t take() {
        const std::uint64_t b = bytes_;
        bytes_ = 0;
        return b;
    }

private:
    std::uint64_t bytes_ = 0;
};

// An update's up-front reservation for its chunk: the bytes written pass to
// the buffers, the rest goes back to the pool however the update ends.
class ChunkReservation {
public:
    explicit ChunkReservation(std::uint64_t reserved) : reserved_(reserved) {}
    ~ChunkReservation() { pool_release(reserved_ - written_); }
    ChunkReservation(const ChunkReservation&) = delete;
    ChunkReservation& operator=(const ChunkReservation&) = delete;
    void wrote(std::uint64_t bytes) { written_ += bytes; }

private:
    std::uint64_t reserved_;
    std::uint64_t written_ = 0;
};

} // namespace tavix_ext
