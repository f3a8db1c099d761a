// What ships with the library must describe the library as the engine sees
// it: the class reference the editor shows, and the scripts in the addon and
// the README, checked against the class table after the engine loaded the
// extension.
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <engine_sim/host.h>
#include <gtest/gtest.h>

extern "C" GDExtensionBool vora_ble_library_init(GDExtensionInterfaceGetProcAddress get_proc_address,
                                                 GDExtensionClassLibraryPtr library,
                                                 GDExtensionInitialization* initialization);

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Member {
    std::string name;
    std::vector<std::pair<std::string, std::string>> params;  // name, type
    std::string returns;                                     // methods only
    bool is_const = false;
    std::string description;

    bool operator==(const Member& other) const {
        return name == other.name && params == other.params && returns == other.returns && is_const == other.is_const;
    }
};

std::ostream& operator<<(std::ostream& out, const Member& member) {
    out << member.returns << " " << member.name << "(";
    for (std::size_t i = 0; i < member.params.size(); ++i) {
        out << (i ? ", " : "") << member.params[i].first << ": " << member.params[i].second;
    }
    return out << ")" << (member.is_const ? " const" : "");
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n");
    return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// Members of one kind ("method" or "signal") in the engine's class reference
// format, by name.
std::map<std::string, Member> documented(const std::string& xml, const std::string& kind) {
    std::map<std::string, Member> members;
    const std::regex element("<" + kind + " name=\"([^\"]+)\"( qualifiers=\"const\")?>([\\s\\S]*?)</" + kind + ">");
    const std::regex returns("<return type=\"([^\"]+)\"");
    const std::regex param("<param index=\"[0-9]+\" name=\"([^\"]+)\" type=\"([^\"]+)\"");
    const std::regex description("<description>([\\s\\S]*?)</description>");
    for (std::sregex_iterator it(xml.begin(), xml.end(), element), end; it != end; ++it) {
        Member member;
        member.name = (*it)[1];
        member.is_const = (*it)[2].matched;
        const std::string body = (*it)[3];
        std::smatch found;
        if (std::regex_search(body, found, returns)) {
            member.returns = found[1];
        }
        for (std::sregex_iterator p(body.begin(), body.end(), param); p != end; ++p) {
            member.params.emplace_back((*p)[1], (*p)[2]);
        }
        if (std::regex_search(body, found, description)) {
            member.description = trimmed(found[1]);
        }
        members[member.name] = member;
    }
    return members;
}

std::string type_name(godot::Variant::Type type) {
    const godot::CharString text = godot::Variant::get_type_name(type).utf8();
    return std::string(text.get_data(), static_cast<size_t>(text.length()));
}

std::vector<std::pair<std::string, std::string>> params_of(const std::vector<engine_sim::ArgumentRecord>& arguments) {
    std::vector<std::pair<std::string, std::string>> params;
    for (const auto& argument : arguments) {
        params.emplace_back(argument.name, type_name(argument.type));
    }
    return params;
}

class ShippedDescription : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.load(&vora_ble_library_init));
        host.initialize_all();
        record = host.find_class("VoraBle");
        ASSERT_NE(record, nullptr);
    }
    void TearDown() override { host.deinitialize_all(); }

    std::map<std::string, Member> registered_methods(const engine_sim::ClassRecord* of) const {
        std::map<std::string, Member> members;
        for (const auto& method : of->methods) {
            members[method.name] = Member{method.name, params_of(method.arguments),
                                          method.has_return ? type_name(method.return_type) : "void",
                                          method.is_const(), {}};
        }
        return members;
    }

    std::map<std::string, Member> registered_signals(const engine_sim::ClassRecord* of) const {
        std::map<std::string, Member> members;
        for (const auto& signal : of->signals) {
            members[signal.name] = Member{signal.name, params_of(signal.arguments), {}, false, {}};
        }
        return members;
    }

    engine_sim::Host host;
    const engine_sim::ClassRecord* record = nullptr;
    const std::string reference = read_file(VORA_ADDON_DIR "/doc_classes/VoraBle.xml");
    // Every class the library registers has its own page.
    const std::vector<std::string> shipped_classes{"VoraBle", "VoraBleSimulator"};
};

TEST_F(ShippedDescription, ClassReferenceNamesTheClassAndItsParent) {
    for (const auto& name : shipped_classes) {
        const engine_sim::ClassRecord* shipped = host.find_class(name);
        ASSERT_NE(shipped, nullptr) << name;
        const std::string page = read_file(VORA_ADDON_DIR "/doc_classes/" + name + ".xml");
        EXPECT_NE(page.find("<class name=\"" + name + "\" inherits=\"" + shipped->parent + "\""), std::string::npos)
            << name << ": registered parent: " << shipped->parent;
    }
}

TEST_F(ShippedDescription, ClassReferenceDescribesEveryMethodAndSignalAsRegistered) {
    for (const auto& class_name : shipped_classes) {
        SCOPED_TRACE(class_name);
        const engine_sim::ClassRecord* shipped = host.find_class(class_name);
        ASSERT_NE(shipped, nullptr);
        const std::string page = read_file(VORA_ADDON_DIR "/doc_classes/" + class_name + ".xml");
        const struct {
            const char* kind;
            std::map<std::string, Member> registered;
        } kinds[] = {{"method", registered_methods(shipped)}, {"signal", registered_signals(shipped)}};
        for (const auto& [kind, registered] : kinds) {
            const auto described = documented(page, kind);
            for (const auto& [name, member] : registered) {
                const auto found = described.find(name);
                if (found == described.end()) {
                    ADD_FAILURE() << kind << " " << member << " is not in the class reference";
                    continue;
                }
                EXPECT_EQ(found->second, member) << kind << " " << name << " is described differently";
                EXPECT_FALSE(found->second.description.empty()) << kind << " " << name << " has no description";
            }
            for (const auto& [name, member] : described) {
                EXPECT_TRUE(registered.count(name)) << "the class reference describes a " << kind << " " << member
                                                    << " that the class does not have";
            }
        }
    }
}

TEST_F(ShippedDescription, ClassReferenceListsEveryConstantWithItsValue) {
    std::map<std::string, std::string> described;
    const std::regex constant("<constant name=\"([^\"]+)\" value=\"([^\"]+)\">([\\s\\S]*?)</constant>");
    for (std::sregex_iterator it(reference.begin(), reference.end(), constant), end; it != end; ++it) {
        described[(*it)[1]] = (*it)[2];
        EXPECT_FALSE(trimmed((*it)[3]).empty()) << (*it)[1] << " has no description";
    }
    std::map<std::string, std::string> registered;
    for (const auto& constant : record->constants) {
        registered[constant.name] = std::to_string(constant.value);
    }
    EXPECT_EQ(described, registered);
}

// The scripts a user copies first must only use what the class has.
TEST_F(ShippedDescription, ScriptsUseOnlyWhatTheClassHas) {
    std::set<std::string> methods, signals, constants;
    for (const auto& method : record->methods) methods.insert(method.name);
    for (const auto& signal : record->signals) signals.insert(signal.name);
    for (const auto& constant : record->constants) constants.insert(constant.name);
    // Object's own methods, which a script may call on any object.
    const std::set<std::string> inherited = {"connect", "emit_signal", "call_deferred"};

    const struct {
        const char* path;
        std::size_t at_least;  // uses found, so that a broken pattern cannot pass
    } scripts[] = {{VORA_ADDON_DIR "/examples/heart_rate.gd", 12},
                   {VORA_SOURCE_DIR "/README.md", 8},
                   {VORA_ADDON_DIR "/README.md", 5}};
    const std::regex call("\\bble\\.([a-z_]+)\\(");
    const std::regex connection("\\bble\\.([a-z_]+)\\.connect\\(");
    const std::regex constant("\\bVoraBle\\.([A-Z_]+)\\b");
    for (const auto& script : scripts) {
        const std::string text = read_file(script.path);
        ASSERT_FALSE(text.empty()) << script.path;
        std::size_t uses = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it, ++uses) {
            EXPECT_TRUE(methods.count((*it)[1]) || inherited.count((*it)[1]))
                << script.path << " calls ble." << (*it)[1] << "()";
        }
        for (std::sregex_iterator it(text.begin(), text.end(), connection), end; it != end; ++it, ++uses) {
            EXPECT_TRUE(signals.count((*it)[1])) << script.path << " connects to ble." << (*it)[1];
        }
        for (std::sregex_iterator it(text.begin(), text.end(), constant), end; it != end; ++it, ++uses) {
            EXPECT_TRUE(constants.count((*it)[1])) << script.path << " uses VoraBle." << (*it)[1];
        }
        EXPECT_GE(uses, script.at_least) << script.path;
    }
}

// The Asset Library asks for scripts the editor does not warn about. Two
// warnings a signal handler easily earns: a parameter that shadows a property
// of Node (the scripts extend it), and one the function never uses (those
// start with "_"). Every function of the example and of the README's script
// blocks, lambdas included, is checked.
struct ScriptFunction {
    std::string header;
    std::vector<std::string> params;
    std::string body;
};

std::vector<ScriptFunction> functions_of(const std::string& script) {
    std::vector<std::string> lines;
    std::istringstream in(script);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::regex header("^(\\t*).*\\bfunc\\b *[A-Za-z0-9_]*\\(([^)]*)\\)[^:]*:(.*)$");
    const std::regex param("([A-Za-z_][A-Za-z0-9_]*) *(:[^,]*)?(,|$)");
    std::vector<ScriptFunction> found;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        if (!std::regex_match(lines[i], match, header)) continue;
        ScriptFunction function{lines[i], {}, match[3]};
        const std::string params = match[2];
        for (std::sregex_iterator it(params.begin(), params.end(), param), end; it != end; ++it) {
            function.params.push_back((*it)[1]);
        }
        // The body: the lines indented deeper than the header, blank ones included.
        const std::size_t depth = match[1].length();
        for (std::size_t j = i + 1; j < lines.size(); ++j) {
            const auto text = lines[j].find_first_not_of('\t');
            if (text != std::string::npos && text <= depth) break;
            function.body += "\n" + lines[j];
        }
        found.push_back(function);
    }
    return found;
}

TEST(ShippedScripts, HandlerParametersNeitherShadowNodeNorGoUnused) {
    const std::set<std::string> node_properties = {
        "name", "unique_name_in_owner", "scene_file_path", "owner", "multiplayer", "process_mode",
        "process_priority", "process_physics_priority", "process_thread_group", "process_thread_group_order",
        "process_thread_messages", "physics_interpolation_mode", "auto_translate_mode", "editor_description"};

    const auto script_blocks = [](const std::string& markdown) {
        std::string scripts;
        const std::regex block("```gdscript\\n([\\s\\S]*?)```");
        for (std::sregex_iterator it(markdown.begin(), markdown.end(), block), end; it != end; ++it) {
            scripts += (*it)[1].str() + "\n";
        }
        return scripts;
    };
    const struct {
        const char* what;
        std::string text;
        std::size_t at_least;  // functions found, so that a broken pattern cannot pass
    } scripts[] = {{"examples/heart_rate.gd", read_file(VORA_ADDON_DIR "/examples/heart_rate.gd"), 10},
                   {"the README's script", script_blocks(read_file(VORA_SOURCE_DIR "/README.md")), 6},
                   {"the addon's README", script_blocks(read_file(VORA_ADDON_DIR "/README.md")), 3}};
    for (const auto& script : scripts) {
        const auto functions = functions_of(script.text);
        EXPECT_GE(functions.size(), script.at_least) << script.what;
        for (const auto& function : functions) {
            for (const auto& param : function.params) {
                EXPECT_FALSE(node_properties.count(param))
                    << script.what << ": parameter " << param << " shadows Node." << param << " in " << function.header;
                if (param[0] == '_') continue;
                EXPECT_TRUE(std::regex_search(function.body, std::regex("\\b" + param + "\\b")))
                    << script.what << ": parameter " << param << " is never used (call it _" << param << ") in "
                    << function.header;
            }
        }
    }
}

} // namespace
