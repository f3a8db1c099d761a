// The Backend every platform's Core sits behind: each request becomes a task
// for the Core's worker, the getters read the Core's adapter state, and dropping
// the facade stops the Core, whose worker ends in the background.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/backend.h"
#include "core/events.h"
#include "core/lifetimes.h"

namespace vora {

template <class Core>
class QueuedBackend final : public Backend {
public:
    explicit QueuedBackend(std::shared_ptr<Core> core) : core(std::move(core)) {}
    ~QueuedBackend() override { core->stop(); }

    std::int32_t state() const override { return core->state().script_state(); }
    std::string state_name() const override { return core->state().name(); }
    std::string authorization() const override { return core->state().authorization(); }

    void request_permission() override {
        Core* c = core.get();
        c->post([c] { c->request_permission(); });
    }
    void start_scan(const std::vector<std::string>& service_uuids) override {
        Core* c = core.get();
        c->post([c, service_uuids] { c->start_scan(service_uuids); });
    }
    void stop_scan() override {
        Core* c = core.get();
        c->post([c] { c->stop_scan(); });
    }
    void connect(const std::string& id) override {
        Core* c = core.get();
        c->post([c, id] { c->cmd_connect(id); });
    }
    void disconnect(const std::string& id) override {
        Core* c = core.get();
        c->post([c, id] { c->cmd_disconnect(id); });
    }
    void discover(const std::string& id) override {
        Core* c = core.get();
        c->post([c, id] { c->cmd_discover(id); });
    }
    void read(const std::string& id, const std::string& char_uuid, std::int32_t op_id) override {
        Core* c = core.get();
        c->post([c, id, char_uuid, op_id] { c->cmd_read(id, char_uuid, op_id); });
    }
    void write(const std::string& id, const std::string& char_uuid, const std::vector<std::uint8_t>& value,
               bool with_response, std::int32_t op_id) override {
        Core* c = core.get();
        c->post([c, id, char_uuid, value, with_response, op_id] {
            c->cmd_write(id, char_uuid, value, with_response, op_id);
        });
    }
    void subscribe(const std::string& id, const std::string& char_uuid, bool enable, std::int32_t op_id) override {
        Core* c = core.get();
        c->post([c, id, char_uuid, enable, op_id] { c->cmd_subscribe(id, char_uuid, enable, op_id); });
    }

    void shutdown() override { core->shutdown(); }

private:
    std::shared_ptr<Core> core;
};

// The backend of a new Core on `events`, known to the lifetimes so that the
// library's exit can stop it.
template <class Core>
std::unique_ptr<Backend> make_queued_backend(std::shared_ptr<Events> events) {
    auto core = std::make_shared<Core>(std::move(events));
    detail::lifetimes().add(core);
    return std::make_unique<QueuedBackend<Core>>(std::move(core));
}

} // namespace vora
