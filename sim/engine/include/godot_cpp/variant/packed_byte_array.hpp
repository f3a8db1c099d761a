// The engine's byte array: a value; copies are independent.
#pragma once

#include <cstdint>
#include <vector>

namespace godot {

class PackedByteArray {
public:
    PackedByteArray() = default;

    int64_t size() const { return static_cast<int64_t>(bytes_.size()); }
    bool is_empty() const { return bytes_.empty(); }
    // Returns OK (0).
    int64_t resize(int64_t new_size);
    uint8_t *ptrw() { return bytes_.data(); }
    const uint8_t *ptr() const { return bytes_.data(); }
    void push_back(uint8_t value) { bytes_.push_back(value); }
    uint8_t operator[](int64_t index) const { return bytes_[static_cast<size_t>(index)]; }
    uint8_t &operator[](int64_t index) { return bytes_[static_cast<size_t>(index)]; }

    bool operator==(const PackedByteArray &other) const { return bytes_ == other.bytes_; }
    bool operator!=(const PackedByteArray &other) const { return !(*this == other); }

private:
    std::vector<uint8_t> bytes_;
};

} // namespace godot
