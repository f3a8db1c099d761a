// Advertisements from the platform's arguments object: the parse that runs
// on the delivering platform thread. What becomes of a record (the merge,
// the report decision, the cache of addresses heard) is every backend's and
// lives in core/advert.h.
//
// Advertisements come from anyone in radio range: every field is hostile,
// lengths are checked before use, and nothing read from the air decides how
// much is allocated beyond the bytes actually received.
#pragma once

#include <winrt/base.h>
#include <winrt/Windows.Devices.Bluetooth.Advertisement.h>

#include "core/advert.h"
#include "windows/platform.h"

namespace vora::detail {

// The record of one advertisement. A platform error while reading a field
// the record cannot do without is raised: the advertisement is dropped.
AdvertisementRecord parse_advertisement(
    const winrt::Windows::Devices::Bluetooth::Advertisement::BluetoothLEAdvertisementReceivedEventArgs& args);

} // namespace vora::detail
