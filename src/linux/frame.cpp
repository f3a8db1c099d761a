// The frame of the Core: its task queue and the worker that owns the bus
// and runs its event loop, stop, shutdown and teardown, and the backend the
// script layer talks to.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/lifetimes.h"
#include "core/queued_backend.h"
#include "linux/core.h"
#include "linux/errors.h"

namespace vora::detail {

namespace {

// Messages handled before the queue is looked at again, so that a flood of
// signals cannot keep the script's tasks waiting.
constexpr int messages_per_turn = 64;
// How long the teardown waits for its last calls to leave the socket.
constexpr std::chrono::milliseconds flush_limit{1000};

template <class Step>
void attempt(Step step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

// Milliseconds from now until sd-bus's absolute deadline, -1 for none.
int poll_timeout(sd_bus* bus) {
    std::uint64_t until = 0;
    if (!bus || sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                 static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    if (until <= now_us) return 0;
    const std::uint64_t ms = (until - now_us + 999) / 1000;
    return ms > 60000 ? 60000 : static_cast<int>(ms);
}

} // namespace

Core::Core(std::shared_ptr<Events> sink) : events(std::move(sink)) {}

Core::~Core() {
    if (wake_fd >= 0) close(wake_fd);
}

void Core::before_worker() {
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void Core::wake() noexcept {
    if (wake_fd < 0) return;
    const std::uint64_t one = 1;
    // A full counter already wakes the worker; nothing else can fail here.
    [[maybe_unused]] const auto written = write(wake_fd, &one, sizeof one);
}

void Core::worker_loop() {
    for (;;) {
        run_tasks();
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            if (stopping) break;
        }
        bool more = false;
        if (bus) {
            int r = 0;
            for (int i = 0; i < messages_per_turn && (r = sd_bus_process(bus, nullptr)) > 0; ++i) {}
            if (r < 0) {
                close_bus(std::string("the system bus connection was lost: ") + std::strerror(-r));
            } else {
                more = r > 0;
            }
        }
        run_deadlines();
        if (!more && !wait_for_work()) break;
    }
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        std::deque<Task>().swap(tasks);
    }
    teardown();
}

void Core::run_tasks() {
    std::deque<Task> batch;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (stopping) return;
        batch.swap(tasks);
    }
    for (auto& task : batch) {
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            if (stopping) return;  // stopping wins over waiting tasks
        }
        run_guarded(task, *events);
    }
}

// Sleeps until a task is posted or the bus has something to do; false once
// the backend stops.
bool Core::wait_for_work() {
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    if (bus) {
        const int fd = sd_bus_get_fd(bus);
        const int wanted = sd_bus_get_events(bus);
        if (fd >= 0 && wanted >= 0) {
            fds[1] = {fd, static_cast<short>(wanted), 0};
            count = 2;
        }
    }
    const int bus_timeout = poll_timeout(bus);
    const int due = deadline_timeout();
    const int timeout = bus_timeout < 0 ? due : due < 0 ? bus_timeout : std::min(bus_timeout, due);
    const int r = poll(fds, count, timeout);
    if (r < 0 && errno != EINTR) {
        events->diagnostic(std::string("Bluetooth: poll failed: ") + std::strerror(errno));
    }
    if (fds[0].revents & POLLIN) {
        std::uint64_t value = 0;
        [[maybe_unused]] const auto got = read(wake_fd, &value, sizeof value);
    }
    std::lock_guard<std::mutex> lock(queue_mutex);
    return !stopping;
}

void Core::call(const std::string& path, const char* interface, const char* member,
                const std::function<int(sd_bus_message*)>& append,
                std::function<void(sd_bus_message*, const BusError&)> on_reply) {
    Message m;
    int r = bus ? new_call(bus, m, path, interface, member) : -ENOTCONN;
    if (r >= 0 && append) r = append(m.get());
    if (r >= 0) {
        r = call_async(bus, m.get(), [this, on_reply](sd_bus_message* reply) {
            // Replies run inside the event loop; what goes wrong in one is
            // reported like a task's failure.
            try {
                on_reply(reply, error_of(reply));
            } catch (...) {
                events->diagnostic("Bluetooth: unexpected error");
            }
        });
    }
    if (r < 0) on_reply(nullptr, errno_error(r));
}

// Ends what the backend started on bluetoothd's side: its discovery and its
// links. Notification sessions and the discovery also end with the bus
// connection, which bluetoothd watches; the links would not.
void Core::teardown() {
    attempt([this] {
        if (!bus) return;
        if (discovery != Discovery::off) {
            Message m;
            if (new_call(bus, m, adapter_path, "org.bluez.Adapter1", "StopDiscovery") >= 0)
                sd_bus_send(bus, m.get(), nullptr);
        }
        for (const auto& entry : devices) {
            if (entry.second.path.empty() || entry.second.stage < opening) continue;
            Message m;
            if (new_call(bus, m, entry.second.path, "org.bluez.Device1", "Disconnect") >= 0)
                sd_bus_send(bus, m.get(), nullptr);
        }
        const auto deadline = std::chrono::steady_clock::now() + flush_limit;
        for (;;) {
            std::uint64_t queued = 0;
            if (sd_bus_get_n_queued_write(bus, &queued) < 0 || queued == 0) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd fd{sd_bus_get_fd(bus), POLLOUT, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
            if (sd_bus_process(bus, nullptr) < 0) break;
        }
    });
    attempt([this] { devices.clear(); });
    attempt([this] {
        if (bus) sd_bus_close(bus);
        sd_bus_unref(bus);
        bus = nullptr;
    });
}

} // namespace vora::detail

namespace vora {

std::unique_ptr<Backend> make_backend(std::shared_ptr<Events> events) {
    return make_queued_backend<detail::Core>(std::move(events));
}

} // namespace vora
