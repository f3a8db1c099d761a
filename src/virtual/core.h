// The virtual backend's Core: one backend's view of the virtual world, its
// task queue and the worker thread that alone sends its events. Private to
// the backend: each file of this folder defines the members of one concern
// (frame, radio, connect, gatt_ops). Nothing outside src/virtual includes it.
//
// The world tells the Core what happens in it (an advertisement, a link
// change, a notification, the radio) through the Listener calls, which post
// tasks; the worker asks the world what an operation answers, and the
// answer comes back through World::answer, so that a held operation waits
// there while everything else goes on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/adapter_state.h"
#include "core/advert.h"
#include "core/events.h"
#include "core/lifetimes.h"
#include "core/pending_ops.h"
#include "core/records.h"
#include "core/registry.h"
#include "core/worker_frame.h"
#include "virtual/world.h"

namespace vora::virtual_radio::detail {

using namespace vora::detail;

struct Subscription {
    std::set<std::int32_t> unanswered;
    bool confirmed = false;
};

struct CharacteristicRef {
    std::string uuid;
    std::uint32_t bits = 0;
};

struct Device {
    std::int32_t stage = unseen;
    std::uint64_t generation = 0;
    std::uint64_t address = 0;
    std::vector<ServiceInfo> service_list;
    std::vector<CharacteristicRef> characteristics;  // in service_list order
    bool discovered = false;
    bool report_pending = false;
    PendingOps pending_ops;
    std::map<std::string, Subscription> subscriptions;  // by characteristic UUID text
};

class Core final : public std::enable_shared_from_this<Core>, public WorkerFrame, public Listener {
public:
    Core(std::shared_ptr<World> world, std::shared_ptr<Events> sink);

    // radio
    const AdapterStateCell& state() const { return adapter_state; }
    void request_permission();
    void start_scan(const std::vector<std::string>& uuids);
    void stop_scan();

    // commands (worker)
    void cmd_connect(const std::string& id);
    void cmd_disconnect(const std::string& id);
    void cmd_discover(const std::string& id);
    void cmd_read(const std::string& id, const std::string& uuid, std::int32_t op_id);
    void cmd_write(const std::string& id, const std::string& uuid, const Bytes& bytes, bool with_response,
                   std::int32_t op_id);
    void cmd_subscribe(const std::string& id, const std::string& uuid, bool enable, std::int32_t op_id);

    // what the world tells (any thread)
    void heard(std::uint64_t address, const Peripheral& peripheral) override;
    void link_changed(std::uint64_t address, bool up) override;
    void notified(std::uint64_t address, const std::string& uuid, const Bytes& value) override;
    void radio_changed() override;
    bool idle() override;

private:
    // frame
    std::shared_ptr<WorkerFrame> frame_owner() override { return shared_from_this(); }
    void worker_loop() override;
    void wake() noexcept override { queue_cv.notify_all(); }
    void teardown();
    // An answer of the world for the worker, through World::answer.
    void answer_later(const char* kind, Task task);

    // radio
    bool ensure_adapter();
    void set_state(AdapterState next);
    void on_heard(const AdvertisementRecord& record);
    bool in_use(std::uint64_t address) const;

    Registry<Device> registry() { return {*events, adapter_state, devices, pending_connects, next_generation}; }

    // connections
    void open_device(const std::string& id);
    void mark_connected(const std::string& id, std::uint64_t generation);
    void on_link_changed(std::uint64_t address, bool up);
    void drop_device(const std::string& id, const std::string& reason, bool hang_up = false);
    void fetch_services(const std::string& id);

    // characteristic operations
    std::optional<Accepted<CharacteristicRef>> accept_op(const std::string& id, const std::string& uuid,
                                                         std::int32_t op_id, std::uint32_t needed);
    void on_notified(std::uint64_t address, const std::string& uuid, const Bytes& value);

    // ---- frame fields ----
    const std::shared_ptr<World> world;
    AdapterStateCell adapter_state;
    std::shared_ptr<Events> events;
    std::condition_variable queue_cv;
    bool busy = false;  // a task runs; under queue_mutex

    // ---- radio (worker only) ----
    bool listening = false;
    ScanRequest scan;
    SeenDevices seen_devices;

    // ---- registry (worker only) ----
    Records<Device> devices;
    std::set<std::string> pending_connects;
    std::uint64_t next_generation = 0;
};

// What an advertisement of `peripheral` carries, as a platform's is read.
AdvertisementRecord advertisement_of(std::uint64_t address, const Peripheral& peripheral);

} // namespace vora::virtual_radio::detail
