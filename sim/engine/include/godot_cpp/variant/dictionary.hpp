// The engine's key-value map. Keys keep the order in which they were first
// inserted; like the engine's, a Dictionary is a reference.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <godot_cpp/variant/array.hpp>

namespace godot {

class Variant;

class Dictionary {
public:
    Dictionary();

    int64_t size() const;
    bool is_empty() const { return size() == 0; }
    bool has(const Variant &key) const;
    // Inserts the key with a nil value when it is missing.
    Variant &operator[](const Variant &key);
    const Variant &operator[](const Variant &key) const;
    Variant get(const Variant &key, const Variant &default_value) const;
    Array keys() const;
    Array values() const;

    // Equal entries in the same order.
    bool operator==(const Dictionary &other) const;
    bool operator!=(const Dictionary &other) const { return !(*this == other); }

private:
    struct Entries;
    std::shared_ptr<Entries> entries_;
};

} // namespace godot
