// A recording Events sink for backend tests: every event is kept in order,
// with the thread it arrived on, and tests wait for conditions on the list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/events.h"

namespace vora_test {

struct Event {
    std::string kind;  // the Events operation name
    std::string id;
    std::string text;  // name, reason, char_uuid, error or diagnostic text
    std::int32_t number = 0;  // state, rssi or op_id
    bool flag = false;        // connected or ok
    std::vector<std::uint8_t> bytes;
    vora::AdvertData adv;
    std::vector<vora::ServiceInfo> services;
    std::thread::id thread;
    std::chrono::steady_clock::time_point at;  // when the sink received it

    // One-line form used in failure messages and sequence checks, e.g.
    // "op_completed(AA:BB:CC:DD:EE:FF, 2, false, disconnected)".
    std::string str() const;
};

class RecordingEvents : public vora::Events {
public:
    void adapter_state_changed(std::int32_t state) override {
        Event e; e.kind = "adapter_state_changed"; e.number = state; add(std::move(e));
    }
    void device_found(const std::string& id, const std::string& name, std::int32_t rssi,
                      const vora::AdvertData& adv) override {
        Event e; e.kind = "device_found"; e.id = id; e.text = name; e.number = rssi; e.adv = adv; add(std::move(e));
    }
    void connection_changed(const std::string& id, bool connected, const std::string& reason) override {
        Event e; e.kind = "connection_changed"; e.id = id; e.flag = connected; e.text = reason; add(std::move(e));
    }
    void services_discovered(const std::string& id, const std::vector<vora::ServiceInfo>& services) override {
        Event e; e.kind = "services_discovered"; e.id = id; e.services = services; add(std::move(e));
    }
    void value_received(const std::string& id, const std::string& char_uuid,
                        const std::vector<std::uint8_t>& bytes) override {
        Event e; e.kind = "value_received"; e.id = id; e.text = char_uuid; e.bytes = bytes; add(std::move(e));
    }
    void op_completed(const std::string& id, std::int32_t op_id, bool ok, const std::string& error) override {
        Event e; e.kind = "op_completed"; e.id = id; e.number = op_id; e.flag = ok; e.text = error; add(std::move(e));
    }
    void diagnostic(const std::string& text) override {
        Event e; e.kind = "diagnostic"; e.text = text; add(std::move(e));
    }

    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<Event> of_kind(const std::string& kind) const {
        std::vector<Event> out;
        for (auto& e : events()) if (e.kind == kind) out.push_back(e);
        return out;
    }
    std::size_t count(const std::string& kind) const { return of_kind(kind).size(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (auto& e : events()) out.push_back(e.str());
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

    // Called on the delivering thread with each event before it is recorded,
    // outside the sink's lock: a test can look at the world at that moment,
    // or hold the worker inside an event. Set it before the backend runs.
    std::function<void(const Event&)> observer;

    // Waits until pred(events) holds; false after the bound (only a hang gets there).
    bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                  std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return pred(events_); });
    }
    // Waits until at least n events of this kind have arrived.
    bool wait_count(const std::string& kind, std::size_t n,
                    std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        return wait_for([&](const std::vector<Event>& all) {
            std::size_t k = 0;
            for (auto& e : all) k += e.kind == kind;
            return k >= n;
        }, bound);
    }

private:
    void add(Event e) {
        e.thread = std::this_thread::get_id();
        e.at = std::chrono::steady_clock::now();
        if (observer) observer(e);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(std::move(e));
        }
        cv_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
};

inline std::string Event::str() const {
    std::ostringstream out;
    out << kind << "(";
    if (kind == "adapter_state_changed") out << number;
    else if (kind == "device_found") out << id << ", " << text << ", " << number;
    else if (kind == "connection_changed") out << id << ", " << (flag ? "true" : "false") << ", " << text;
    else if (kind == "services_discovered") out << id << ", " << services.size() << " services";
    else if (kind == "value_received") out << id << ", " << text << ", " << bytes.size() << " bytes";
    else if (kind == "op_completed") out << id << ", " << number << ", " << (flag ? "true" : "false") << ", " << text;
    else out << text;
    out << ")";
    return out.str();
}

} // namespace vora_test
