// The floor: the least any design could pay to move the same payloads from
// the thread that has them to one consumer thread — a bare mutex and
// condition variable guarding a queue, drained one item at a time just as the
// backend's worker drains its tasks.
#include <deque>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>

#include "adverts.h"
#include "names.h"
#include "notify_common.h"
#include "sink.h"
#include "support.h"

namespace vora_bench {
namespace {

template <class T>
class FloorQueue {
public:
    template <class Consume>
    explicit FloorQueue(Consume consume)
        : consumer_([this, consume]() mutable {
              started_.set_value(this_thread_tid());
              drain(consume);
          }),
          consumer_tid_(started_.get_future().get()) {}

    ~FloorQueue() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        cv_.notify_one();
        consumer_.join();
    }

    void push(T item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(item));
        }
        cv_.notify_one();
    }

    // While held the consumer takes nothing, so a batch can queue up and
    // then be drained back to back.
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = false;
        }
        cv_.notify_one();
    }

    pid_t consumer_tid() const { return consumer_tid_; }

private:
    template <class Consume>
    void drain(Consume& consume) {
        for (;;) {
            T item;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return closed_ || (!held_ && !items_.empty()); });
                if (closed_) return;
                item = std::move(items_.front());
                items_.pop_front();
            }
            consume(item);
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> items_;
    bool held_ = false;
    bool closed_ = false;
    std::promise<pid_t> started_;
    std::thread consumer_;  // after the queue: starts once it exists
    pid_t consumer_tid_;
};

// What a notification carries to the sink: the same three values the
// backend's value_received hands over.
struct Notification {
    std::string id;
    std::string char_uuid;
    Bytes bytes;
};

Notification notification() { return Notification{device_id, char_uuid, stamped_value(now_ns())}; }

// Notifications to a sink, and advertisements to a consumer that only
// counts them: the same ends the library's paths have.
struct NotificationFloor {
    BenchSink sink;
    FloorQueue<Notification> queue{[this](const Notification& n) { sink.value_received(n.id, n.char_uuid, n.bytes); }};
    Arrivals& arrivals() { return sink.values; }
    void push_batch() {
        for (std::size_t i = 0; i < notification_batch; ++i) queue.push(notification());
    }
    static constexpr std::size_t batch = notification_batch;
};

struct AdvertisementFloor {
    const std::vector<AdvertRecord> records = record_batch(advertisement_batch_size, advertisement_batch_size);
    Arrivals arrived;
    FloorQueue<AdvertRecord> queue{[this](const AdvertRecord& record) {
        benchmark::DoNotOptimize(record.address);
        arrived.bump();
    }};
    Arrivals& arrivals() { return arrived; }
    void push_batch() {
        for (const auto& record : records) queue.push(record);
    }
    static constexpr std::size_t batch = advertisement_batch_size;
};

// Items handed over as fast as the producer makes them, the consumer taking
// each as it comes.
template <class Floor>
void streaming(benchmark::State& state) {
    Floor floor;
    const auto before = thread_times();
    for (auto _ : state) {
        const auto target = floor.arrivals().count() + Floor::batch;
        floor.push_batch();
        if (!floor.arrivals().wait_for(target)) {
            state.SkipWithError("items lost");
            break;
        }
    }
    const auto items = static_cast<double>(state.iterations() * Floor::batch);
    state.SetItemsProcessed(static_cast<std::int64_t>(items));
    report_split(state, cpu_between(before, thread_times(), this_thread_tid(), floor.queue.consumer_tid()), items);
}

// A batch queued while the consumer is held, then drained back to back: the
// consumer's own capacity, without its sleeps and wake-ups.
template <class Floor>
void queued(benchmark::State& state) {
    Floor floor;
    std::int64_t consumer_cpu = 0;
    const clockid_t consumer = thread_clock(floor.queue.consumer_tid());
    for (auto _ : state) {
        state.PauseTiming();
        const auto target = floor.arrivals().count() + Floor::batch;
        floor.queue.hold();
        floor.push_batch();
        const auto before = cpu_ns(consumer);
        state.ResumeTiming();
        floor.queue.release();
        if (!floor.arrivals().wait_for(target)) {
            state.SkipWithError("items lost");
            break;
        }
        consumer_cpu += cpu_ns(consumer) - before;
    }
    const auto items = static_cast<double>(state.iterations() * Floor::batch);
    state.SetItemsProcessed(static_cast<std::int64_t>(items));
    state.counters[names::worker_cpu] = static_cast<double>(consumer_cpu) / items;
}

void floor_notification_latency(benchmark::State& state) {
    BenchSink sink;
    LatencyLog log(latency_samples);
    sink.log_latency(&log);
    FloorQueue<Notification> queue(
        [&sink](const Notification& n) { sink.value_received(n.id, n.char_uuid, n.bytes); });
    for (auto _ : state) {
        for (std::size_t i = 0; i < latency_samples; ++i) {
            const auto target = sink.values.count() + 1;
            queue.push(notification());
            if (!sink.values.wait_for(target)) {
                state.SkipWithError("notification lost");
                break;
            }
        }
    }
    report_latency(state, log);
}

[[maybe_unused]] const bool registered = [] {
    configure_throughput(benchmark::RegisterBenchmark(names::floor_notify_rate, streaming<NotificationFloor>));
    configure_throughput(benchmark::RegisterBenchmark(names::floor_notify_queued, queued<NotificationFloor>));
    configure_latency(benchmark::RegisterBenchmark(names::floor_notify_latency, floor_notification_latency));
    configure_throughput(benchmark::RegisterBenchmark(names::floor_advert_rate, streaming<AdvertisementFloor>));
    configure_throughput(benchmark::RegisterBenchmark(names::floor_advert_queued, queued<AdvertisementFloor>));
    return true;
}();

} // namespace
} // namespace vora_bench
