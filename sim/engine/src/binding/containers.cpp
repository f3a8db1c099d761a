// Array, Dictionary and PackedByteArray storage.
#include <godot_cpp/variant/array.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/packed_byte_array.hpp>
#include <godot_cpp/variant/variant.hpp>

namespace godot {

Array::Array() : elements_(std::make_shared<std::vector<Variant>>()) {}

int64_t Array::size() const { return static_cast<int64_t>(elements_->size()); }

void Array::push_back(const Variant &value) { elements_->push_back(value); }

Variant &Array::operator[](int64_t index) { return (*elements_)[static_cast<size_t>(index)]; }

const Variant &Array::operator[](int64_t index) const { return (*elements_)[static_cast<size_t>(index)]; }

Variant Array::get(int64_t index) const { return (*this)[index]; }

bool Array::operator==(const Array &other) const {
    return elements_ == other.elements_ || *elements_ == *other.elements_;
}

struct Dictionary::Entries {
    std::vector<std::pair<Variant, Variant>> items;

    const std::pair<Variant, Variant> *find(const Variant &key) const {
        for (const auto &item : items) {
            if (item.first == key) return &item;
        }
        return nullptr;
    }
};

Dictionary::Dictionary() : entries_(std::make_shared<Entries>()) {}

int64_t Dictionary::size() const { return static_cast<int64_t>(entries_->items.size()); }

bool Dictionary::has(const Variant &key) const { return entries_->find(key) != nullptr; }

Variant &Dictionary::operator[](const Variant &key) {
    if (const auto *item = entries_->find(key)) return const_cast<Variant &>(item->second);
    entries_->items.emplace_back(key, Variant());
    return entries_->items.back().second;
}

const Variant &Dictionary::operator[](const Variant &key) const {
    static const Variant nil;
    const auto *item = entries_->find(key);
    return item ? item->second : nil;
}

Variant Dictionary::get(const Variant &key, const Variant &default_value) const {
    const auto *item = entries_->find(key);
    return item ? item->second : default_value;
}

Array Dictionary::keys() const {
    Array out;
    for (const auto &item : entries_->items) out.push_back(item.first);
    return out;
}

Array Dictionary::values() const {
    Array out;
    for (const auto &item : entries_->items) out.push_back(item.second);
    return out;
}

// As in the engine, equal dictionaries hold equal values under equal keys,
// whatever the order in which the keys were inserted.
bool Dictionary::operator==(const Dictionary &other) const {
    if (entries_ == other.entries_) return true;
    if (size() != other.size()) return false;
    for (const auto &item : entries_->items) {
        const auto *match = other.entries_->find(item.first);
        if (!match || !(match->second == item.second)) return false;
    }
    return true;
}

int64_t PackedByteArray::resize(int64_t new_size) {
    if (new_size < 0) return ERR_INVALID_PARAMETER;
    if (new_size == size()) return OK;
    own().resize(static_cast<size_t>(new_size));
    return OK;
}

bool PackedByteArray::operator==(const PackedByteArray &other) const {
    if (size() != other.size()) return false;
    return shared_ == other.shared_ || size() == 0 || shared_->bytes == other.shared_->bytes;
}

PackedByteArray &PackedByteArray::operator=(const PackedByteArray &other) {
    if (shared_ != other.shared_) {
        other.retain();
        release();
        shared_ = other.shared_;
    }
    return *this;
}

PackedByteArray &PackedByteArray::operator=(PackedByteArray &&other) noexcept {
    if (this != &other) {
        release();
        shared_ = other.shared_;
        other.shared_ = nullptr;
    }
    return *this;
}

// The last array to let go frees the bytes; every earlier drop happens
// before that.
void PackedByteArray::release() noexcept {
    if (shared_ && shared_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared_;
    shared_ = nullptr;
}

// Only this array can copy itself, so a count of one read here cannot grow
// while the bytes change; reading it with acquire orders the change after
// whatever the arrays that have just let go did with the bytes.
std::vector<uint8_t> &PackedByteArray::own() {
    if (!shared_) {
        shared_ = new Shared;
    } else if (shared_->references.load(std::memory_order_acquire) > 1) {
        Shared *copy = new Shared;
        copy->bytes = shared_->bytes;
        release();
        shared_ = copy;
    }
    return shared_->bytes;
}

} // namespace godot
