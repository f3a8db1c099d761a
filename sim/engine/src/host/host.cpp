// The engine side of the stand-in: the procedures an extension obtains
// through get_proc_address, the class table, the object table with signal
// connections, and the main thread's deferred-call queue.
#include <engine_sim/host.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/memory.hpp>

namespace engine_sim {

using godot::Callable;
using godot::Object;
using godot::String;
using godot::StringName;
using godot::Variant;

namespace {

std::string text(const String &value) {
    const godot::CharString bytes = value.utf8();
    return std::string(bytes.get_data(), static_cast<size_t>(bytes.length()));
}

std::string text(GDExtensionConstStringNamePtr name) {
    return name ? text(String(*static_cast<const StringName *>(name))) : std::string();
}

std::string type_name(Variant::Type type) { return text(Variant::get_type_name(type)); }

ArgumentRecord to_record(const GDExtensionPropertyInfo &info) {
    return {text(info.name), static_cast<Variant::Type>(info.type), text(info.class_name), info.hint, info.usage};
}

struct EngineObject;

using Invoke = std::function<Variant(EngineObject *, const Variant *const *, int64_t, GDExtensionCallError &)>;

// How the engine makes and frees instances of an extension class.
struct Creation {
    GDExtensionClassCreateInstance3 create_instance_func = nullptr;
    GDExtensionClassFreeInstance free_instance_func = nullptr;
    GDExtensionClassNotification2 notification_func = nullptr;
    void *class_userdata = nullptr;
};

struct ClassEntry {
    ClassRecord record;
    std::vector<Invoke> invokers;  // parallel to record.methods
    Creation creation;
};

// The engine's own object, which a binding wraps. Its fields after `id` are
// guarded by the objects mutex.
struct EngineObject {
    uint64_t id = 0;
    std::string class_name;  // the extension class once set, else the engine class
    bool ref_counted = false;
    // The extension's instance, and how to free it.
    void *instance = nullptr;
    Creation creation;
    // The binding's wrapper.
    void *token = nullptr;
    void *binding = nullptr;
    GDExtensionInstanceBindingCallbacks binding_callbacks{};
    bool destroying = false;
    std::map<std::string, std::vector<Callable>> connections;

    Object *wrapper() const { return static_cast<Object *>(binding); }
};

// A queued call: a method of an object by name, or a callable.
struct DeferredCall {
    uint64_t object_id = 0;
    StringName method;
    Callable callable;
    std::vector<Variant> arguments;
};

// The engine keeps its deferred calls in pages of 4,096 bytes, at most
// memory/limits/message_queue/max_size_mb of them (32 MB unless a project
// says otherwise). A call takes a message header (a Callable and two 16-bit
// fields, 24 bytes on a 64-bit build) and one 24-byte Variant per argument,
// and never straddles two pages; the pages are handed back only when a
// flush has run the whole queue.
struct QueueRoom {
    static constexpr uint32_t page_bytes = 4096;
    static constexpr uint32_t header_bytes = 24;
    static constexpr uint32_t variant_bytes = 24;

    uint32_t max_pages = 32u * 1024u * 1024u / page_bytes;
    uint32_t pages_used = 1;
    uint32_t last_page_bytes = 0;
    // The engine's report of a dropped call walks the queue and destroys
    // every call in it, yet leaves them queued: from then on the next flush,
    // or the next report, touches destroyed calls and the engine crashes.
    bool ruined = false;

    static uint32_t room_for(size_t argument_count) {
        return header_bytes + variant_bytes * static_cast<uint32_t>(argument_count);
    }
};

// What the engine does where this stand-in stops: the engine itself would
// crash here, so the process ends, loudly.
[[noreturn]] void crash_as_the_engine_does(const char *what) {
    std::fprintf(stderr, "engine_sim: %s; the engine crashes here (signal 11)\n", what);
    std::fflush(stderr);
    std::abort();
}

// The engine's own Object methods. They live as long as the process, so the
// method binds an extension caches stay valid from one host to the next.
struct Builtin {
    MethodRecord record;
    Invoke invoke;
};

const std::vector<Builtin> &builtins();

} // namespace

struct Host::Engine {
    Version version;
    std::string version_text;
    std::thread::id main_thread = std::this_thread::get_id();

    bool loaded = false;
    GDExtensionInitialization extension{};
    int level = -1;

    // Changed only while levels are entered or left, on the main thread.
    std::map<std::string, std::unique_ptr<ClassEntry>> classes;
    std::vector<std::string> class_order;

    mutable std::mutex objects_mutex;
    std::unordered_map<uint64_t, std::unique_ptr<EngineObject>> objects;
    std::vector<LateDeferredCall> late_deferred;
    // Ids are wider than 32 bits, and RefCounted ids have the top bit set,
    // as the engine's are.
    uint64_t next_serial = (uint64_t(1) << 32) + 1;

    mutable std::mutex queue_mutex;
    mutable std::condition_variable queue_cv;
    std::deque<DeferredCall> queue;
    QueueRoom room;  // guarded by queue_mutex

    mutable std::mutex errors_mutex;
    std::vector<std::string> errors;

    void error(std::string message) {
        std::lock_guard<std::mutex> lock(errors_mutex);
        errors.push_back(std::move(message));
    }

    const ClassEntry *find_class(const std::string &name) const {
        auto it = classes.find(name);
        return it == classes.end() ? nullptr : it->second.get();
    }

    ClassEntry *extension_class(GDExtensionClassLibraryPtr library, GDExtensionConstStringNamePtr name) {
        if (library != this) {
            error("Registration from a library the engine did not load.");
            return nullptr;
        }
        auto it = classes.find(text(name));
        if (it == classes.end() || !it->second->record.is_extension) {
            error("Extension class '" + text(name) + "' does not exist.");
            return nullptr;
        }
        return it->second.get();
    }

    bool derives_from(std::string name, const std::string &base) const {
        for (const ClassEntry *c = find_class(name); c; c = find_class(c->record.parent)) {
            if (c->record.name == base) return true;
        }
        return false;
    }

    std::string class_name_of(EngineObject *object) const {
        std::lock_guard<std::mutex> lock(objects_mutex);
        return object->class_name;
    }

    const SignalRecord *find_signal(EngineObject *object, const std::string &signal) const {
        for (const ClassEntry *c = find_class(class_name_of(object)); c; c = find_class(c->record.parent)) {
            if (const SignalRecord *found = c->record.signal(signal)) return found;
        }
        return nullptr;
    }

    // The method and its invoker, looked up from the object's class upwards.
    std::pair<const MethodRecord *, const Invoke *> find_method(EngineObject *object, const std::string &method) const {
        for (const ClassEntry *c = find_class(class_name_of(object)); c; c = find_class(c->record.parent)) {
            for (size_t i = 0; i < c->record.methods.size(); ++i) {
                if (c->record.methods[i].name == method) return {&c->record.methods[i], &c->invokers[i]};
            }
        }
        return {nullptr, nullptr};
    }

    Variant call_by_name(EngineObject *object, const std::string &method, const Variant *const *arguments, int64_t count,
                         GDExtensionCallError &call_error) {
        auto [record, invoke] = find_method(object, method);
        if (!record) {
            call_error = {GDEXTENSION_CALL_ERROR_INVALID_METHOD, 0, 0};
            error("Invalid call. Nonexistent function '" + method + "' in base '" + class_name_of(object) + "'.");
            return {};
        }
        return checked_call(object, *record, *invoke, arguments, count, call_error);
    }

    // The engine's checks before a method runs: the argument count (defaults
    // fill in the missing last ones) refuses the call. Then each argument's
    // type: the values the engine converts quietly (an Array for a
    // PackedStringArray, say) are converted; any other mismatch is reported
    // as the script error the engine prints, and the method still runs with
    // the value converted as well as it goes (an int as its text, a String
    // where an array is wanted as an empty one), as it does in the engine.
    // The caller gets the error; what the method returned is handed back too.
    Variant checked_call(EngineObject *object, const MethodRecord &method, const Invoke &invoke,
                         const Variant *const *arguments, int64_t count, GDExtensionCallError &call_error) {
        call_error = {GDEXTENSION_CALL_OK, 0, 0};
        if (method.is_vararg()) return invoke(object, arguments, count, call_error);

        const auto total = static_cast<int64_t>(method.arguments.size());
        const int64_t required = total - static_cast<int64_t>(method.default_arguments.size());
        if (count < required || count > total) {
            const bool too_few = count < required;
            call_error = {too_few ? GDEXTENSION_CALL_ERROR_TOO_FEW_ARGUMENTS : GDEXTENSION_CALL_ERROR_TOO_MANY_ARGUMENTS,
                          0, static_cast<int32_t>(too_few ? required : total)};
            error("Invalid call to function '" + method.name + "' in base '" + class_name_of(object) +
                  "'. Expected " + std::to_string(call_error.expected) + " argument(s).");
            return {};
        }

        std::vector<Variant> converted;
        converted.reserve(static_cast<size_t>(total));
        std::vector<const Variant *> pointers;
        GDExtensionCallError mismatch{GDEXTENSION_CALL_OK, 0, 0};
        for (int64_t i = 0; i < total; ++i) {
            const Variant &given = i < count ? *arguments[i] : method.default_arguments[i - required];
            const Variant::Type wanted = method.arguments[i].type;
            if (!Variant::can_convert_strict(given.get_type(), wanted) && mismatch.error == GDEXTENSION_CALL_OK) {
                mismatch = {GDEXTENSION_CALL_ERROR_INVALID_ARGUMENT, static_cast<int32_t>(i), wanted};
                error("SCRIPT ERROR: Invalid type in function '" + method.name + "' in base '" +
                      class_name_of(object) + "'. Cannot convert argument " + std::to_string(i + 1) + " from " +
                      type_name(given.get_type()) + " to " + type_name(wanted) + ".");
            }
            if (wanted == Variant::NIL || given.get_type() == wanted) {
                pointers.push_back(&given);
            } else {
                converted.push_back(convert(given, wanted));
                pointers.push_back(&converted.back());
            }
        }
        Variant result = invoke(object, pointers.data(), total, call_error);
        if (mismatch.error != GDEXTENSION_CALL_OK) call_error = mismatch;
        return result;
    }

    static Variant convert(const Variant &value, Variant::Type type) {
        switch (type) {
            case Variant::BOOL: return Variant(static_cast<bool>(value));
            // The engine reads the leading number of a text.
            case Variant::INT:
                if (value.get_type() == Variant::STRING || value.get_type() == Variant::STRING_NAME) {
                    return Variant(static_cast<int64_t>(std::strtoll(text(static_cast<String>(value)).c_str(), nullptr, 10)));
                }
                return Variant(static_cast<int64_t>(value));
            case Variant::STRING: return Variant(static_cast<String>(value));
            case Variant::STRING_NAME: return Variant(static_cast<StringName>(value));
            case Variant::ARRAY: return Variant(static_cast<godot::Array>(value));
            case Variant::PACKED_BYTE_ARRAY: return Variant(static_cast<godot::PackedByteArray>(value));
            case Variant::PACKED_STRING_ARRAY: return Variant(static_cast<godot::PackedStringArray>(value));
            case Variant::OBJECT: return Variant(static_cast<const Object *>(nullptr));
            default: return value;
        }
    }

    // The object a deferred call is for, found by id as the engine finds it:
    // null only once it has left the object table. One whose destruction has
    // begun is still found, and its call still runs, as in the engine; only
    // a live object gets a reference for the length of the call.
    struct Target {
        EngineObject *object = nullptr;
        bool referenced = false;
    };
    Target acquire(uint64_t id) {
        std::lock_guard<std::mutex> lock(objects_mutex);
        auto it = objects.find(id);
        if (it == objects.end()) return {};
        EngineObject *object = it->second.get();
        // The count of an object on its way out is not read: its wrapper may
        // be freed as soon as this lock is released.
        const bool referenced = object->ref_counted && !object->destroying &&
                                static_cast<godot::RefCounted *>(object->wrapper())->reference();
        return {object, referenced};
    }

    void release(const Target &target) {
        if (target.referenced && static_cast<godot::RefCounted *>(target.object->wrapper())->unreference()) {
            destroy(target.object);
        }
    }

    EngineObject *construct(const std::string &class_name) {
        auto object = std::make_unique<EngineObject>();
        object->class_name = class_name;
        object->ref_counted = derives_from(class_name, "RefCounted");
        std::lock_guard<std::mutex> lock(objects_mutex);
        object->id = next_serial++ | (object->ref_counted ? uint64_t(1) << 63 : 0);
        EngineObject *made = object.get();
        objects[made->id] = std::move(object);
        return made;
    }

    // As the engine frees an object: the extension hears that it is about to
    // go; from then on the object is on its way out, yet still found by id;
    // the extension frees its instance, the binding its wrapper, and then the
    // object leaves the table.
    void destroy(EngineObject *object) {
        Creation creation;
        void *instance = nullptr;
        GDExtensionInstanceBindingFreeCallback free_binding = nullptr;
        {
            std::lock_guard<std::mutex> lock(objects_mutex);
            creation = object->creation;
            instance = object->instance;
            free_binding = object->binding_callbacks.free_callback;
        }
        if (instance && creation.notification_func) {
            creation.notification_func(instance, Object::NOTIFICATION_PREDELETE, true);
        }
        {
            std::lock_guard<std::mutex> lock(objects_mutex);
            object->destroying = true;
        }
        if (instance && creation.free_instance_func) creation.free_instance_func(creation.class_userdata, instance);
        if (free_binding) free_binding(object->token, object, object->binding);
        decltype(objects)::node_type gone;  // its connections are released outside the lock
        std::lock_guard<std::mutex> lock(objects_mutex);
        gone = objects.extract(object->id);
    }

    Variant emit(EngineObject *object, const Variant *const *arguments, int64_t count, GDExtensionCallError &call_error) {
        if (count < 1) {
            call_error = {GDEXTENSION_CALL_ERROR_TOO_FEW_ARGUMENTS, 0, 1};
            return Variant(static_cast<int64_t>(godot::ERR_INVALID_PARAMETER));
        }
        const std::string signal = text(static_cast<String>(*arguments[0]));
        const SignalRecord *declared = find_signal(object, signal);
        if (!declared) {
            error("Can't emit non-existing signal '" + signal + "'.");
            return Variant(static_cast<int64_t>(godot::ERR_UNAVAILABLE));
        }
        // Stricter than the engine, which would let a typed script handler
        // fail instead: what is emitted must be what the signal declares.
        const Variant *const *values = arguments + 1;
        const int64_t value_count = count - 1;
        if (value_count != static_cast<int64_t>(declared->arguments.size())) {
            error("Signal '" + signal + "' declares " + std::to_string(declared->arguments.size()) +
                  " argument(s) but was emitted with " + std::to_string(value_count) + ".");
            return Variant(static_cast<int64_t>(godot::ERR_INVALID_PARAMETER));
        }
        for (int64_t i = 0; i < value_count; ++i) {
            const ArgumentRecord &slot = declared->arguments[static_cast<size_t>(i)];
            if (slot.type != Variant::NIL && values[i]->get_type() != slot.type) {
                error("Signal '" + signal + "' argument '" + slot.name + "' is declared " + type_name(slot.type) +
                      " but was emitted as " + type_name(values[i]->get_type()) + ".");
                return Variant(static_cast<int64_t>(godot::ERR_INVALID_PARAMETER));
            }
        }

        std::vector<Callable> targets;
        {
            std::lock_guard<std::mutex> lock(objects_mutex);
            auto connected = object->connections.find(signal);
            if (connected != object->connections.end()) targets = connected->second;
        }
        // As the engine does, a reference-counted object is kept alive for
        // the whole emission, even when a handler drops the last reference.
        const Target held = acquire(object->id);
        for (const Callable &target : targets) {
            Variant result;
            GDExtensionCallError target_error{};
            target.callp(const_cast<const Variant **>(values), static_cast<int>(value_count), result, target_error);
            if (target_error.error != GDEXTENSION_CALL_OK) error("Error calling from signal '" + signal + "'.");
        }
        release(held);
        return Variant(static_cast<int64_t>(godot::OK));
    }

    Variant defer(EngineObject *object, const Variant *const *arguments, int64_t count,
                  GDExtensionCallError &call_error) {
        if (count < 1) {
            call_error = {GDEXTENSION_CALL_ERROR_TOO_FEW_ARGUMENTS, 0, 1};
            return {};
        }
        DeferredCall call{object->id, static_cast<StringName>(*arguments[0]), Callable(), {}};
        call.arguments.reserve(static_cast<size_t>(count - 1));
        for (int64_t i = 1; i < count; ++i) call.arguments.push_back(*arguments[i]);
        note_if_late(object->id, text(String(call.method)),
                     call.arguments.empty() ? std::string() : text(String(call.arguments[0])));
        // The engine's result is dropped on the way: call_deferred returns
        // nil whether the call was queued or not.
        const std::string shown = class_name_of(object) + "::" + text(String(call.method));
        push(std::move(call), shown);
        return {};
    }

    // The engine takes a call for an object being freed and drops it later;
    // a test is told.
    void note_if_late(uint64_t id, const std::string &method, const std::string &first_argument) {
        std::lock_guard<std::mutex> lock(objects_mutex);
        auto it = objects.find(id);
        if (it != objects.end() && it->second->destroying) late_deferred.push_back({id, method, first_argument});
    }

    // Queues a call as the engine's message queue does, `shown` being how
    // the engine names the call when it has to drop it.
    godot::Error push(DeferredCall call, const std::string &shown) {
        const uint32_t needed = QueueRoom::room_for(call.arguments.size());
        if (needed > QueueRoom::page_bytes) {
            error("Message is too large to fit on a page (4096 bytes), consider passing less arguments.");
            return godot::ERR_INVALID_PARAMETER;
        }
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            if (room.last_page_bytes + needed > QueueRoom::page_bytes) {
                if (room.pages_used == room.max_pages) {
                    drop(shown);
                    return godot::ERR_OUT_OF_MEMORY;
                }
                ++room.pages_used;
                room.last_page_bytes = 0;
            }
            room.last_page_bytes += needed;
            queue.push_back(std::move(call));
        }
        queue_cv.notify_all();
        return godot::OK;
    }

    // The engine's report of a call it could not queue: one line on the
    // error output, then its statistics of the queue on the standard output.
    // Called with queue_mutex held.
    void drop(const std::string &shown) {
        if (room.ruined) crash_as_the_engine_does("a second call was dropped from a full deferred queue");
        const std::string line = "Failed method: " + shown +
                                 ". Message queue out of memory. Message queue out of memory. Try increasing "
                                 "'memory/limits/message_queue/max_size_mb' in project settings.";
        std::fprintf(stderr, "%s\n", line.c_str());
        error(line);
        std::map<std::string, size_t> calls;
        for (const DeferredCall &queued : queue) {
            if (!queued.callable.is_null()) {
                ++calls[text(queued.callable.text_for_engine())];
                continue;
            }
            std::lock_guard<std::mutex> lock(objects_mutex);
            auto object = objects.find(queued.object_id);
            ++calls[(object == objects.end() ? std::string("null") : object->second->class_name) + "::" +
                    text(String(queued.method))];
        }
        std::printf("TOTAL PAGES: %u (%u bytes).\nNULL count: 0.\n", room.pages_used,
                    room.pages_used * QueueRoom::page_bytes);
        for (const auto &[name, count] : calls) std::printf("CALL %s: %zu.\n", name.c_str(), count);
        std::fflush(stdout);
        room.ruined = true;
    }

    // Callable.call_deferred: the callable and its arguments, queued.
    void defer_callable(const Callable &callable, const Variant *const *arguments, int count) {
        DeferredCall call{0, StringName(), callable, {}};
        call.arguments.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) call.arguments.push_back(*arguments[i]);
        const std::string shown = text(callable.text_for_engine());
        if (const uint64_t id = callable.get_object_id()) note_if_late(id, shown, "");
        push(std::move(call), shown);
    }

    // Whether the engine still finds the object by its id: until it leaves
    // the object table, also while its destruction is under way.
    bool found(uint64_t id) const {
        std::lock_guard<std::mutex> lock(objects_mutex);
        return objects.count(id) != 0;
    }

    Variant connect(EngineObject *object, const Variant *const *arguments) {
        const std::string signal = text(static_cast<String>(*arguments[0]));
        const Callable callable = *arguments[1];
        const auto flags = static_cast<int64_t>(*arguments[2]);
        if (!find_signal(object, signal)) {
            error("In Object of type '" + class_name_of(object) + "': Attempt to connect nonexistent signal '" +
                  signal + "' to callable.");
            return Variant(static_cast<int64_t>(godot::ERR_INVALID_PARAMETER));
        }
        if (flags != 0) {
            error("Connection flags are not supported by the engine stand-in.");
            return Variant(static_cast<int64_t>(godot::ERR_UNAVAILABLE));
        }
        if (!callable.is_valid()) {
            error("Attempt to connect signal '" + signal + "' to an invalid callable.");
            return Variant(static_cast<int64_t>(godot::ERR_INVALID_PARAMETER));
        }
        std::lock_guard<std::mutex> lock(objects_mutex);
        auto &targets = object->connections[signal];
        for (const Callable &existing : targets) {
            if (existing == callable) {
                error("Signal '" + signal + "' is already connected to the given callable.");
                return Variant(static_cast<int64_t>(godot::ERR_INVALID_PARAMETER));
            }
        }
        targets.push_back(callable);
        return Variant(static_cast<int64_t>(godot::OK));
    }
};

namespace {

std::atomic<Host::Engine *> current_engine{nullptr};

Host::Engine *engine() { return current_engine.load(); }

ArgumentRecord argument(const char *name, Variant::Type type) {
    ArgumentRecord out;
    out.name = name;
    out.type = type;
    return out;
}

const std::vector<Builtin> &builtins() {
    static const std::vector<Builtin> table = [] {
        const uint32_t vararg = GDEXTENSION_METHOD_FLAG_NORMAL | GDEXTENSION_METHOD_FLAG_VARARG;
        std::vector<Builtin> out;
        out.push_back({{"emit_signal", {argument("signal", Variant::STRING_NAME)}, {}, true, Variant::INT, vararg},
                       [](EngineObject *o, const Variant *const *a, int64_t n, GDExtensionCallError &e) {
                           return engine()->emit(o, a, n, e);
                       }});
        out.push_back({{"call_deferred", {argument("method", Variant::STRING_NAME)}, {}, false, Variant::NIL, vararg},
                       [](EngineObject *o, const Variant *const *a, int64_t n, GDExtensionCallError &e) {
                           return engine()->defer(o, a, n, e);
                       }});
        out.push_back({{"connect",
                        {argument("signal", Variant::STRING_NAME), argument("callable", Variant::CALLABLE), argument("flags", Variant::INT)},
                        {Variant(int64_t(0))},
                        true,
                        Variant::INT,
                        GDEXTENSION_METHOD_FLAG_NORMAL},
                       [](EngineObject *o, const Variant *const *a, int64_t, GDExtensionCallError &) {
                           return engine()->connect(o, a);
                       }});
        out.push_back({{"get_instance_id", {}, {}, true, Variant::INT,
                        GDEXTENSION_METHOD_FLAG_NORMAL | GDEXTENSION_METHOD_FLAG_CONST},
                       [](EngineObject *o, const Variant *const *, int64_t, GDExtensionCallError &) {
                           return Variant(o->id);
                       }});
        return out;
    }();
    return table;
}

// ---- the interface procedures ----

void get_godot_version(GDExtensionGodotVersion *r_version) {
    Host::Engine *e = engine();
    *r_version = {e->version.major, e->version.minor, e->version.patch, e->version_text.c_str()};
}

void get_godot_version2(GDExtensionGodotVersion2 *r_version) {
    Host::Engine *e = engine();
    const Version &v = e->version;
    const uint32_t hex = (v.major & 0xFF) << 16 | (v.minor & 0xFF) << 8 | (v.patch & 0xFF);
    *r_version = {v.major, v.minor, v.patch, hex, "stable", "engine_sim", "", 0, e->version_text.c_str()};
}

void print_error(const char *description, const char *function, const char *, int32_t, GDExtensionBool) {
    if (Host::Engine *e = engine()) e->error(std::string(description) + " (in " + function + ")");
}

// Both records carry the same members; only the constructor's type differs.
template <class Info>
void register_extension_class(GDExtensionClassLibraryPtr library, GDExtensionConstStringNamePtr name,
                              GDExtensionConstStringNamePtr parent, const Info *info) {
    Host::Engine *e = engine();
    if (library != e) {
        e->error("Registration from a library the engine did not load.");
        return;
    }
    const std::string class_name = text(name);
    const std::string parent_name = text(parent);
    if (e->find_class(class_name)) {
        e->error("Class '" + class_name + "' already exists.");
        return;
    }
    if (!e->find_class(parent_name)) {
        e->error("Parent class '" + parent_name + "' of '" + class_name + "' does not exist.");
        return;
    }
    auto entry = std::make_unique<ClassEntry>();
    entry->record.name = class_name;
    entry->record.parent = parent_name;
    entry->record.is_extension = true;
    entry->record.is_virtual = info->is_virtual;
    entry->record.is_abstract = info->is_abstract;
    entry->record.is_exposed = info->is_exposed;
    entry->record.is_runtime = info->is_runtime;
    entry->creation = {info->create_instance_func, info->free_instance_func, info->notification_func,
                       info->class_userdata};
    e->classes[class_name] = std::move(entry);
    e->class_order.push_back(class_name);
}

void register_extension_class_method(GDExtensionClassLibraryPtr library, GDExtensionConstStringNamePtr class_name,
                                     const GDExtensionClassMethodInfo *info) {
    Host::Engine *e = engine();
    ClassEntry *entry = e->extension_class(library, class_name);
    if (!entry) return;
    MethodRecord method;
    method.name = text(info->name);
    if (entry->record.method(method.name)) {
        e->error("Method '" + method.name + "' already exists in class '" + entry->record.name + "'.");
        return;
    }
    for (uint32_t i = 0; i < info->argument_count; ++i) method.arguments.push_back(to_record(info->arguments_info[i]));
    for (uint32_t i = 0; i < info->default_argument_count; ++i) {
        method.default_arguments.push_back(*static_cast<const Variant *>(info->default_arguments[i]));
    }
    method.has_return = info->has_return_value;
    if (method.has_return) method.return_type = static_cast<Variant::Type>(info->return_value_info->type);
    method.flags = info->method_flags;

    const GDExtensionClassMethodCall call_func = info->call_func;
    void *const userdata = info->method_userdata;
    entry->record.methods.push_back(std::move(method));
    entry->invokers.push_back([call_func, userdata](EngineObject *object, const Variant *const *arguments,
                                                    int64_t count, GDExtensionCallError &call_error) {
        Variant result;
        call_func(userdata, object->instance, reinterpret_cast<const GDExtensionConstVariantPtr *>(arguments), count, &result,
                  &call_error);
        return result;
    });
}

void register_extension_class_integer_constant(GDExtensionClassLibraryPtr library,
                                               GDExtensionConstStringNamePtr class_name,
                                               GDExtensionConstStringNamePtr enum_name,
                                               GDExtensionConstStringNamePtr constant_name, GDExtensionInt value,
                                               GDExtensionBool is_bitfield) {
    Host::Engine *e = engine();
    ClassEntry *entry = e->extension_class(library, class_name);
    if (!entry) return;
    const std::string name = text(constant_name);
    for (const auto &existing : entry->record.constants) {
        if (existing.name == name) {
            e->error("Constant '" + name + "' already exists in class '" + entry->record.name + "'.");
            return;
        }
    }
    entry->record.constants.push_back({text(enum_name), name, value, is_bitfield != 0});
}

void register_extension_class_signal(GDExtensionClassLibraryPtr library, GDExtensionConstStringNamePtr class_name,
                                     GDExtensionConstStringNamePtr signal_name,
                                     const GDExtensionPropertyInfo *argument_info, GDExtensionInt argument_count) {
    Host::Engine *e = engine();
    ClassEntry *entry = e->extension_class(library, class_name);
    if (!entry) return;
    SignalRecord signal;
    signal.name = text(signal_name);
    if (entry->record.signal(signal.name)) {
        e->error("Signal '" + signal.name + "' already exists in class '" + entry->record.name + "'.");
        return;
    }
    for (GDExtensionInt i = 0; i < argument_count; ++i) signal.arguments.push_back(to_record(argument_info[i]));
    entry->record.signals.push_back(std::move(signal));
}

void unregister_extension_class(GDExtensionClassLibraryPtr library, GDExtensionConstStringNamePtr class_name) {
    Host::Engine *e = engine();
    if (!e->extension_class(library, class_name)) return;
    const std::string name = text(class_name);
    e->classes.erase(name);
    e->class_order.erase(std::find(e->class_order.begin(), e->class_order.end(), name));
}

GDExtensionMethodBindPtr get_method_bind(GDExtensionConstStringNamePtr class_name,
                                         GDExtensionConstStringNamePtr method_name, GDExtensionInt) {
    if (text(class_name) == "Object") {
        for (const Builtin &builtin : builtins()) {
            if (builtin.record.name == text(method_name)) return const_cast<Builtin *>(&builtin);
        }
    }
    if (Host::Engine *e = engine()) {
        e->error("No method bind for " + text(class_name) + "::" + text(method_name) + ".");
    }
    return nullptr;
}

void method_bind_call(GDExtensionMethodBindPtr method_bind, GDExtensionObjectPtr instance,
                      const GDExtensionConstVariantPtr *arguments, GDExtensionInt count,
                      GDExtensionUninitializedVariantPtr r_return, GDExtensionCallError *r_error) {
    const auto *builtin = static_cast<const Builtin *>(method_bind);
    *static_cast<Variant *>(r_return) =
        engine()->checked_call(static_cast<EngineObject *>(instance), builtin->record, builtin->invoke,
                               reinterpret_cast<const Variant *const *>(arguments), count, *r_error);
}

void callable_call_deferred(GDExtensionTypePtr base, const GDExtensionConstTypePtr *arguments, GDExtensionTypePtr,
                            int count) {
    engine()->defer_callable(*static_cast<const Callable *>(base), reinterpret_cast<const Variant *const *>(arguments),
                             count);
}

GDExtensionPtrBuiltInMethod get_ptr_builtin_method(GDExtensionVariantType type, GDExtensionConstStringNamePtr method,
                                                   GDExtensionInt) {
    if (type == GDEXTENSION_VARIANT_TYPE_CALLABLE && text(method) == "call_deferred") return &callable_call_deferred;
    if (Host::Engine *e = engine()) {
        e->error("No builtin method " + type_name(static_cast<Variant::Type>(type)) + "::" + text(method) + ".");
    }
    return nullptr;
}

GDExtensionObjectPtr get_instance_from_id(GDObjectInstanceID id) {
    Host::Engine *e = engine();
    if (!e) return nullptr;
    std::lock_guard<std::mutex> lock(e->objects_mutex);
    auto it = e->objects.find(id);
    return it == e->objects.end() ? nullptr : it->second.get();
}

GDExtensionObjectPtr construct_object(GDExtensionConstStringNamePtr class_name) {
    Host::Engine *e = engine();
    const std::string name = text(class_name);
    const ClassEntry *entry = e->find_class(name);
    if (!entry || entry->record.is_extension) {
        e->error("Class '" + name + "' is not an engine class the engine can construct.");
        return nullptr;
    }
    return e->construct(name);
}

void object_destroy(GDExtensionObjectPtr object) {
    if (Host::Engine *e = engine()) e->destroy(static_cast<EngineObject *>(object));
}

GDObjectInstanceID object_get_instance_id(GDExtensionConstObjectPtr object) {
    return static_cast<const EngineObject *>(object)->id;
}

void object_set_instance(GDExtensionObjectPtr object, GDExtensionConstStringNamePtr class_name,
                         GDExtensionClassInstancePtr instance) {
    Host::Engine *e = engine();
    auto *target = static_cast<EngineObject *>(object);
    const std::string name = text(class_name);
    const ClassEntry *entry = e->find_class(name);
    if (!entry || !entry->record.is_extension || !e->derives_from(name, target->class_name)) {
        e->error("Extension class '" + name + "' can't be the instance of a " + target->class_name + ".");
        return;
    }
    std::lock_guard<std::mutex> lock(e->objects_mutex);
    target->class_name = name;
    target->instance = instance;
    target->creation = entry->creation;
}

void *object_get_instance_binding(GDExtensionObjectPtr object, void *token, const GDExtensionInstanceBindingCallbacks *) {
    Host::Engine *e = engine();
    auto *target = static_cast<EngineObject *>(object);
    std::lock_guard<std::mutex> lock(e->objects_mutex);
    return target->token == token ? target->binding : nullptr;
}

void object_set_instance_binding(GDExtensionObjectPtr object, void *token, void *binding,
                                 const GDExtensionInstanceBindingCallbacks *callbacks) {
    Host::Engine *e = engine();
    auto *target = static_cast<EngineObject *>(object);
    std::lock_guard<std::mutex> lock(e->objects_mutex);
    target->token = token;
    target->binding = binding;
    target->binding_callbacks = callbacks ? *callbacks : GDExtensionInstanceBindingCallbacks{};
}

GDExtensionInterfaceFunctionPtr get_proc_address(const char *name) {
    struct Proc {
        const char *name;
        GDExtensionInterfaceFunctionPtr function;
    };
    static const Proc procs[] = {
        {"get_godot_version", reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&get_godot_version)},
        {"get_godot_version2", reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&get_godot_version2)},
        {"print_error", reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&print_error)},
        {"classdb_register_extension_class5",
         reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&register_extension_class<GDExtensionClassCreationInfo5>)},
        {"classdb_register_extension_class6",
         reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&register_extension_class<GDExtensionClassCreationInfo6>)},
        {"classdb_construct_object3", reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&construct_object)},
        {"classdb_register_extension_class_method",
         reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&register_extension_class_method)},
        {"classdb_register_extension_class_integer_constant",
         reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&register_extension_class_integer_constant)},
        {"classdb_register_extension_class_signal",
         reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&register_extension_class_signal)},
        {"classdb_unregister_extension_class",
         reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&unregister_extension_class)},
        {"classdb_get_method_bind", reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&get_method_bind)},
        {"object_method_bind_call", reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&method_bind_call)},
        {"object_get_instance_from_id", reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&get_instance_from_id)},
        {"object_destroy", reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&object_destroy)},
        {"object_get_instance_id", reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&object_get_instance_id)},
        {"object_set_instance", reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&object_set_instance)},
        {"object_get_instance_binding",
         reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&object_get_instance_binding)},
        {"object_set_instance_binding",
         reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&object_set_instance_binding)},
        {"variant_get_ptr_builtin_method", reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&get_ptr_builtin_method)},
    };
    for (const Proc &proc : procs) {
        if (std::string(proc.name) == name) return proc.function;
    }
    return nullptr;
}

class HandlerCallable final : public godot::CallableCustom {
public:
    explicit HandlerCallable(Handler handler) : handler_(std::move(handler)) {}

    uint32_t hash() const override { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }
    String get_as_text() const override { return "<handler>"; }
    CompareEqualFunc get_compare_equal_func() const override { return &same; }
    CompareLessFunc get_compare_less_func() const override { return &before; }
    godot::ObjectID get_object() const override { return godot::ObjectID(); }
    void call(const Variant **arguments, int count, Variant &, GDExtensionCallError &call_error) const override {
        // The engine passes pointers; each one must be dereferenced, or the
        // pointer itself would convert to a bool Variant.
        Arguments values;
        values.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            values.push_back(*arguments[i]);
        }
        handler_(values);
        call_error.error = GDEXTENSION_CALL_OK;
    }

private:
    static bool same(const CallableCustom *a, const CallableCustom *b) { return a == b; }
    static bool before(const CallableCustom *a, const CallableCustom *b) { return a < b; }

    Handler handler_;
};

} // namespace

const MethodRecord *ClassRecord::method(const std::string &method_name) const {
    for (const auto &m : methods) {
        if (m.name == method_name) return &m;
    }
    return nullptr;
}

const SignalRecord *ClassRecord::signal(const std::string &signal_name) const {
    for (const auto &s : signals) {
        if (s.name == signal_name) return &s;
    }
    return nullptr;
}

godot::Callable make_callable(Handler handler) { return Callable(new HandlerCallable(std::move(handler))); }

Host::Host(Version version) : engine_(std::make_unique<Engine>()) {
    engine_->version = version;
    engine_->version_text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                            std::to_string(version.patch);

    auto object = std::make_unique<ClassEntry>();
    object->record.name = "Object";
    for (const Builtin &builtin : builtins()) {
        object->record.methods.push_back(builtin.record);
        object->invokers.push_back(builtin.invoke);
    }
    auto ref_counted = std::make_unique<ClassEntry>();
    ref_counted->record.name = "RefCounted";
    ref_counted->record.parent = "Object";
    engine_->classes["Object"] = std::move(object);
    engine_->classes["RefCounted"] = std::move(ref_counted);
    engine_->class_order = {"Object", "RefCounted"};

    Engine *expected = nullptr;
    if (!current_engine.compare_exchange_strong(expected, engine_.get())) {
        std::fprintf(stderr, "engine_sim::Host: only one host may exist at a time\n");
        std::abort();
    }
    // Values the host hands out live in its own copy of the binding, which no
    // extension entry initialises when the extension is a library of its
    // own; releasing the last reference to an object there frees it here.
    godot::internal::gdextension_interface_object_destroy = &object_destroy;
}

Host::~Host() {
    deinitialize_all();
    current_engine.store(nullptr);
}

bool Host::load(GDExtensionInitializationFunction entry) {
    if (engine_->loaded) {
        engine_->error("An extension is already loaded.");
        return false;
    }
    GDExtensionInitialization initialization{};
    if (!entry(&get_proc_address, engine_.get(), &initialization)) return false;
    engine_->extension = initialization;
    engine_->loaded = true;
    return true;
}

void Host::initialize(GDExtensionInitializationLevel level) {
    if (!engine_->loaded || level != engine_->level + 1) {
        engine_->error("Initialisation levels are entered in order, after loading.");
        return;
    }
    engine_->level = level;
    const GDExtensionInitialization &extension = engine_->extension;
    if (level >= extension.minimum_initialization_level) extension.initialize(extension.userdata, level);
}

void Host::initialize_all() {
    while (engine_->loaded && engine_->level < GDEXTENSION_INITIALIZATION_EDITOR) {
        initialize(static_cast<GDExtensionInitializationLevel>(engine_->level + 1));
    }
}

void Host::deinitialize_all() {
    const GDExtensionInitialization &extension = engine_->extension;
    for (; engine_->level >= 0; --engine_->level) {
        const auto level = static_cast<GDExtensionInitializationLevel>(engine_->level);
        if (level >= extension.minimum_initialization_level) extension.deinitialize(extension.userdata, level);
    }
}

int Host::initialized_level() const { return engine_->level; }

std::vector<std::string> Host::class_names() const { return engine_->class_order; }

const ClassRecord *Host::find_class(const std::string &name) const {
    const ClassEntry *entry = engine_->find_class(name);
    return entry ? &entry->record : nullptr;
}

Variant Host::instantiate(const std::string &class_name) {
    const ClassEntry *entry = engine_->find_class(class_name);
    if (!entry || !entry->record.is_extension || entry->record.is_abstract || !entry->creation.create_instance_func) {
        engine_->error("Class '" + class_name + "' can't be instantiated.");
        return {};
    }
    auto *object = static_cast<EngineObject *>(entry->creation.create_instance_func(entry->creation.class_userdata, true));
    return Variant(object ? object->wrapper() : nullptr);
}

Variant Host::call(const Variant &object, const std::string &method, const Arguments &arguments,
                   GDExtensionCallError *error) {
    GDExtensionCallError call_error{};
    Variant result;
    if (auto *target = static_cast<Object *>(object)) {
        std::vector<const Variant *> pointers;
        for (const Variant &argument : arguments) pointers.push_back(&argument);
        result = engine_->call_by_name(static_cast<EngineObject *>(target->_owner), method, pointers.data(), static_cast<int64_t>(pointers.size()),
                                       call_error);
    } else {
        call_error = {GDEXTENSION_CALL_ERROR_INSTANCE_IS_NULL, 0, 0};
        engine_->error("Attempt to call function '" + method + "' on a null instance.");
    }
    if (error) *error = call_error;
    return result;
}

godot::Error Host::connect(const Variant &object, const std::string &signal, Handler handler) {
    const Variant result =
        call(object, "connect", {Variant(StringName(signal.c_str())), Variant(make_callable(std::move(handler))),
                                 Variant(int64_t(0))});
    return result.get_type() == Variant::INT ? static_cast<godot::Error>(static_cast<int64_t>(result))
                                             : godot::ERR_INVALID_PARAMETER;
}

std::thread::id Host::main_thread() const { return engine_->main_thread; }

std::size_t Host::flush() {
    if (std::this_thread::get_id() != engine_->main_thread) {
        engine_->error("Deferred calls run on the main thread only.");
        return 0;
    }
    std::size_t ran = 0;
    for (;;) {
        DeferredCall call;
        {
            std::lock_guard<std::mutex> lock(engine_->queue_mutex);
            if (engine_->room.ruined) {
                crash_as_the_engine_does("the deferred queue runs calls its report of a dropped call destroyed");
            }
            if (engine_->queue.empty()) {
                engine_->room.pages_used = 1;
                engine_->room.last_page_bytes = 0;
                break;
            }
            call = std::move(engine_->queue.front());
            engine_->queue.pop_front();
        }
        if (!call.callable.is_null()) {
            // A callable of an object runs only while the engine finds the
            // object; it holds no reference for it.
            const uint64_t id = call.callable.get_object_id();
            if (id != 0 && !engine_->found(id)) continue;
            std::vector<const Variant *> pointers;
            for (const Variant &argument : call.arguments) pointers.push_back(&argument);
            Variant result;
            GDExtensionCallError call_error{};
            call.callable.callp(pointers.data(), static_cast<int>(pointers.size()), result, call_error);
            ++ran;
            continue;
        }
        const Engine::Target target = engine_->acquire(call.object_id);
        if (!target.object) continue;
        std::vector<const Variant *> pointers;
        for (const Variant &argument : call.arguments) pointers.push_back(&argument);
        GDExtensionCallError call_error{};
        engine_->call_by_name(target.object, text(String(call.method)), pointers.data(),
                              static_cast<int64_t>(pointers.size()), call_error);
        engine_->release(target);
        ++ran;
    }
    return ran;
}

bool Host::wait_for_deferred(std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lock(engine_->queue_mutex);
    return engine_->queue_cv.wait_for(lock, bound, [&] { return !engine_->queue.empty(); });
}

std::size_t Host::pending_deferred() const {
    std::lock_guard<std::mutex> lock(engine_->queue_mutex);
    return engine_->queue.size();
}

void Host::set_message_queue_max_size_mb(int megabytes) {
    std::lock_guard<std::mutex> lock(engine_->queue_mutex);
    if (!engine_->queue.empty() || megabytes < 1) {
        engine_->error("The message queue's size is set once, at least 1 MB, before anything is queued.");
        return;
    }
    engine_->room.max_pages = static_cast<uint32_t>(megabytes) * 1024u * 1024u / QueueRoom::page_bytes;
}

std::size_t Host::live_objects() const {
    std::lock_guard<std::mutex> lock(engine_->objects_mutex);
    return engine_->objects.size();
}

std::vector<LateDeferredCall> Host::late_deferred_calls() const {
    std::lock_guard<std::mutex> lock(engine_->objects_mutex);
    return engine_->late_deferred;
}

std::vector<std::string> Host::errors() const {
    std::lock_guard<std::mutex> lock(engine_->errors_mutex);
    return engine_->errors;
}

void Host::clear_errors() {
    std::lock_guard<std::mutex> lock(engine_->errors_mutex);
    engine_->errors.clear();
}

} // namespace engine_sim
