// Stand-in for the projection of Windows.Devices.Radios: the adapter's radio
// and its on/off state.
#pragma once

#include <cstdint>

#include <winrt/base.h>
#include <winrt/impl/Windows.Foundation.2.h>

namespace winrt::Windows::Devices::Radios {

enum class RadioState : std::int32_t { Unknown = 0, On = 1, Off = 2, Disabled = 3 };

struct Radio : Foundation::IInspectable {
    WINRT_SIM_HANDLE(Radio)
    RadioState State() const;
    // The arguments are always null: read State() again.
    event_token StateChanged(Foundation::TypedEventHandler<Radio, Foundation::IInspectable> const& handler) const;
    void StateChanged(event_token const& token) const noexcept;
};

} // namespace winrt::Windows::Devices::Radios
