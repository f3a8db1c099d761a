// The engine stand-in as an extension meets it: loading and levels, the
// class table, checked calls, signals, objects and the deferred queue. A
// small probe extension, registered through its own entry, stands in for
// the library.
#include <engine_sim/host.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <godot_cpp/classes/ref.hpp>
#include <godot_cpp/classes/ref_counted.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/core/memory.hpp>
#include <godot_cpp/godot.hpp>

namespace {

using engine_sim::Arguments;
using engine_sim::Host;
using godot::Variant;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A class with one method for each kind of call the tests need. Its records are static, so a test
// can still read them after the object is gone. Being RefCounted, it is freed by whichever thread
// drops the last reference.
class Probe : public godot::RefCounted {
    GDCLASS(Probe, godot::RefCounted)

public:
    static constexpr int64_t ANSWER = 42;
    // Atomic, because one test frees a probe on another thread while the counter belongs to all
    // instances.
    static inline std::atomic<int> alive{0};
    static inline std::atomic<int> calls{0};
    // A plain value written by the destructor, so a test that frees the probe on another thread
    // must join that thread before reading it.
    static inline std::thread::id destroyed_on;
    // Queue a ping at the end notice and from the destructor.
    static inline bool ping_at_end = false;
    // Whether looking itself up by id found it, at the end notice and in the
    // destructor.
    static inline bool found_at_notice = false;
    static inline bool found_when_destroyed = false;

    Probe() { ++alive; }
    ~Probe() override {
        --alive;
        destroyed_on = std::this_thread::get_id();
        // The lookup runs while the object is half gone, so only whether it was found is kept, not
        // the pointer.
        found_when_destroyed = godot::ObjectDB::get_instance(get_instance_id()) != nullptr;
        if (ping_at_end) call_deferred("emit_signal", "pinged", "from the destructor");
    }

    int64_t add(int64_t a, int64_t b) const { return a + b; }
    godot::String first(const godot::PackedStringArray &parts) const { return parts.is_empty() ? "" : parts[0]; }
    // The argument is ignored; the counter alone tells a test whether a call that was reported as
    // wrong still reached the method.
    void touch(bool) { ++calls; }
    void ping(const godot::String &text) { emit_signal("pinged", text); }
    // ping runs the handlers at once on the calling thread. This one only queues the emission, and
    // the handlers run when the main thread flushes.
    void ping_later(const godot::String &text) { call_deferred("emit_signal", "pinged", text); }

protected:
    void _notification(int what) {
        // The notice that the object is about to be deleted comes before the destructor, while the
        // whole object still exists. Other notifications are of no interest here.
        if (what != NOTIFICATION_PREDELETE) return;
        found_at_notice = godot::ObjectDB::get_instance(get_instance_id()) != nullptr;
        if (ping_at_end) call_deferred("emit_signal", "pinged", "at the notice");
    }

    static void _bind_methods() {
        // A default belongs to the last parameter, so 10 stands for b: add(1) gives 11, and add()
        // still lacks a.
        godot::ClassDB::bind_method(godot::D_METHOD("add", "a", "b"), &Probe::add, DEFVAL(10));
        godot::ClassDB::bind_method(godot::D_METHOD("first", "parts"), &Probe::first);
        godot::ClassDB::bind_method(godot::D_METHOD("touch", "flag"), &Probe::touch);
        godot::ClassDB::bind_method(godot::D_METHOD("ping", "text"), &Probe::ping);
        godot::ClassDB::bind_method(godot::D_METHOD("ping_later", "text"), &Probe::ping_later);
        // The declared String is what emissions are checked against: an int or a missing argument
        // is refused.
        ADD_SIGNAL(godot::MethodInfo("pinged", godot::PropertyInfo(Variant::STRING, "text")));
        BIND_CONSTANT(ANSWER);
    }
};

// Whether a method can be bound under a name of type N. The engine's headers
// take only what D_METHOD makes; a bare string literal must not compile.
template <class N, class = void>
struct binds_by : std::false_type {};
// Chosen only if the bind_method call inside decltype is well formed for N. Otherwise the
// substitution fails without an error and the false template above stays. Nothing is evaluated, so
// nothing gets bound.
template <class N>
struct binds_by<N, std::void_t<decltype(godot::ClassDB::bind_method(std::declval<N>(), &Probe::touch))>>
    : std::true_type {};
// Keeps the next check meaningful: if the expression were ill formed for every type, the literal
// would be rejected for the wrong reason.
static_assert(binds_by<godot::MethodDefinition>::value);
static_assert(!binds_by<const char *>::value, "bind_method(\"name\", ...) without D_METHOD");

// The level callbacks are plain functions without a context argument, so they record into globals.
// SetUp empties them, as they outlive each test.
std::vector<int> levels_entered;
std::vector<int> levels_left;

// Runs once for each level. Every level is recorded, but the class is registered at the scene
// level only, because registering it at the editor level as well would be a second registration.
void probe_initialize(godot::ModuleInitializationLevel level) {
    levels_entered.push_back(level);
    if (level == godot::MODULE_INITIALIZATION_LEVEL_SCENE) GDREGISTER_CLASS(Probe);
}

void probe_terminate(godot::ModuleInitializationLevel level) { levels_left.push_back(level); }

// The entry point that the host calls on load, in the form a real extension library exports. Its
// return value decides whether loading succeeds.
GDExtensionBool probe_library_init(GDExtensionInterfaceGetProcAddress get_proc_address,
                                   GDExtensionClassLibraryPtr library, GDExtensionInitialization *initialization) {
    godot::GDExtensionBinding::InitObject init(get_proc_address, library, initialization);
    init.register_initializer(probe_initialize);
    init.register_terminator(probe_terminate);
    // The core and servers levels lie below this minimum, so the callbacks are not run for them
    // and the level test sees just scene and editor.
    init.set_minimum_library_initialization_level(godot::MODULE_INITIALIZATION_LEVEL_SCENE);
    return init.init();
}

// A loaded probe with a record of every "pinged" handler call.
class EngineHost : public ::testing::Test {
protected:
    struct Ping {
        std::string text;
        std::thread::id thread;
    };

    void SetUp() override {
        levels_entered.clear();
        levels_left.clear();
        // Loading only runs the entry; the class exists after initialize_all has reached the scene
        // level.
        ASSERT_TRUE(host.load(&probe_library_init));
        host.initialize_all();
    }

    void TearDown() override {
        // Sets two rules for each test in this fixture. Its probes must be gone when the body
        // ends, which local Variants ensure, and errors it provokes on purpose must be taken or
        // cleared, since a leftover one fails the test.
        EXPECT_EQ(Probe::alive.load(), 0);
        EXPECT_THAT(host.errors(), IsEmpty());
    }

    // The handler appends to pings without a lock. Emissions must therefore not overlap, and a
    // test that emits on another thread must join it before reading.
    Variant probe_with_log() {
        Variant probe = host.instantiate("Probe");
        EXPECT_EQ(host.connect(probe, "pinged",
                               [this](const Arguments &args) {
                                   // get_data points into the temporary made by utf8(), which
                                   // lives until the end of the whole expression; the std::string
                                   // has copied the text by then.
                                   pings.push_back({godot::String(args.at(0)).utf8().get_data(),
                                                    std::this_thread::get_id()});
                               }),
                  godot::OK);
        return probe;
    }

    // Joins the errors into one text for substring checks and empties the list. The next call's
    // errors then stand alone, and TearDown finds none left.
    std::string take_errors() {
        std::string all;
        for (const auto &e : host.errors()) all += e + "\n";
        host.clear_errors();
        return all;
    }

    Host host;
    std::vector<Ping> pings;
};

TEST(EngineLoading, EntryRefusesAnEngineOlderThanItsApi) {
    struct Case {
        engine_sim::Version version;
        bool loads;
    };
    // The cases catch a comparison that looks at the numbers separately. 3.9.0 has the higher
    // minor number but is older than 4.7, 5.0.0 has the lower one but is newer, and 4.6.9 must not
    // pass on its patch number.
    for (const Case &c : {Case{{4, 6, 9}, false}, Case{{3, 9, 0}, false}, Case{{4, 7, 0}, true},
                          Case{{4, 8, 0}, true}, Case{{5, 0, 0}, true}}) {
        SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.minor) + "." +
                     std::to_string(c.version.patch));
        Host host(c.version);
        EXPECT_EQ(host.load(&probe_library_init), c.loads);
        // Called after a refused load too: it must then register nothing, which the class lookup
        // below confirms.
        host.initialize_all();
        EXPECT_EQ(host.find_class("Probe") != nullptr, c.loads);
        if (!c.loads) {
            EXPECT_THAT(host.errors(), ElementsAre(HasSubstr("older version of Godot")));
        }
    }
}

// The entry function gets no context argument, so the lookup function it receives is handed to the
// test through this global.
GDExtensionInterfaceGetProcAddress offered_procedures = nullptr;

GDExtensionBool capture_procedures(GDExtensionInterfaceGetProcAddress get_proc_address, GDExtensionClassLibraryPtr,
                                   GDExtensionInitialization *) {
    offered_procedures = get_proc_address;
    // Declining to load is enough here, as the test needs only the lookup function. The host
    // reports the refusal as a failed load.
    return false;
}

// An extension written against the stand-in must find exactly what the
// engine 4.7 offers, or it would break on the engine.
TEST(EngineLoading, OffersTheEnginesProceduresAndNoInventedOnes) {
    Host host;
    EXPECT_FALSE(host.load(&capture_procedures));
    ASSERT_NE(offered_procedures, nullptr);
    for (const char *name : {"get_godot_version", "get_godot_version2", "classdb_register_extension_class5",
                             "classdb_register_extension_class6", "classdb_construct_object3", "object_destroy",
                             "object_get_instance_id", "object_set_instance", "object_get_instance_binding",
                             "object_set_instance_binding"}) {
        EXPECT_NE(offered_procedures(name), nullptr) << name;
    }
    // Guards the loop above as well: a lookup that answered every name with some pointer would
    // pass the first list but not this one.
    for (const char *name : {"object_register_instance", "object_unregister_instance"}) {
        EXPECT_EQ(offered_procedures(name), nullptr) << name;
    }
}

TEST_F(EngineHost, LevelsRunFromTheMinimumUpAndBackDown) {
    // SetUp has already gone through the levels, so the record is complete before the test does
    // anything.
    EXPECT_THAT(levels_entered, ElementsAre(GDEXTENSION_INITIALIZATION_SCENE, GDEXTENSION_INITIALIZATION_EDITOR));
    // Called by the test itself so that the result can be seen: the levels end in reverse order,
    // the class is gone from the table, and -1 means that no level is active.
    host.deinitialize_all();
    EXPECT_THAT(levels_left, ElementsAre(GDEXTENSION_INITIALIZATION_EDITOR, GDEXTENSION_INITIALIZATION_SCENE));
    EXPECT_EQ(host.find_class("Probe"), nullptr);
    EXPECT_EQ(host.initialized_level(), -1);
}

TEST_F(EngineHost, ClassTableDescribesBoundMembersFromTheirTypes) {
    const engine_sim::ClassRecord *probe = host.find_class("Probe");
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->parent, "RefCounted");
    EXPECT_TRUE(probe->is_extension);

    const engine_sim::MethodRecord *add = probe->method("add");
    ASSERT_NE(add, nullptr);
    // An ASSERT, because the lines below index into the list and would read past its end if an
    // argument were missing.
    ASSERT_EQ(add->arguments.size(), 2u);
    EXPECT_EQ(add->arguments[0].name, "a");
    EXPECT_EQ(add->arguments[1].type, Variant::INT);
    EXPECT_TRUE(add->has_return);
    EXPECT_EQ(add->return_type, Variant::INT);
    EXPECT_TRUE(add->is_const());
    // The list holds only the defaults that exist, not one entry per parameter, so two arguments
    // with one default give a list of length one.
    EXPECT_EQ(add->default_arguments, std::vector<Variant>{Variant(10)});

    const engine_sim::MethodRecord *touch = probe->method("touch");
    ASSERT_NE(touch, nullptr);
    EXPECT_EQ(touch->arguments.at(0).type, Variant::BOOL);
    EXPECT_FALSE(touch->has_return);
    EXPECT_FALSE(touch->is_const());
    // touch is neither const nor static, so no flag may be added to the default set.
    EXPECT_EQ(touch->flags, uint32_t(GDEXTENSION_METHOD_FLAGS_DEFAULT));
    EXPECT_EQ(probe->method("first")->arguments.at(0).type, Variant::PACKED_STRING_ARRAY);

    ASSERT_EQ(probe->signals.size(), 1u);
    EXPECT_EQ(probe->signals[0].name, "pinged");
    EXPECT_EQ(probe->signals[0].arguments.at(0).type, Variant::STRING);
    ASSERT_EQ(probe->constants.size(), 1u);
    EXPECT_EQ(probe->constants[0].name, "ANSWER");
    EXPECT_EQ(probe->constants[0].value, 42);
}

TEST_F(EngineHost, CallsAreCheckedAsTheEngineChecksThem) {
    Variant probe = host.instantiate("Probe");
    struct Case {
        const char *method;
        Arguments arguments;
        GDExtensionCallErrorType error;
        Variant result;
    };
    // A plain Array, as a script's literal would give, although the method is declared with a
    // PackedStringArray. The call has to convert it without reporting an error.
    godot::Array parts;
    parts.push_back("x");
    // Each row is one call with the error code and the result expected from it. In the row with
    // "1" and 2, the text becomes 1 and the sum is 3, although the code says invalid argument.
    const Case cases[] = {
        {"add", {1, 2}, GDEXTENSION_CALL_OK, Variant(3)},
        {"add", {1}, GDEXTENSION_CALL_OK, Variant(11)},  // the default fills in
        {"add", {}, GDEXTENSION_CALL_ERROR_TOO_FEW_ARGUMENTS, Variant()},
        {"add", {1, 2, 3}, GDEXTENSION_CALL_ERROR_TOO_MANY_ARGUMENTS, Variant()},
        // A wrong type is reported, and the method still runs with the value
        // converted, as in the engine.
        {"add", {"1", 2}, GDEXTENSION_CALL_ERROR_INVALID_ARGUMENT, Variant(3)},
        {"touch", {"yes"}, GDEXTENSION_CALL_ERROR_INVALID_ARGUMENT, Variant()},
        {"first", {parts}, GDEXTENSION_CALL_OK, Variant("x")},  // an Array literal becomes the packed array
        {"touch", {}, GDEXTENSION_CALL_ERROR_TOO_FEW_ARGUMENTS, Variant()},
        {"nothing", {}, GDEXTENSION_CALL_ERROR_INVALID_METHOD, Variant()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method + std::string(" with ") + std::to_string(c.arguments.size()) + " argument(s)");
        // Made anew for each row, so the code of a failed call can't be mistaken for the next
        // one's.
        GDExtensionCallError error{};
        EXPECT_EQ(host.call(probe, c.method, c.arguments, &error), c.result);
        EXPECT_EQ(error.error, c.error);
        const std::string errors = take_errors();
        // The code and the printed errors must agree: a successful call prints nothing, and any
        // other outcome prints something.
        EXPECT_EQ(errors.empty(), c.error == GDEXTENSION_CALL_OK);
        // Both rows of this kind pass a String as their first argument, so they share the text up
        // to the target type. The match stops there because that type differs, int for add and
        // bool for touch.
        if (c.error == GDEXTENSION_CALL_ERROR_INVALID_ARGUMENT) {
            EXPECT_THAT(errors, HasSubstr("SCRIPT ERROR: Invalid type in function '" + std::string(c.method) +
                                          "' in base 'Probe'. Cannot convert argument 1 from String to"));
        }
    }
    // Of the two touch rows, the one with "yes" reaches the method and the one without arguments
    // does not, which makes 1.
    EXPECT_EQ(Probe::calls.load(), 1) << "only the call with a wrong type runs; the refused ones must not";
}

TEST_F(EngineHost, EmitSignalCallsHandlersOnTheEmittingThread) {
    Variant probe = probe_with_log();
    // The join makes it safe to read pings below. The handler ran on the worker, so emit_signal
    // does not move a call to the main thread; a caller who needs that has to defer the emission.
    std::thread([&] { host.call(probe, "ping", {"from a worker"}); }).join();
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].text, "from a worker");
    EXPECT_NE(pings[0].thread, host.main_thread());
}

TEST_F(EngineHost, SignalsMustBeDeclaredAndEmittedAsDeclared) {
    Variant probe = probe_with_log();
    auto *object = static_cast<godot::Object *>(probe);
    // Three ways to break the declaration: a wrong type, a missing argument and an undeclared
    // name. The first two share one error code, and the undeclared name has its own.
    EXPECT_EQ(object->emit_signal("pinged", int64_t(5)), godot::ERR_INVALID_PARAMETER);
    EXPECT_EQ(object->emit_signal("pinged"), godot::ERR_INVALID_PARAMETER);
    EXPECT_EQ(object->emit_signal("unknown"), godot::ERR_UNAVAILABLE);
    EXPECT_NE(host.connect(probe, "unknown", [](const Arguments &) {}), godot::OK);
    EXPECT_TRUE(pings.empty());
    // Taking the errors proves that the refusals were reported and also empties the list for
    // TearDown.
    EXPECT_EQ(take_errors().empty(), false);
}

TEST_F(EngineHost, DeferredCallsRunOnTheMainThreadInQueueOrder) {
    Variant probe = probe_with_log();
    constexpr int threads = 4;
    constexpr int per_thread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the workers run.
        workers.emplace_back([&, t] {
            // The text carries both the thread and the position, as t * 1000 + i. With 200 calls
            // per thread the parts can't overlap: 3042 is call 42 of thread 3, and the check below
            // splits it again with / and %.
            for (int i = 0; i < per_thread; ++i) host.call(probe, "ping_later", {godot::String(
                std::to_string(t * 1000 + i).c_str())});
        });
    }
    for (auto &w : workers) w.join();
    EXPECT_TRUE(pings.empty()) << "nothing runs before the main thread flushes";

    // flush returns how many calls it ran, here 4 * 200 = 800.
    EXPECT_EQ(host.flush(), size_t(threads * per_thread));
    ASSERT_EQ(pings.size(), size_t(threads * per_thread));
    // Starting at -1 lets call 0 of each thread pass the greater-than check. Only the order within
    // a thread is checked, because the threads may interleave in any way.
    std::vector<int> last(threads, -1);
    for (const Ping &ping : pings) {
        EXPECT_EQ(ping.thread, host.main_thread());
        const int value = std::stoi(ping.text);
        EXPECT_GT(value % 1000, last[value / 1000]) << "each thread's calls keep their order";
        last[value / 1000] = value % 1000;
    }
}

TEST_F(EngineHost, CallsQueuedDuringAFlushRunInThatFlush) {
    Variant probe = host.instantiate("Probe");
    int seen = 0;
    host.connect(probe, "pinged", [&](const Arguments &) {
        // Only the first ping queues another. Without the condition each handler call would add
        // one more, and the flush, which also runs what is added meanwhile, would not end.
        if (++seen == 1) host.call(probe, "ping_later", {"again"});
    });
    host.call(probe, "ping_later", {"first"});
    EXPECT_EQ(host.flush(), 2u);
    EXPECT_EQ(seen, 2);
}

TEST_F(EngineHost, ACallForAFreedObjectIsDropped) {
    Variant probe = probe_with_log();
    host.call(probe, "ping_later", {"too late"});
    probe = Variant();
    // The probe dies although a call for it is still queued, so the queue does not hold a
    // reference. The flush then finds no object and does not count the call.
    EXPECT_EQ(Probe::alive.load(), 0);
    EXPECT_EQ(host.flush(), 0u);
    EXPECT_TRUE(pings.empty());
}

TEST_F(EngineHost, FlushOffTheMainThreadIsRefused) {
    Variant probe = probe_with_log();
    host.call(probe, "ping_later", {"later"});
    // A refused flush returns 0 and must leave the queue as it was; the flush on the main thread
    // below still finds the one call.
    std::thread([&] { EXPECT_EQ(host.flush(), 0u); }).join();
    EXPECT_THAT(take_errors(), HasSubstr("main thread"));
    EXPECT_EQ(host.flush(), 1u);
}

TEST_F(EngineHost, ObjectLookupByIdEndsWithTheObject) {
    Variant probe = host.instantiate("Probe");
    auto *object = static_cast<godot::Object *>(probe);
    const uint64_t id = object->get_instance_id();
    // Catches an id cut to 32 bits somewhere on its way, which would still look plausible as a
    // number.
    EXPECT_GT(id, uint64_t(UINT32_MAX)) << "ids are 64-bit values";
    EXPECT_EQ(id >> 63, 1u) << "RefCounted ids carry the top bit, as the engine's do";
    EXPECT_EQ(godot::ObjectDB::get_instance(id), object);
    // A script gets the id as a signed INT, so with the top bit set it sees a negative number.
    // Variant(id) stores the same bits, and the two compare equal.
    EXPECT_EQ(host.call(probe, "get_instance_id"), Variant(id));
    probe = Variant();
    EXPECT_EQ(godot::ObjectDB::get_instance(id), nullptr);
    EXPECT_EQ(host.live_objects(), 0u);
}

TEST_F(EngineHost, TheLastReferenceFreesOnTheThreadThatDropsIt) {
    Variant probe = host.instantiate("Probe");
    Variant second = probe;
    std::thread::id dropper;
    probe = Variant();
    // Dropping one of two references must not free the probe.
    EXPECT_EQ(Probe::alive.load(), 1);
    // The move empties second on the main thread, which makes the closure's copy the last
    // reference. Assigning to it in the body frees the probe there, after dropper has been
    // recorded.
    std::thread([&, last = std::move(second)]() mutable {
        dropper = std::this_thread::get_id();
        last = Variant();
    }).join();
    EXPECT_EQ(Probe::alive.load(), 0);
    EXPECT_EQ(Probe::destroyed_on, dropper);
}

// The engine tells the object first and treats it as gone from then on:
// a call queued at the notice is in time, one from the destructor is not.
TEST_F(EngineHost, DeferredCallsQueuedWhileAnObjectIsFreedAreRecorded) {
    Variant probe = probe_with_log();
    // Taken while the probe exists, to compare with the record made after it is gone.
    const uint64_t id = static_cast<godot::Object *>(probe)->get_instance_id();
    // Set only around the drop. The flag is static, and left on it would make the probes of later
    // tests queue calls as they die.
    Probe::ping_at_end = true;
    probe = Variant();
    Probe::ping_at_end = false;
    const std::vector<engine_sim::LateDeferredCall> late = host.late_deferred_calls();
    // Two calls were queued, one at the notice and one in the destructor, but only the second
    // counts as late. The record keeps the object's id, the method and its first argument, which
    // is enough to find the caller.
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].object_id, id);
    EXPECT_EQ(late[0].method, "emit_signal");
    EXPECT_EQ(late[0].first_argument, "pinged");
    EXPECT_EQ(host.flush(), 0u) << "both are dropped with the object";
    EXPECT_TRUE(pings.empty());
    // The engine still finds an object by id while it frees it: a library
    // that looked it up then would reach it, so it must let go at the notice.
    EXPECT_TRUE(Probe::found_at_notice);
    EXPECT_TRUE(Probe::found_when_destroyed);
}

// A 1 MB queue is 256 pages of 4,096 bytes; emit_signal with a signal and a
// text takes a 24-byte header and two 24-byte Variants, 56 calls a page.
// Past that the engine drops the call, says so, and call_deferred still
// returns nil; its report ruins what is queued, so the engine crashes at the
// next flush or the next drop.
TEST_F(EngineHost, AFullDeferredQueueDropsTheCallAndRuinsTheRest) {
    // Set before anything is queued, so that the limit is small enough to be reached quickly.
    host.set_message_queue_max_size_mb(1);
    Variant probe = probe_with_log();
    const auto defer = [&] {
        return host.call(probe, "call_deferred",
                         {Variant(godot::StringName("emit_signal")), Variant(godot::StringName("pinged")), "x"});
    };
    // The inner division comes first because a call has to fit within one page. 4096 / 72 is 56
    // with 64 bytes left over, and 256 * 56 is 14,336. Dividing the whole megabyte by 72 would
    // give 14,563, which is too many.
    constexpr size_t fits = 256 * (4096 / (24 + 2 * 24));
    for (size_t i = 0; i < fits; ++i) ASSERT_EQ(defer().get_type(), Variant::NIL);
    EXPECT_EQ(host.pending_deferred(), fits);
    EXPECT_THAT(host.errors(), IsEmpty()) << "everything so far fits";

    EXPECT_EQ(defer().get_type(), Variant::NIL) << "the engine's call_deferred reports nothing";
    // The count is unchanged, so the extra call was dropped and did not push out an older one.
    EXPECT_EQ(host.pending_deferred(), fits);
    EXPECT_THAT(host.errors(), ElementsAre("Failed method: Probe::emit_signal. Message queue out of memory. Message "
                                           "queue out of memory. Try increasing "
                                           "'memory/limits/message_queue/max_size_mb' in project settings."));
    // Cleared because this error was expected; TearDown would fail on it.
    host.clear_errors();

    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Each death check runs its statement in a child process, which repeats the test up to this
    // point. The crash leaves this process and its full queue alone, so the second check starts
    // from the same state as the first.
    EXPECT_DEATH(host.flush(), "the engine crashes here");
    EXPECT_DEATH(defer(), "the engine crashes here");
    EXPECT_TRUE(pings.empty());
}

TEST_F(EngineHost, MemnewOfARefCountedClassHandsBackItsOwningRef) {
    // The result type depends on the class: a RefCounted one comes back as a Ref, any other as a
    // raw pointer that the caller has to free.
    static_assert(std::is_same_v<decltype(memnew(Probe)), godot::Ref<Probe>>);
    static_assert(std::is_same_v<decltype(memnew(godot::Object)), godot::Object *>);
    {
        godot::Ref<Probe> probe = memnew(Probe);
        // The count is 1, not 2: the returned Ref takes over the object's first reference instead
        // of adding its own. Both Refs end with the block, and that alone frees the probe.
        EXPECT_EQ(probe->get_reference_count(), 1);
        godot::Ref<Probe> copy = probe;
        EXPECT_EQ(probe->get_reference_count(), 2);
    }
    EXPECT_EQ(Probe::alive.load(), 0);
}

} // namespace
