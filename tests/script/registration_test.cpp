// The extension as the engine loads it: the entry, the levels, and the
// class's methods, signals and constants exactly as scripts see them.
#include <string>
#include <vector>

#include "script_fixture.h"

namespace {

using engine_sim::Host;
using godot::Variant;
using script_test::ScriptTest;
using ::testing::HasSubstr;

// The part of an argument that a script author sees. Methods and signals are both compared through
// it, and the equality operator is what lets EXPECT_EQ take whole vectors of slots, so a missing,
// extra or swapped argument fails as well as a renamed one.
struct Slot {
    std::string name;
    Variant::Type type;
    bool operator==(const Slot &other) const { return name == other.name && type == other.type; }
};

// Keeps the order of the arguments but drops the rest of each record. Class name, hint and usage
// are therefore not covered by comparing slots; the signal test checks them separately.
std::vector<Slot> slots(const std::vector<engine_sim::ArgumentRecord> &arguments) {
    std::vector<Slot> out;
    for (const auto &a : arguments) out.push_back({a.name, a.type});
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Slot. Without it a failed comparison would print the raw bytes of the struct instead of its name
// and type.
void PrintTo(const Slot &slot, std::ostream *out) { *out << slot.name << ": " << slot.type; }

TEST(Registration, TheClassAppearsAtTheSceneLevelOnlyAndGoesWithIt) {
    Host host;
    ASSERT_TRUE(host.load(&vora_ble_library_init));
    host.initialize(GDEXTENSION_INITIALIZATION_CORE);
    host.initialize(GDEXTENSION_INITIALIZATION_SERVERS);
    // Checked after two levels are up, so that a class registered too early fails here and not
    // only by being present later.
    EXPECT_EQ(host.find_class("VoraBle"), nullptr);

    host.initialize(GDEXTENSION_INITIALIZATION_SCENE);
    const engine_sim::ClassRecord *ble = host.find_class("VoraBle");
    ASSERT_NE(ble, nullptr);
    EXPECT_EQ(ble->parent, "RefCounted");
    EXPECT_TRUE(ble->is_exposed);
    EXPECT_FALSE(ble->is_virtual);
    EXPECT_FALSE(ble->is_abstract);
    EXPECT_FALSE(ble->is_runtime);

    // The editor level is brought up too, so the teardown starts from all four levels. The record
    // pointer above is not used past this point, because the class is expected to be gone
    // afterwards.
    host.initialize(GDEXTENSION_INITIALIZATION_EDITOR);
    host.deinitialize_all();
    EXPECT_EQ(host.find_class("VoraBle"), nullptr);
    EXPECT_TRUE(host.errors().empty());
}

TEST(Registration, AnEngineOlderThan47RefusesTheLibrary) {
    Host host(engine_sim::Version{4, 6, 3});
    EXPECT_FALSE(host.load(&vora_ble_library_init));
    // Initializing after the refusal shows that the refused library left nothing behind that could
    // still register the class. It must not add a second error either, as exactly one is expected
    // below.
    host.initialize_all();
    EXPECT_EQ(host.find_class("VoraBle"), nullptr);
    ASSERT_EQ(host.errors().size(), 1u);
    EXPECT_THAT(host.errors()[0], HasSubstr("older version of Godot (4.6.3)"));
}

class ClassTable : public ScriptTest {
protected:
    // Looks the class up afresh on each call and dereferences the result, so the class must
    // already be registered when a test uses it.
    const engine_sim::ClassRecord &ble() { return *host.find_class("VoraBle"); }
};

TEST_F(ClassTable, MethodsInOrderWithArgumentsReturnsAndConstness) {
    struct Expected {
        std::string name;
        std::vector<Slot> arguments;
        bool has_return;
        // Compared only when has_return is true; the NIL in the other rows just fills the field.
        Variant::Type return_type;
        bool is_const;
    };
    const Variant::Type S = Variant::STRING;
    const std::vector<Expected> expected = {
        {"request_permission", {}, false, Variant::NIL, false},
        {"get_state", {}, true, Variant::INT, true},
        {"get_state_name", {}, true, Variant::STRING, true},
        {"get_authorization", {}, true, Variant::STRING, true},
        {"start_scan", {{"service_uuids", Variant::PACKED_STRING_ARRAY}}, false, Variant::NIL, false},
        {"stop_scan", {}, false, Variant::NIL, false},
        {"connect_device", {{"id", S}}, false, Variant::NIL, false},
        {"disconnect_device", {{"id", S}}, false, Variant::NIL, false},
        {"discover", {{"id", S}}, false, Variant::NIL, false},
        {"read", {{"id", S}, {"char_uuid", S}}, true, Variant::INT, false},
        {"write",
         {{"id", S}, {"char_uuid", S}, {"bytes", Variant::PACKED_BYTE_ARRAY}, {"with_response", Variant::BOOL}},
         true,
         Variant::INT,
         false},
        {"subscribe", {{"id", S}, {"char_uuid", S}, {"enable", Variant::BOOL}}, true, Variant::INT, false},
        {"start_recording", {{"path", S}, {"all_addresses", Variant::BOOL}}, true, Variant::BOOL, false},
        {"stop_recording", {}, true, Variant::STRING, false},
    };
    // Fatal on a mismatch, since the loop indexes the registered methods by the position in the
    // expected table. That indexing also makes the registration order part of the check.
    ASSERT_EQ(ble().methods.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const engine_sim::MethodRecord &method = ble().methods[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(method.name, expected[i].name);
        EXPECT_EQ(slots(method.arguments), expected[i].arguments);
        EXPECT_EQ(method.has_return, expected[i].has_return);
        if (expected[i].has_return) {
            EXPECT_EQ(method.return_type, expected[i].return_type);
        }
        // The whole flag word is compared, so an unexpected extra flag fails too. For example,
        // get_state must have the default flags plus const, while read must have the default flags
        // alone.
        EXPECT_EQ(method.flags, uint32_t(GDEXTENSION_METHOD_FLAGS_DEFAULT |
                                         (expected[i].is_const ? GDEXTENSION_METHOD_FLAG_CONST : 0)));
        EXPECT_TRUE(method.default_arguments.empty()) << "scripts pass every argument";
    }
}

TEST_F(ClassTable, SignalsInOrderWithTypedArguments) {
    const Variant::Type S = Variant::STRING;
    const std::vector<std::pair<std::string, std::vector<Slot>>> expected = {
        {"adapter_state_changed", {{"state", Variant::INT}}},
        {"device_found", {{"id", S}, {"name", S}, {"rssi", Variant::INT}, {"adv", Variant::DICTIONARY}}},
        {"connection_changed", {{"id", S}, {"connected", Variant::BOOL}, {"reason", S}}},
        {"services_discovered", {{"id", S}, {"services", Variant::ARRAY}}},
        {"value_received", {{"id", S}, {"char_uuid", S}, {"bytes", Variant::PACKED_BYTE_ARRAY}}},
        {"op_completed", {{"id", S}, {"op_id", Variant::INT}, {"ok", Variant::BOOL}, {"error", S}}},
        {"diagnostic", {{"text", S}}},
    };
    ASSERT_EQ(ble().signals.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(ble().signals[i].name, expected[i].first);
        EXPECT_EQ(slots(ble().signals[i].arguments), expected[i].second);
        // These fields are not part of Slot. Even the dictionary and array arguments must carry no
        // class name or hint.
        for (const auto &argument : ble().signals[i].arguments) {
            EXPECT_EQ(argument.class_name, "");
            EXPECT_EQ(argument.hint, 0u);
            EXPECT_EQ(argument.usage, uint32_t(godot::PROPERTY_USAGE_DEFAULT));
        }
    }
}

// Scripts may rely on the numbers as well as the names, so both are pinned, in order. An empty
// enum name means that the constant belongs to the class directly and not to an enum.
TEST_F(ClassTable, ConstantsArePlainClassConstants) {
    const std::vector<std::pair<std::string, int64_t>> expected = {
        {"STATE_UNKNOWN", -1}, {"STATE_OFF", 0}, {"STATE_UNAUTHORIZED", 1}, {"STATE_READY", 2}};
    ASSERT_EQ(ble().constants.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(ble().constants[i].name, expected[i].first);
        EXPECT_EQ(ble().constants[i].value, expected[i].second);
        EXPECT_EQ(ble().constants[i].enum_name, "");
        EXPECT_FALSE(ble().constants[i].is_bitfield);
    }
}

TEST_F(ClassTable, ReadWithOneArgumentIsRefusedWithoutDrawingAnId) {
    Variant ble = make_ble();
    GDExtensionCallError error{};
    // A refused call yields a nil Variant, which differs from an integer op id.
    EXPECT_EQ(host.call(ble, "read", {"AA:BB:CC:DD:EE:FF"}, &error), Variant());
    EXPECT_EQ(error.error, GDEXTENSION_CALL_ERROR_TOO_FEW_ARGUMENTS);
    EXPECT_EQ(error.expected, 2);
    ASSERT_EQ(host.errors().size(), 1u);
    EXPECT_THAT(host.errors()[0], HasSubstr("'read'"));
    host.clear_errors();

    // The first id an object hands out is 2, as the next test also expects. Had the refused call
    // used it up, this read would return a different one.
    EXPECT_EQ(call(ble, "read", {"AA:BB:CC:DD:EE:FF", "2a37"}), Variant(2)) << "the refused call drew no id";
}

// As in the engine: the script error is printed and the read still made,
// for the id the number converts to, and answered as any read of it is.
TEST_F(ClassTable, ReadWithANumberForTheIdIsReportedAndStillMade) {
    Variant ble = make_ble();
    GDExtensionCallError error{};
    host.call(ble, "read", {Variant(int64_t(123)), "2a37"}, &error);
    EXPECT_EQ(error.error, GDEXTENSION_CALL_ERROR_INVALID_ARGUMENT);
    // The error structure counts arguments from zero and the printed message from one, so index 0
    // here and "argument 1" below are the same argument.
    EXPECT_EQ(error.argument, 0);
    ASSERT_EQ(host.errors().size(), 1u);
    EXPECT_THAT(host.errors()[0], HasSubstr("SCRIPT ERROR: Invalid type in function 'read' in base 'VoraBle'. "
                                            "Cannot convert argument 1 from int to String."));
    host.clear_errors();
    // The answer arrives as a signal, so it has to be waited for. The assertion stops the test
    // before the first entry is indexed when none came.
    ASSERT_TRUE(flush_until_count("op_completed", 1));
    const engine_sim::Arguments answer = of("op_completed")[0].args;
    EXPECT_EQ(script_test::text(answer.at(0)), "123");
    EXPECT_EQ(answer.at(1), Variant(int64_t(2))) << "the call drew the first id";
    // The read fails, but it is still answered under its own op id; the error text is left
    // unchecked.
    EXPECT_EQ(answer.at(2), Variant(false));
}

} // namespace
