// The built extension as a Godot project gets it: a shared library whose
// only export is the entry, named as the .gdextension file names it, that
// loads into the engine through that entry.
#include <elf.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <engine_sim/host.h>
#include <godot_cpp/variant/variant.hpp>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string library_path = VORA_BLE_LIBRARY;
const std::string gdextension_path = std::string(VORA_ADDON_DIR) + "/vora_ble.gdextension";
const std::string test_gdextension_path = VORA_TEST_GDEXTENSION;

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

struct Export {
    std::string name;
    unsigned type;
    bool operator==(const Export &other) const { return name == other.name && type == other.type; }
};

void PrintTo(const Export &e, std::ostream *out) { *out << e.name << " (type " << e.type << ")"; }

// The defined global and weak symbols of the library's dynamic symbol table.
std::vector<Export> dynamic_exports(const std::string &image) {
    std::vector<Export> out;
    if (image.size() < sizeof(Elf64_Ehdr)) return out;
    const auto *header = reinterpret_cast<const Elf64_Ehdr *>(image.data());
    if (std::string(reinterpret_cast<const char *>(header->e_ident), 4) != ELFMAG ||
        header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_shoff + header->e_shnum * sizeof(Elf64_Shdr) > image.size()) {
        return out;
    }
    const auto *sections = reinterpret_cast<const Elf64_Shdr *>(image.data() + header->e_shoff);
    for (unsigned i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        const Elf64_Shdr &names = sections[sections[i].sh_link];
        const auto *symbols = reinterpret_cast<const Elf64_Sym *>(image.data() + sections[i].sh_offset);
        for (size_t s = 0; s < sections[i].sh_size / sizeof(Elf64_Sym); ++s) {
            const unsigned binding = ELF64_ST_BIND(symbols[s].st_info);
            if (symbols[s].st_shndx == SHN_UNDEF || binding == STB_LOCAL) continue;
            const auto type = static_cast<unsigned>(ELF64_ST_TYPE(symbols[s].st_info));
            out.push_back({image.data() + names.sh_offset + symbols[s].st_name, type});
        }
    }
    return out;
}

// section -> key -> value, with the quotes of string values removed.
std::map<std::string, std::map<std::string, std::string>> parse_config(const std::string &text) {
    std::map<std::string, std::map<std::string, std::string>> out;
    std::istringstream lines(text);
    std::string line, section;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == ';') continue;
        if (line.front() == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(" \t"));
            s.erase(s.find_last_not_of(" \t\r") + 1);
            if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
            return s;
        };
        out[section][trim(line.substr(0, equals))] = trim(line.substr(equals + 1));
    }
    return out;
}

TEST(SharedLibrary, ExportsOnlyTheEntryFunction) {
    const std::string image = read_file(library_path);
    ASSERT_FALSE(image.empty()) << library_path;
    EXPECT_THAT(dynamic_exports(image), ElementsAre(Export{"vora_ble_library_init", STT_FUNC}));
}

TEST(SharedLibrary, TheShippedGdextensionNamesTheEntryAndTheShippedLibraries) {
    auto config = parse_config(read_file(gdextension_path));
    EXPECT_EQ(config["configuration"]["entry_symbol"], "vora_ble_library_init");
    EXPECT_EQ(config["configuration"]["compatibility_minimum"], "4.7");
    // One library per system and build type; the tests' Linux library is
    // none of them.
    const std::map<std::string, std::string> shipped = {
        {"windows.debug.x86_64", "bin/libvora_ble.windows.template_debug.x86_64.dll"},
        {"windows.release.x86_64", "bin/libvora_ble.windows.template_release.x86_64.dll"},
        {"linux.debug.x86_64", "bin/libvora_ble.linux.template_debug.x86_64.so"},
        {"linux.release.x86_64", "bin/libvora_ble.linux.template_release.x86_64.so"}};
    EXPECT_EQ(config["libraries"], shipped);
}

TEST(SharedLibrary, TheTestsGdextensionIsTheShippedOneForTheBuiltLibrary) {
    auto shipped = parse_config(read_file(gdextension_path));
    auto tests = parse_config(read_file(test_gdextension_path));
    EXPECT_EQ(tests["configuration"], shipped["configuration"]);
    for (const char *key : {"linux.debug.x86_64", "linux.release.x86_64"}) {
        EXPECT_EQ(tests["libraries"][key], library_path) << key;
    }
}

TEST(SharedLibrary, LoadsThroughItsEntryAndMakesWorkingObjects) {
    // As the engine does it: the library and the entry its .gdextension names.
    auto config = parse_config(read_file(test_gdextension_path));
    engine_sim::Library library(config["libraries"]["linux.debug.x86_64"]);
    ASSERT_TRUE(library.is_open()) << library.error();
    GDExtensionInitializationFunction entry = library.entry(config["configuration"]["entry_symbol"]);
    ASSERT_NE(entry, nullptr);
    {
        engine_sim::Host host;
        ASSERT_TRUE(host.load(entry));
        host.initialize_all();
        const engine_sim::ClassRecord *ble = host.find_class("VoraBle");
        ASSERT_NE(ble, nullptr);
        EXPECT_EQ(ble->methods.size(), 14u);
        EXPECT_NE(host.find_class("VoraBleSimulator"), nullptr) << "the simulator ships in the library";
        EXPECT_EQ(ble->signals.size(), 7u);

        godot::Variant object = host.instantiate("VoraBle");
        EXPECT_EQ(host.call(object, "get_state"), godot::Variant(-1));
        EXPECT_EQ(host.call(object, "get_state_name"), godot::Variant("not_started"));
        object = godot::Variant();
        EXPECT_EQ(host.live_objects(), 0u);
        host.deinitialize_all();
        EXPECT_EQ(host.find_class("VoraBle"), nullptr);
        EXPECT_THAT(host.errors(), IsEmpty());
    }
}

} // namespace
