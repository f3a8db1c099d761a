// The BlueZ backend's Core: all Bluetooth state of one backend, its task
// queue and the worker thread that owns the bus connection. Private to the
// backend: each file of this folder defines the members of one concern
// (frame, objects, adapter, scan, connect, discovery, gatt_ops). Nothing
// outside src/linux includes it.
//
// Only the worker touches the bus: it runs sd-bus's event loop, and every
// reply and signal is handled inside it. Script threads hand it tasks
// through the queue and wake it with an eventfd.
#pragma once

#include <atomic>
#include <chrono>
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
#include <utility>
#include <vector>

#include <systemd/sd-bus.h>

#include "core/advert.h"
#include "core/backend.h"
#include "core/events.h"
#include "core/adapter_state.h"
#include "core/ids.h"
#include "core/lifetimes.h"
#include "core/pending_ops.h"
#include "core/records.h"
#include "core/registry.h"
#include "core/worker_frame.h"
#include "linux/bus.h"

namespace vora::detail {

// How long a link that went down waits for its adapter to say it went off
// before the loss is told as the device's: bluetoothd sends the adapter's
// Powered=false tens of milliseconds after the links it ended.
constexpr std::chrono::milliseconds lost_link_grace{300};

// How long a Connect waits after the link our Disconnect ended is down:
// bluetoothd answers Disconnect before it has let the link go everywhere
// (its Connected=false comes later), and a Connect sent at once may fail or
// come up on a link that is then dropped.
constexpr std::chrono::milliseconds hang_up_settle{500};

// ---- what bluetoothd exports (worker only) ----------------------------------

struct BusAdapter {
    bool powered = false;
    std::string power_state;
    bool central = true;  // Roles lists "central", or bluetoothd is too old to say
};

struct BusDevice {
    std::string adapter;  // object path
    std::uint64_t address = 0;
    bool has_address = false;
    std::int32_t address_type = -1;  // 0 public, 1 random, -1 unknown
    bool connected = false;
    bool services_resolved = false;
    // An RSSI from the current discovery: only then is a change a sighting.
    bool rssi_current = false;
    std::int16_t rssi = 0;
    std::string name;  // a cached device's name counts from its first sighting
    // Everything else bluetoothd knows of it: a sighting is reported with
    // all of it, as an RSSI-only change carries none.
    std::vector<std::string> uuids;
    std::vector<KeyedBytes<std::string>> service_data;
    std::vector<KeyedBytes<std::uint16_t>> manufacturer_data;
    std::string disconnect_reason;  // of the last Disconnected signal
    // Our Disconnect is under way: bluetoothd drops the link about 2 s after
    // it, and until then a Connect succeeds at once on the old link.
    bool hanging_up = false;
};

struct BusService {
    std::string device;  // object path
    std::string uuid;    // normal form
};

struct BusCharacteristic {
    std::string service;  // object path
    std::string uuid;     // normal form
    std::uint32_t bits = 0;  // the property bits property_names reads
};

// ---- device registry (worker only) -------------------------------------------

// A characteristic the script subscribed to: the object whose values it
// delivers, the enables not answered yet, and whether one succeeded.
struct Subscription {
    std::string path;
    std::set<std::int32_t> unanswered;
    bool confirmed = false;
};

// The operations on one characteristic object, run one at a time in the
// order the script asked: bluetoothd refuses any write while a write request
// of ours is with the peer (InProgress), and it announces a read's value
// with the signal a notification comes by, just before the read's answer.
// While a read is out, the values announced are held: the last one before
// the answer is the read's own, the others are notifications.
struct OpQueue {
    std::deque<Task> waiting;
    bool busy = false;
    bool reading = false;
    std::vector<std::vector<std::uint8_t>> held;
};

struct CharacteristicRef {
    std::string path;
    std::string uuid;
    std::uint32_t bits = 0;
};


struct Device {
    std::int32_t stage = unseen;
    std::uint64_t generation = 0;
    std::uint64_t address = 0;
    std::string path;  // the Device1 object, empty until known
    std::vector<ServiceInfo> service_list;
    std::vector<CharacteristicRef> characteristics;  // in service_list order
    bool discovered = false;
    bool report_pending = false;
    bool awaiting_hang_up = false;  // its Connect waits for the old link to go down
    // The device changed its services since the last discovery; until the
    // script discovers again, nothing is looked up in the old lists.
    bool invalidated = false;
    // Counts the reads of the device's subtree (resolve_services); only the
    // newest one's answer describes the services.
    std::uint64_t resolve_round = 0;
    // The link went down and bluetoothd gave no reason to think it was our
    // adapter's doing: reported with `lost_reason` once `lost_until` has
    // passed, unless the adapter reports itself off first.
    std::optional<std::chrono::steady_clock::time_point> lost_until;
    // Its Connect waits for the old link to have settled (hang_up_done).
    std::optional<std::chrono::steady_clock::time_point> connect_at;
    std::string lost_reason;
    PendingOps pending_ops;
    std::map<std::string, Subscription> subscriptions;  // by characteristic UUID text
    std::map<std::string, OpQueue> op_queues;  // by characteristic object path, while one runs
};

using AcceptedOp = Accepted<CharacteristicRef>;

// ---- the Core --------------------------------------------------------------

class Core final : public std::enable_shared_from_this<Core>, public WorkerFrame {
public:
    explicit Core(std::shared_ptr<Events> sink);
    ~Core();

    // adapter
    const AdapterStateCell& state() const { return adapter_state; }
    void request_permission();

    // commands (worker)
    void start_scan(const std::vector<std::string>& uuids);
    void stop_scan();
    void cmd_connect(const std::string& id);
    void cmd_disconnect(const std::string& id);
    void cmd_discover(const std::string& id);
    void cmd_read(const std::string& id, const std::string& uuid, std::int32_t op_id);
    void cmd_write(const std::string& id, const std::string& uuid, const std::vector<std::uint8_t>& bytes,
                   bool with_response, std::int32_t op_id);
    void cmd_subscribe(const std::string& id, const std::string& uuid, bool enable, std::int32_t op_id);

private:
    // frame
    std::shared_ptr<WorkerFrame> frame_owner() override { return shared_from_this(); }
    void before_worker() override;
    void worker_loop() override;
    void wake() noexcept override;
    void run_tasks();
    bool wait_for_work();
    void teardown();
    // Sends a call on the bus and hands the reply to `on_reply`, or the
    // failure to send to it at once as a made-up error reply's BusError.
    void call(const std::string& path, const char* interface, const char* member,
              const std::function<int(sd_bus_message*)>& append, std::function<void(sd_bus_message*, const BusError&)> on_reply);

    // objects: the bus, the matches and bluetoothd's object tree
    bool open_bus();
    void close_bus(const std::string& why);
    void query_objects();
    void on_objects(std::uint64_t query, sd_bus_message* reply, const BusError& error);
    int read_object_tree(sd_bus_message* reply, const std::string& under);
    void on_interfaces_added(sd_bus_message* m);
    void on_interfaces_removed(sd_bus_message* m);
    void on_properties_changed(sd_bus_message* m);
    void on_disconnected_signal(sd_bus_message* m);
    void on_owner_changed(sd_bus_message* m);
    void add_object(const std::string& path, const Interfaces& interfaces, bool announced);
    void remove_interfaces(const std::string& path, const std::vector<std::string>& names);
    void forget_objects();
    static int signal_entry(sd_bus_message* m, void* userdata, sd_bus_error* error);

    // adapter
    void ensure_adapter();
    void set_state(AdapterState next);
    void choose_adapter();
    void use_adapter(const std::string& path);
    void adapter_changed(const std::string& path, const Properties& props);
    AdapterState adapter_state_of(const BusAdapter& adapter) const;
    void bluez_failed(const BusError& error);

    // scan
    void reconcile_discovery();
    void start_discovery();
    void stop_discovery();
    // `sighting`: a change bluetoothd sends now, not the tree read at start.
    void device_changed(const std::string& path, const Properties& props, bool added, bool sighting);
    bool in_use(std::uint64_t address) const;

    // registry
    Device* device_at(const std::string& path, std::string& id);
    // The fields the steps every backend shares work on (core/registry.h).
    Registry<Device> registry() { return {*events, adapter_state, devices, pending_connects, next_generation}; }

    // connections
    std::string known_path(std::uint64_t address) const;
    void open_device(const std::string& id);
    void connect_known(const std::string& id);
    void hang_up_done(const std::string& path);
    void connect_unknown(const std::string& id);
    void on_connect_reply(const std::string& id, std::uint64_t generation, const BusError& error, const std::string& path);
    void mark_connected(const std::string& id);
    void link_changed(const std::string& id, const Properties& props);
    // Deadlines of the records: a lost link told once its grace has
    // passed, a Connect sent once the old link has settled.
    void due_at(std::chrono::steady_clock::time_point at);
    void run_deadlines();
    int deadline_timeout() const;
    void drop_device(const std::string& id, const std::string& reason, bool hang_up = false);

    // discovery
    void services_changed(const std::string& device_path);
    void refresh_services(const std::string& id);
    void resolve_services(const std::string& id);
    void carry_subscriptions(const std::string& id, Device& record);
    void report_withheld_services(const std::string& id, const Device& record);

    // characteristic operations
    std::optional<AcceptedOp> accept_op(const std::string& id, const std::string& uuid, std::int32_t op_id,
                                        std::uint32_t needed);
    void queue_op(const AcceptedOp& op, Task start);
    void start_next_op(const std::string& id, std::uint64_t generation, const std::string& path);
    void op_answered(const std::string& id, std::uint64_t generation, const std::string& path);
    void enable_carried(const AcceptedOp& op);
    std::string write_error_text(const AcceptedOp& op, const BusError& error) const;
    void on_read_reply(const AcceptedOp& op, std::int32_t op_id, sd_bus_message* reply, const BusError& error);
    void deliver_value(const std::string& id, Device& record, const std::string& path,
                       const std::vector<std::uint8_t>& bytes);
    void value_changed(const std::string& path, const std::vector<std::uint8_t>& bytes);

    // ---- frame fields ----
    AdapterStateCell adapter_state;
    std::shared_ptr<Events> events;
    int wake_fd = -1;  // an eventfd the worker polls beside the bus

    // ---- bus (worker only) ----
    sd_bus* bus = nullptr;
    std::uint64_t query = 0;          // the GetManagedObjects whose answer counts
    bool objects_pending = false;
    bool objects_known = false;       // the tree has been read since the bus opened or bluetoothd came
    std::map<std::string, BusAdapter> adapters;
    std::map<std::string, BusDevice> bus_devices;
    std::map<std::string, BusService> services;
    std::map<std::string, BusCharacteristic> characteristics;
    std::string adapter_path;  // the adapter in use, empty when none
    // The adapter to return to when it is there: the one chosen last while
    // bluetoothd ran, kept across its restarts (it may announce another first).
    std::string preferred_adapter;
    std::optional<bool> connect_device_offered;  // Adapter1.ConnectDevice, learned at first use

    // ---- scanning (worker only) ----
    enum class Discovery { off, starting, on } discovery = Discovery::off;
    ScanRequest scan;
    SeenDevices seen_devices;

    // ---- registry (worker only) ----
    Records<Device> devices;
    std::set<std::string> pending_connects;
    std::uint64_t next_generation = 0;
    // The earliest lost_until or connect_at of any record, while one waits.
    std::optional<std::chrono::steady_clock::time_point> next_deadline;
};

// The address of a "AA:BB:CC:DD:EE:FF" text, as the device ids spell it.
bool address_of(const std::string& text, std::uint64_t& address);

// The advertisement record of everything bluetoothd knows of a device.
AdvertisementRecord advertisement_of(const BusDevice& device);

// Whether bluetoothd's own profiles claim the service: before 5.80 it is not
// exported, from 5.80 it is, read-only.
bool claimed_by_bluetoothd(const std::string& service_uuid);

// Flags of GattCharacteristic1 as property bits.
std::uint32_t property_bits(const std::vector<std::string>& flags);

} // namespace vora::detail
