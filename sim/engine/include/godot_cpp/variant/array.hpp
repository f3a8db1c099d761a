// The engine's list of values. Like the engine's, an Array is a reference:
// copies share the same elements.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace godot {

class Variant;

class Array {
public:
    Array();

    int64_t size() const;
    bool is_empty() const { return size() == 0; }
    void push_back(const Variant &value);
    void append(const Variant &value) { push_back(value); }
    Variant &operator[](int64_t index);
    const Variant &operator[](int64_t index) const;
    Variant get(int64_t index) const;

    // Equal elements in the same order.
    bool operator==(const Array &other) const;
    bool operator!=(const Array &other) const { return !(*this == other); }

private:
    std::shared_ptr<std::vector<Variant>> elements_;
};

} // namespace godot
