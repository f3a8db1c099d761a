// Bytes where they lie, for reading without a copy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vora {

// Valid only while the owner of the bytes holds them; no bytes, no data.
struct ByteView {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

} // namespace vora
