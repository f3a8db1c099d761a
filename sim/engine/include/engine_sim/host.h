// The engine stand-in's control side, for tests, benchmarks and the demo:
// a host that plays the engine. It loads an extension through its entry
// function, walks the initialisation levels, keeps the class table for
// inspection, instantiates classes and calls their methods by name with the
// engine's argument checks, connects signals to handlers, and runs the main
// thread's deferred-call queue when asked to (between "frames").
//
//     engine_sim::Host host;                       // this thread is the main thread
//     host.load(&vora_ble_library_init);
//     host.initialize_all();
//     godot::Variant ble = host.instantiate("VoraBle");
//     host.connect(ble, "diagnostic", [](const engine_sim::Arguments& args) { ... });
//     host.call(ble, "read", {"AA:BB:CC:DD:EE:FF", "2a37"});
//     host.flush();                                // handlers run here
//
// One Host exists at a time. Objects must be released before the host goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gdextension_interface.h>
#include <godot_cpp/variant/variant.hpp>

namespace engine_sim {

struct Version {
    uint32_t major = 4;
    uint32_t minor = 7;
    uint32_t patch = 0;
};

struct ArgumentRecord {
    std::string name;
    godot::Variant::Type type = godot::Variant::NIL;
    std::string class_name;
    uint32_t hint = 0;
    uint32_t usage = 0;
};

struct MethodRecord {
    std::string name;
    std::vector<ArgumentRecord> arguments;
    // Values of the last arguments, for calls that leave them out.
    std::vector<godot::Variant> default_arguments;
    bool has_return = false;
    godot::Variant::Type return_type = godot::Variant::NIL;
    uint32_t flags = 0;  // GDExtensionClassMethodFlags

    bool is_const() const { return flags & GDEXTENSION_METHOD_FLAG_CONST; }
    bool is_vararg() const { return flags & GDEXTENSION_METHOD_FLAG_VARARG; }
};

struct SignalRecord {
    std::string name;
    std::vector<ArgumentRecord> arguments;
};

struct ConstantRecord {
    std::string enum_name;
    std::string name;
    int64_t value = 0;
    bool is_bitfield = false;
};

// One class as the engine knows it; members in registration order.
struct ClassRecord {
    std::string name;
    std::string parent;
    bool is_extension = false;
    bool is_virtual = false;
    bool is_abstract = false;
    bool is_exposed = true;
    bool is_runtime = false;
    std::vector<MethodRecord> methods;
    std::vector<SignalRecord> signals;
    std::vector<ConstantRecord> constants;

    const MethodRecord *method(const std::string &name) const;
    const SignalRecord *signal(const std::string &name) const;
};

// A deferred call queued for an object whose destruction had begun. The
// engine accepts it and drops it when its queue runs, silently; the host
// keeps a record so that a test can see that it happened at all.
struct LateDeferredCall {
    uint64_t object_id = 0;
    std::string method;
    std::string first_argument;  // the signal, for emit_signal
};

using Arguments = std::vector<godot::Variant>;
using Handler = std::function<void(const Arguments &arguments)>;

// A callable for a handler, as a script's bound function would be.
godot::Callable make_callable(Handler handler);

class Host {
public:
    // The constructing thread is the engine's main thread. `version` is the
    // engine version the host claims to be.
    explicit Host(Version version = {});
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // ---- loading ----
    // Calls the extension's entry; false (and nothing loaded) when it refuses.
    bool load(GDExtensionInitializationFunction entry);
    // Enters the next initialisation level (core first); the extension takes
    // part from its minimum level on.
    void initialize(GDExtensionInitializationLevel level);
    // Enters every remaining level up to the editor.
    void initialize_all();
    // Leaves the entered levels in reverse order.
    void deinitialize_all();
    // The last level entered, -1 before the first.
    int initialized_level() const;

    // ---- the class table ----
    std::vector<std::string> class_names() const;
    // Null when there is no such class.
    const ClassRecord *find_class(const std::string &name) const;

    // ---- what a script does ----
    // A new object of the class, nil (and an error) when it can't be made.
    godot::Variant instantiate(const std::string &class_name);
    // Calls a method by name with the engine's argument checks; a refused
    // call returns nil, sets `error` and reports on the error output.
    godot::Variant call(const godot::Variant &object, const std::string &method, const Arguments &arguments = {},
                        GDExtensionCallError *error = nullptr);
    godot::Error connect(const godot::Variant &object, const std::string &signal, Handler handler);

    // ---- the main thread ----
    std::thread::id main_thread() const;
    // Runs queued deferred calls in order, including calls queued while it
    // runs; calls whose object is gone are dropped. Returns how many ran.
    // Main thread only.
    std::size_t flush();
    // Waits until a deferred call is queued; false after `bound`.
    bool wait_for_deferred(std::chrono::milliseconds bound) const;
    std::size_t pending_deferred() const;
    // The engine's memory/limits/message_queue/max_size_mb (32 unless set):
    // how much the deferred queue holds before the engine drops calls. Set
    // before anything is queued.
    void set_message_queue_max_size_mb(int megabytes);
    // Objects alive now, of any class.
    std::size_t live_objects() const;
    // Every deferred call queued for an object after its destruction began
    // (the engine had started to free it), in the order they were queued.
    std::vector<LateDeferredCall> late_deferred_calls() const;

    // ---- the engine's error output ----
    std::vector<std::string> errors() const;
    void clear_errors();

    struct Engine;

private:
    std::unique_ptr<Engine> engine_;
};

// A built extension library, opened for a host to load.
class Library {
public:
    explicit Library(const std::string &path);
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    bool is_open() const { return handle_ != nullptr; }
    const std::string &error() const { return error_; }
    // The entry function exported under `symbol`, null when there is none.
    GDExtensionInitializationFunction entry(const std::string &symbol) const;

private:
    void *handle_ = nullptr;
    std::string error_;
};

} // namespace engine_sim
