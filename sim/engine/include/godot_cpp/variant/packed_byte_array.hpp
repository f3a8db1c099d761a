// The engine's byte array: a value (a changed copy never changes another),
// whose copies share their bytes until one of them is changed, as the
// engine's copy-on-write arrays do: handing one to a Variant, a signal or a
// deferred call copies no bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace godot {

class PackedByteArray {
public:
    PackedByteArray() = default;
    PackedByteArray(const PackedByteArray &other) : shared_(other.shared_) { retain(); }
    PackedByteArray(PackedByteArray &&other) noexcept : shared_(other.shared_) { other.shared_ = nullptr; }
    PackedByteArray &operator=(const PackedByteArray &other);
    PackedByteArray &operator=(PackedByteArray &&other) noexcept;
    ~PackedByteArray() { release(); }

    int64_t size() const { return shared_ ? static_cast<int64_t>(shared_->bytes.size()) : 0; }
    bool is_empty() const { return size() == 0; }
    // Returns OK (0).
    int64_t resize(int64_t new_size);
    uint8_t *ptrw() { return own().data(); }
    const uint8_t *ptr() const { return shared_ ? shared_->bytes.data() : nullptr; }
    void push_back(uint8_t value) { own().push_back(value); }
    uint8_t operator[](int64_t index) const { return shared_->bytes[static_cast<size_t>(index)]; }
    uint8_t &operator[](int64_t index) { return own()[static_cast<size_t>(index)]; }

    bool operator==(const PackedByteArray &other) const;
    bool operator!=(const PackedByteArray &other) const { return !(*this == other); }

private:
    struct Shared {
        std::atomic<int64_t> references{1};
        std::vector<uint8_t> bytes;
    };

    void retain() const {
        if (shared_) shared_->references.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept;
    // The bytes, this array's alone: copied first while another array
    // shares them.
    std::vector<uint8_t> &own();

    Shared *shared_ = nullptr;
};

} // namespace godot
