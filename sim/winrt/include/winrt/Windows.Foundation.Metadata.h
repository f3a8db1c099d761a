// Stand-in for the projection of Windows.Foundation.Metadata: what the
// running system offers, asked at run time.
#pragma once

#include <cstdint>

#include <winrt/base.h>
#include <winrt/Windows.Foundation.h>

namespace winrt::Windows::Foundation::Metadata {

struct ApiInformation {
    ApiInformation() = delete;
    // Whether the system has the API contract at this major version or a
    // later one; false for a contract it does not know.
    static bool IsApiContractPresent(hstring const& contractName, std::uint16_t majorVersion);
};

} // namespace winrt::Windows::Foundation::Metadata
