// The Windows build the world imitates: which interfaces it has, what a call
// of a member of one it lacks does, and ApiInformation's answers.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <winrt/Windows.Foundation.Metadata.h>

#include "internal.h"

namespace winrt_sim::detail {

namespace {

// Decides from one build number what the imitated Windows offers. A call site leads to its
// interface through site_interfaces, and the interface to its row, which holds the build that
// brought it and the way a call fails before that. ApiInformation answers from a separate table of
// contract versions. Nothing is cached, so a change of build shows at the next question.
enum class Missing { crash, class_not_registered, no_interface };

struct Row {
    char const* name;
    std::uint32_t build;
    Missing missing;
    char const* missing_text;
};

// Indexed by the value of Interface, so the rows must stand in the order of that enum. The macro
// also keeps the failure's name as text for interfaces.
Row const rows[] = {
#define WINRT_SIM_INTERFACE(id, name, build, missing) {name, build, Missing::missing, #missing},
#include <winrt_sim/interfaces.def>
#undef WINRT_SIM_INTERFACE
};

// One entry for each Site, in that enum's order, as the lookup is by position.
Interface const site_interfaces[] = {
#define WINRT_SIM_SITE(id, name, interface) Interface::interface,
#include <winrt_sim/call_sites.def>
#undef WINRT_SIM_SITE
};

Row const& row_of(Interface which) { return rows[static_cast<int>(which)]; }

// Relaxed order is enough, because no other data is published along with the number.
std::uint32_t current_build() noexcept { return state().windows_build.load(std::memory_order_relaxed); }

// The versions of the universal API contract, by the build that brought each.
struct ContractVersion {
    std::uint32_t build;
    std::uint16_t version;
};
// Must rise by build, as the search below keeps the last step reached.
ContractVersion const universal_contract[] = {
    {10240, 1}, {10586, 2}, {14393, 3}, {15063, 4}, {16299, 5}, {17134, 6},
    {17763, 7}, {18362, 8}, {19041, 10}, {20348, 12}, {22000, 14}, {22621, 15},
};

std::uint16_t universal_contract_version(std::uint32_t build) {
    // Build 18000 passes the step at 17763 but not the one at 18362, so it gets 7. Below the first
    // step the version is 0.
    std::uint16_t version = 0;
    for (auto const& step : universal_contract)
        if (build >= step.build) version = step.version;
    return version;
}

} // namespace

bool interface_present(Interface which) noexcept { return current_build() >= row_of(which).build; }

// No value means the call may go on. Errors are returned and not thrown, as the function is
// noexcept, and the crash case doesn't return at all.
std::optional<winrt::hresult_error> missing_interface_failure(Site site) noexcept {
    Interface const which = site_interfaces[static_cast<int>(site)];
    if (interface_present(which)) return std::nullopt;
    Row const& row = row_of(which);
    switch (row.missing) {
    case Missing::crash:
        // On Windows the projection's try_as gives null and the call goes
        // through it: an access violation, nothing to catch.
        std::fprintf(stderr, "winrt stand-in: %s called through the class, but Windows build %u has no %s (build %u)\n",
                     site_name(site), static_cast<unsigned>(current_build()), row.name, static_cast<unsigned>(row.build));
        std::abort();
    case Missing::class_not_registered: return winrt::hresult_error(winrt::hresult_class_not_registered());
    case Missing::no_interface: return winrt::hresult_error(winrt::hresult_no_interface());
    }
    return std::nullopt;
}

} // namespace winrt_sim::detail

namespace winrt::Windows::Foundation::Metadata {

using namespace winrt_sim::detail;

bool ApiInformation::IsApiContractPresent(hstring const& contractName, std::uint16_t majorVersion) {
    std::string const name = to_string(contractName);
    // Logged before the name is checked, so questions about other contracts appear too.
    enter(Site::ApiContractPresent, "contract=" + name + " version=" + std::to_string(majorVersion));
    if (name != "Windows.Foundation.UniversalApiContract") return false;
    // The table skips some versions: 9 is first present at build 19041, whose version is 10.
    return universal_contract_version(current_build()) >= majorVersion;
}

} // namespace winrt::Windows::Foundation::Metadata

namespace winrt_sim {

using namespace detail;

void World::windows_build(std::uint32_t build) {
    // Throws before storing, so a refused build leaves the old one in force.
    if (build < 10240) throw std::invalid_argument("winrt stand-in: Windows 10 begins at build 10240");
    state().windows_build.store(build);
    notify_change();
}

std::uint32_t World::windows_build() const { return current_build(); }

std::vector<World::InterfaceRow> World::interfaces() const {
    std::vector<InterfaceRow> table;
    // The list of sites starts empty and is filled by the next loop. An interface that no site
    // uses keeps an empty list.
    for (auto const& row : rows) table.push_back({row.name, row.build, row.missing_text, {}});
    for (int site = 0; site < static_cast<int>(Site::count); ++site)
        table[static_cast<int>(site_interfaces[site])].sites.push_back(site_name(static_cast<Site>(site)));
    return table;
}

} // namespace winrt_sim
