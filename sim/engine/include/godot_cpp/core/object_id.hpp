// An object's engine instance id as a value: 0 is no object.
#pragma once

#include <cstdint>

namespace godot {

class ObjectID {
public:
    ObjectID() = default;
    explicit ObjectID(uint64_t p_id) : id_(p_id) {}

    bool is_valid() const { return id_ != 0; }
    bool is_null() const { return id_ == 0; }
    operator uint64_t() const { return id_; }

    bool operator==(const ObjectID &p_other) const { return id_ == p_other.id_; }
    bool operator!=(const ObjectID &p_other) const { return id_ != p_other.id_; }

private:
    uint64_t id_ = 0;
};

} // namespace godot
