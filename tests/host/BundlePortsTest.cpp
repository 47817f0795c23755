// The seven ports as a host reads them must be the library's: the audio ports at their indices
// and directions in their stereo groups, and each control port the row of kControlPorts that
// serves it (index, symbol, range, default), every port with a name and a comment, and the
// input choice with its two labelled positions, each the one the engine's switch makes of it.
#include "AudioPorts.h"
#include "Bits.h"
#include "ControlPorts.h"
#include "ControlSettings.h"
#include "HostView.h"
#include "Ports.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tamberly::test {
namespace {

TEST_F(BundleMetadata, HasTheLibrarysPortCount)
{
    EXPECT_EQ(lilv_plugin_get_num_ports(host->plugin), kPortCount);
    const Node controlPort = host->uri(kLv2 + "ControlPort");
    EXPECT_EQ(lilv_plugin_get_num_ports_of_class(host->plugin, controlPort, nullptr), kControlPortCount);
}

// The port at `index`, with its symbol, its class and its direction checked; null if there is none.
const LilvPort* checkedPort(const HostView& host, std::uint32_t index, const char* symbol, const char* portClass,
                            bool isInput)
{
    const LilvPort* port = lilv_plugin_get_port_by_index(host.plugin, index);
    EXPECT_NE(port, nullptr);
    if (port == nullptr) {
        return nullptr;
    }
    EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(host.plugin, port)), symbol);
    EXPECT_TRUE(lilv_port_is_a(host.plugin, port, host.uri(kLv2 + portClass)));
    EXPECT_TRUE(lilv_port_is_a(host.plugin, port, host.uri(kLv2 + (isInput ? "InputPort" : "OutputPort"))));
    EXPECT_FALSE(lilv_port_is_a(host.plugin, port, host.uri(kLv2 + (isInput ? "OutputPort" : "InputPort"))));
    return port;
}

TEST_F(BundleMetadata, AudioPortsAreTwoInputsThenTwoOutputsInStereoGroups)
{
    for (const AudioPort& e : kAudioPorts) {
        SCOPED_TRACE(e.symbol);
        const LilvPort* port = checkedPort(*host, e.index, e.symbol, "AudioPort", e.isInput);
        ASSERT_NE(port, nullptr);
        const Node group = host->portValue(port, kPortGroups + "group");
        EXPECT_EQ(group.text(), std::string(kPluginUri) + e.group);
        EXPECT_EQ(host->portValue(port, kLv2 + "designation").text(), kPortGroups + e.channel);
        EXPECT_TRUE(host->hasType(group, kPortGroups + "StereoGroup"));
        EXPECT_TRUE(host->hasType(group, kPortGroups + (e.isInput ? "InputGroup" : "OutputGroup")));
    }
    const Node pluginUri = host->uri(kPluginUri);
    EXPECT_EQ(host->get(pluginUri, kPortGroups + "mainInput").text(), std::string(kPluginUri) + "#in");
    EXPECT_EQ(host->get(pluginUri, kPortGroups + "mainOutput").text(), std::string(kPluginUri) + "#out");
}

TEST_F(BundleMetadata, ControlPortsRepeatTheirRowsOfTheTable)
{
    for (const ControlPortSpec& row : kControlPorts) {
        SCOPED_TRACE(row.symbol);
        const LilvPort* port = checkedPort(*host, row.portIndex, row.symbol, "ControlPort", true);
        ASSERT_NE(port, nullptr);
        const Node symbol(lilv_new_string(host->world, row.symbol));
        EXPECT_EQ(lilv_plugin_get_port_by_symbol(host->plugin, symbol), port);

        LilvNode *defaultValue = nullptr, *minimum = nullptr, *maximum = nullptr;
        lilv_port_get_range(host->plugin, port, &defaultValue, &minimum, &maximum);
        const Node d(defaultValue), lo(minimum), hi(maximum);
        ASSERT_FALSE(d.isNull() || lo.isNull() || hi.isNull());
        EXPECT_EQ(bitsOf(lilv_node_as_float(lo)), bitsOf(row.minimum));
        EXPECT_EQ(bitsOf(lilv_node_as_float(hi)), bitsOf(row.maximum));
        EXPECT_EQ(bitsOf(lilv_node_as_float(d)), bitsOf(row.defaultValue));

        // The input is a choice of two that hosts offer as its labelled values only; the others
        // are dials over their whole range. No port is a toggle, which LV2 reads as on above 0.
        const bool isChoice = std::string(row.symbol) == "input";
        EXPECT_EQ(lilv_port_has_property(host->plugin, port, host->uri(kLv2 + "integer")), isChoice);
        EXPECT_EQ(lilv_port_has_property(host->plugin, port, host->uri(kLv2 + "enumeration")), isChoice);
        EXPECT_FALSE(lilv_port_has_property(host->plugin, port, host->uri(kLv2 + "toggled")));
    }
}

TEST_F(BundleMetadata, EveryPortHasANameAndAComment)
{
    for (std::uint32_t index = 0; index < kPortCount; ++index) {
        SCOPED_TRACE(index);
        const LilvPort* port = lilv_plugin_get_port_by_index(host->plugin, index);
        ASSERT_NE(port, nullptr);
        const Node name(lilv_port_get_name(host->plugin, port));
        EXPECT_FALSE(name.text().empty());
        EXPECT_GT(host->portValue(port, kRdfs + "comment").text().size(), 20u);
    }
}

TEST_F(BundleMetadata, InputChoiceOffersItsTwoPositionsAsTheEngineSwitchesThem)
{
    const std::uint32_t row = PortInput - PortSpeed;
    const LilvPort* port = lilv_plugin_get_port_by_index(host->plugin, PortInput);
    ASSERT_NE(port, nullptr);
    LilvScalePoints* points = lilv_port_get_scale_points(host->plugin, port);
    std::map<float, std::string> labels;
    LILV_FOREACH (scale_points, i, points) {
        const LilvScalePoint* point = lilv_scale_points_get(points, i);
        labels[lilv_node_as_float(lilv_scale_point_get_value(point))] =
            lilv_node_as_string(lilv_scale_point_get_label(point));
    }
    lilv_scale_points_free(points);
    // An integer enumeration offers exactly its scale points: they must be the ends of the row's
    // range, the only integers in it, so that a host can reach every position and no other.
    EXPECT_EQ(labels, (std::map<float, std::string>{{kControlPorts[row].minimum, "Stereo"},
                                                    {kControlPorts[row].maximum, "Mono (left)"}}));
    // Each position is what its label says to the engine: the blend's target, 0 each side's own
    // input, 1 both sides from the left.
    for (const auto& [value, label] : labels) {
        SCOPED_TRACE(label);
        EXPECT_EQ(settingFor(row, value), label == "Stereo" ? 0.0f : 1.0f);
    }
}

} // namespace
} // namespace tamberly::test
