// Feeds arbitrary bytes to the recording reader and checks what a loader
// relies on: a refusal names a line and gives no entries; a file read gives
// entries in time order, each an event the format knows with its fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/recording.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const vora::recording::Parsed parsed = vora::recording::parse(text);
    if (!parsed.error.empty()) {
        require(parsed.error.compare(0, 5, "line ") == 0);
        require(parsed.entries.empty());
        return 0;
    }
    double last = 0;
    for (const auto& entry : parsed.entries) {
        require(entry.time >= last);
        last = entry.time;
        require(!entry.event.empty());
        require(entry.line.field("t") != nullptr && entry.line.field("event") != nullptr);
    }
    return 0;
}
