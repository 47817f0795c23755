// The seven ports as a host reads them must be the library's: the audio ports at their indices
// and directions in their stereo groups, and each control port the row of kControlPorts that
// serves it (index, symbol, range, default), every port with a name and a comment, and the
// input switch with its two labelled positions.
#include "AudioPorts.h"
#include "Bits.h"
#include "ControlPorts.h"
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

        // The input choice is two-way, so hosts should show it as a switch; the others are dials.
        EXPECT_EQ(lilv_port_has_property(host->plugin, port, host->uri(kLv2 + "toggled")),
                  std::string(row.symbol) == "input");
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

TEST_F(BundleMetadata, InputSwitchLabelsItsTwoPositions)
{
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
    // The engine's input switch (> 0.5 is mono) puts 0 and 1 on either side of it.
    EXPECT_EQ(labels, (std::map<float, std::string>{{0.0f, "Stereo"}, {1.0f, "Mono (left)"}}));
}

} // namespace
} // namespace tamberly::test
