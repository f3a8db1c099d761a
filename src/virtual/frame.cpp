// The frame of the virtual Core: its task queue and worker, stop, shutdown
// and teardown, and the backend the script layer talks to.
#include <utility>

#include "core/queued_backend.h"
#include "virtual/core.h"

namespace vora::virtual_radio::detail {

Core::Core(std::shared_ptr<World> world, std::shared_ptr<Events> sink)
    : world(std::move(world)), events(std::move(sink)) {}

// One task at a time, each under a fresh look at `stopping`: a stop wins
// over the tasks still waiting.
void Core::worker_loop() {
    std::unique_lock<std::mutex> lock(queue_mutex);
    for (;;) {
        queue_cv.wait(lock, [this] { return stopping || !tasks.empty(); });
        if (stopping) break;
        Task task = std::move(tasks.front());
        tasks.pop_front();
        busy = true;
        lock.unlock();
        run_guarded(task, *events);
        task = nullptr;
        lock.lock();
        busy = false;
    }
    std::deque<Task>().swap(tasks);
    lock.unlock();
    teardown();
}

void Core::answer_later(const char* kind, Task task) {
    std::weak_ptr<Core> weak = weak_from_this();
    world->answer(kind, [weak, task = std::move(task)]() mutable {
        if (const auto self = weak.lock()) self->post(std::move(task));
    });
}

bool Core::idle() {
    std::lock_guard<std::mutex> lock(queue_mutex);
    return stopping || (tasks.empty() && !busy);
}

// The links this backend holds end on the device's side too, and its scan
// with it.
void Core::teardown() {
    try {
        if (scan.on()) world->scan_changed(this, false);
        for (const auto& entry : devices) {
            if (entry.second.stage != connected) continue;
            std::vector<std::string> subscribed;
            for (const auto& subscription : entry.second.subscriptions) subscribed.push_back(subscription.first);
            world->hang_up(entry.second.address, subscribed);
        }
    } catch (...) {
    }
    devices.clear();
}

} // namespace vora::virtual_radio::detail

namespace vora::virtual_radio {

std::unique_ptr<Backend> make_virtual_backend(std::shared_ptr<World> world, std::shared_ptr<Events> events) {
    auto core = std::make_shared<detail::Core>(std::move(world), std::move(events));
    vora::detail::lifetimes().add(core);
    return std::make_unique<QueuedBackend<detail::Core>>(std::move(core));
}

} // namespace vora::virtual_radio
