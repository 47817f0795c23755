// What hosts read before they load the library must agree with the library: the URI, the seven
// ports and, for each control port, the row of kControlPorts that serves it. Read through the
// lilv library and through lv2info, as hosts read it.
#include "Bits.h"
#include "Command.h"
#include "ControlPorts.h"
#include "PluginUri.h"

#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/core/lv2.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

namespace tamberly::test {
namespace {

// Loads the built bundle through lilv and compares what it declares with the library's own
// constants, then repeats the port comparison on the text that lv2info prints. The fixture gives
// each lilv test a fresh world with just that bundle; the lv2info test needs no world and turns
// the tool's listing into ListedPort records instead. Both routes take their expected ports from
// kAudioPorts and kControlPorts, so a port changed on one side alone makes them fail.
struct AudioPort {
    std::uint32_t index;
    const char* symbol;
    bool isInput;
};

// The audio ports' symbols are the bundle's own choice; the indices and directions are fixed.
const AudioPort kAudioPorts[] = {
    {PortInLeft, "in_left", true},
    {PortInRight, "in_right", true},
    {PortOutLeft, "out_left", false},
    {PortOutRight, "out_right", false},
};

class BundleThroughLilv : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so no loaded data carries over. The plug-in
    // pointer is borrowed from this world and dangles once TearDown has freed it.
    LilvWorld* world = lilv_world_new();
    const LilvPlugin* plugin = nullptr;

    void SetUp() override
    {
        // The trailing slash matters: files in the bundle are resolved relative to this URI, and
        // without the slash the last directory name would be replaced instead of extended.
        LilvNode* bundle = lilv_new_file_uri(world, nullptr, TAMBERLY_BUNDLE_DIR "/");
        lilv_world_load_bundle(world, bundle);
        lilv_node_free(bundle);
        LilvNode* uri = lilv_new_uri(world, kPluginUri);
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        lilv_node_free(uri);
        ASSERT_NE(plugin, nullptr) << "no plug-in with the library's URI in " << TAMBERLY_BUNDLE_DIR;
    }
    void TearDown() override { lilv_world_free(world); }

    bool portIs(const LilvPort* port, const char* classUri)
    {
        LilvNode* node = lilv_new_uri(world, classUri);
        const bool is = lilv_port_is_a(plugin, port, node);
        lilv_node_free(node);
        return is;
    }
};

TEST_F(BundleThroughLilv, DescribesTheLibrarysPluginAndAsksForNoFeature)
{
    // Only this bundle was loaded, so plug-ins installed on the machine do not add to the count.
    EXPECT_EQ(lilv_plugins_size(lilv_world_get_all_plugins(world)), 1u);
    EXPECT_TRUE(lilv_plugin_verify(plugin));
    EXPECT_STREQ(lilv_node_as_uri(lilv_plugin_get_uri(plugin)), kPluginUri);

    // Parsing turns the file URI into a plain path that can be compared with the module's. The
    // string is the caller's and goes back through lilv_free.
    char* library = lilv_file_uri_parse(lilv_node_as_uri(lilv_plugin_get_library_uri(plugin)), nullptr);
    EXPECT_STREQ(library, TAMBERLY_MODULE_FILE);
    lilv_free(library);

    LilvNodes* required = lilv_plugin_get_required_features(plugin);
    EXPECT_EQ(lilv_nodes_size(required), 0u);
    lilv_nodes_free(required);
    LilvNodes* extensions = lilv_plugin_get_extension_data(plugin);
    EXPECT_EQ(lilv_nodes_size(extensions), 0u);
    lilv_nodes_free(extensions);
    LilvNode* hardRt = lilv_new_uri(world, LV2_CORE__hardRTCapable);
    // lilv_plugin_has_feature accepts required and optional features alike; with the required list
    // expected to be empty above, a hit here means an optional one.
    EXPECT_TRUE(lilv_plugin_has_feature(plugin, hardRt));
    lilv_node_free(hardRt);

    EXPECT_EQ(lilv_plugin_get_num_ports(plugin), kPortCount);
}

TEST_F(BundleThroughLilv, AudioPortsAreTwoInputsThenTwoOutputs)
{
    for (const AudioPort& expected : kAudioPorts) {
        SCOPED_TRACE(expected.symbol);
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, expected.index);
        ASSERT_NE(port, nullptr);
        EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(plugin, port)), expected.symbol);
        EXPECT_TRUE(portIs(port, LV2_CORE__AudioPort));
        EXPECT_TRUE(portIs(port, expected.isInput ? LV2_CORE__InputPort : LV2_CORE__OutputPort));
        // A port can carry several classes, so one declared as both input and output would pass
        // the check above and is caught here.
        EXPECT_FALSE(portIs(port, expected.isInput ? LV2_CORE__OutputPort : LV2_CORE__InputPort));
    }
}

TEST_F(BundleThroughLilv, ControlPortsRepeatTheirRowsOfTheTable)
{
    LilvNode* toggled = lilv_new_uri(world, LV2_CORE__toggled);
    for (const ControlPortSpec& row : kControlPorts) {
        SCOPED_TRACE(row.symbol);
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, row.portIndex);
        ASSERT_NE(port, nullptr);
        EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(plugin, port)), row.symbol);
        LilvNode* symbol = lilv_new_string(world, row.symbol);
        // lilv hands out its own port object, so equal pointers mean the same port. If two ports
        // shared a symbol, the lookup could return only one of them and the other would fail here.
        EXPECT_EQ(lilv_plugin_get_port_by_symbol(plugin, symbol), port);
        lilv_node_free(symbol);
        EXPECT_TRUE(portIs(port, LV2_CORE__ControlPort));
        EXPECT_TRUE(portIs(port, LV2_CORE__InputPort));

        LilvNode *defaultValue = nullptr, *minimum = nullptr, *maximum = nullptr;
        lilv_port_get_range(plugin, port, &defaultValue, &minimum, &maximum);
        // A bound that the bundle does not declare comes back null, so all three are checked
        // before their values are read.
        ASSERT_TRUE(defaultValue != nullptr && minimum != nullptr && maximum != nullptr);
        // Comparing bits makes even the sign of zero count: 0.0f and -0.0f are equal as floats but
        // differ in the top bit.
        EXPECT_EQ(bitsOf(lilv_node_as_float(minimum)), bitsOf(row.minimum));
        EXPECT_EQ(bitsOf(lilv_node_as_float(maximum)), bitsOf(row.maximum));
        EXPECT_EQ(bitsOf(lilv_node_as_float(defaultValue)), bitsOf(row.defaultValue));
        lilv_node_free(defaultValue);
        lilv_node_free(minimum);
        lilv_node_free(maximum);

        // The input choice is two-way, so hosts should show it as a switch.
        EXPECT_EQ(lilv_port_has_property(plugin, port, toggled), std::string(row.symbol) == "input");
    }
    lilv_node_free(toggled);
}

// lv2info's listing: "Port N:" followed by indented "Type:" lines (one class per line) and a
// "Symbol:" line.
struct ListedPort {
    // In a set, the order in which the classes are printed does not matter.
    std::set<std::string> classes;
    std::string symbol;
};

// Keeps two pieces of state between lines: the port being filled and whether its list of classes
// is still open. For a control input numbered 4, "Port 4:" selects the entry, the "Type:" line
// adds one class, the bare URI line after it adds the second, and "Symbol:" closes the list and
// stores the name. Lines before the first port change nothing.
std::map<std::uint32_t, ListedPort> parseLv2infoPorts(const std::string& listing)
{
    std::map<std::uint32_t, ListedPort> ports;
    std::istringstream lines(listing);
    std::string line;
    ListedPort* current = nullptr;
    bool inTypes = false;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "Port") {
            std::uint32_t index;
            // Extraction stops at the colon, so "4:" yields 4.
            words >> index;
            // std::map never moves its entries, so the pointer stays valid while later ports are
            // inserted.
            current = &ports[index];
            inTypes = false;
        } else if (current != nullptr && first == "Type:") {
            std::string type;
            words >> type;
            current->classes.insert(type);
            inTypes = true;
        } else if (current != nullptr && inTypes && first.rfind("http", 0) == 0) {
            current->classes.insert(first);
        } else {
            // Blank lines land here too and end the class list, so a URI further down is not taken
            // for a class.
            inTypes = false;
            if (current != nullptr && first == "Symbol:") {
                words >> current->symbol;
            }
        }
    }
    return ports;
}

TEST(Lv2info, ListsTheSevenPortsAsDeclared)
{
    const CommandResult result = runHostTool(std::string(TAMBERLY_LV2INFO) + " " + shellQuoted(kPluginUri));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const std::map<std::uint32_t, ListedPort> ports = parseLv2infoPorts(result.output);
    ASSERT_EQ(ports.size(), kPortCount) << result.output;

    std::map<std::uint32_t, ListedPort> expected;
    for (const AudioPort& port : kAudioPorts) {
        expected[port.index] = {{LV2_CORE__AudioPort, port.isInput ? LV2_CORE__InputPort : LV2_CORE__OutputPort},
                                port.symbol};
    }
    for (const ControlPortSpec& row : kControlPorts) {
        expected[row.portIndex] = {{LV2_CORE__ControlPort, LV2_CORE__InputPort}, row.symbol};
    }
    for (const auto& [index, port] : expected) {
        SCOPED_TRACE("port " + std::to_string(index));
        // ports.at would throw for a missing index, so presence is asserted first. The size check
        // above covers the opposite case, a listing with surplus ports.
        ASSERT_EQ(ports.count(index), 1u);
        EXPECT_EQ(ports.at(index).symbol, port.symbol);
        EXPECT_EQ(ports.at(index).classes, port.classes);
    }
}

} // namespace
} // namespace tamberly::test
