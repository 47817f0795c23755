// What a host shows of the plug-in before it loads it: the chorus class (which lilv resolves only
// with lv2core's bundle on the search path), the project's name, licence, maintainer and
// version, the stereo groups, a comment on every port and the input switch's labels.
#include "ControlPorts.h"
#include "HostView.h"
#include "Ports.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tamberly::test {
namespace {

// Asks lilv what it reports about the plug-in's class, project data, stereo groups, port comments
// and switch labels, without ever running the plug-in. One HostView is built before the first test
// and deleted after the last; the tests share it through a static pointer and make their queries
// through it. SetUp stops a test when the plug-in was not found, so the test bodies may use
// host->plugin without checking it.
class BundleDescription : public ::testing::Test {
protected:
    static void SetUpTestSuite() { host = new HostView(); }
    static void TearDownTestSuite()
    {
        delete host;
        host = nullptr;
    }
    void SetUp() override { ASSERT_NE(host->plugin, nullptr) << "lilv does not find the plug-in"; }

    static HostView* host;
};

HostView* BundleDescription::host = nullptr;

TEST_F(BundleDescription, DescribesTheProjectAndItsChorusClass)
{
    const LilvPlugin* plugin = host->plugin;
    // lilv keeps ownership of the bundle URI's node, so only the text is copied. The search fixes
    // just the tail of the location: a copy found elsewhere, such as in
    // /usr/lib/lv2/tamberly.lv2/, fails.
    const std::string bundle = lilv_node_as_uri(lilv_plugin_get_bundle_uri(plugin));
    EXPECT_NE(bundle.find("/lv2path/tamberly.lv2/"), std::string::npos) << bundle;

    // lilv only knows the class when lv2core's own bundle is on the search path as well.
    EXPECT_EQ(std::string(lilv_node_as_uri(lilv_plugin_class_get_uri(lilv_plugin_get_class(plugin)))),
              kLv2 + "ChorusPlugin");
    // Unlike the bundle and class URIs above, the name comes as a new node that the caller must
    // free, hence the Node around it.
    const Node name(lilv_plugin_get_name(plugin));
    EXPECT_EQ(name.text(), "Tamberly");
    const Node pluginUri = host->uri(TAMBERLY_PLUGIN_URI);
    EXPECT_FALSE(host->get(pluginUri, kRdfs + "comment").text().empty());
    EXPECT_EQ(host->get(pluginUri, kDoap + "license").text(), "https://spdx.org/licenses/MIT");
    EXPECT_EQ(host->get(pluginUri, kLv2 + "minorVersion").text(), std::to_string(TAMBERLY_MINOR_VERSION));
    EXPECT_EQ(host->get(pluginUri, kLv2 + "microVersion").text(), std::to_string(TAMBERLY_MICRO_VERSION));

    const Node author(lilv_plugin_get_author_name(plugin));
    const Node email(lilv_plugin_get_author_email(plugin));
    EXPECT_FALSE(author.text().empty());
    // rfind from position 0 can match only at the very start, so this is a prefix test: the
    // mailbox has to be a mailto URI, not a bare address.
    EXPECT_EQ(email.text().rfind("mailto:", 0), 0u) << email.text();
}

TEST_F(BundleDescription, AudioPortsFormStereoGroupsWithLeftAndRight)
{
    struct Expected {
        std::uint32_t index;
        bool input;
        const char* group;
        const char* channel;
    };
    const Expected audio[] = {
        {PortInLeft, true, "#in", "left"},
        {PortInRight, true, "#in", "right"},
        {PortOutLeft, false, "#out", "left"},
        {PortOutRight, false, "#out", "right"},
    };
    ASSERT_EQ(lilv_plugin_get_num_ports(host->plugin), kPortCount);
    for (const Expected& e : audio) {
        SCOPED_TRACE(e.index);
        const LilvPort* port = lilv_plugin_get_port_by_index(host->plugin, e.index);
        ASSERT_NE(port, nullptr);
        EXPECT_TRUE(lilv_port_is_a(host->plugin, port, host->uri(kLv2 + "AudioPort")));
        EXPECT_TRUE(lilv_port_is_a(host->plugin, port, host->uri(kLv2 + (e.input ? "InputPort" : "OutputPort"))));
        // The node is kept, not just its text, because the type checks below look up what the
        // bundle says about the group itself. A port that names the right URI for a group without
        // a description fails there.
        const Node group = host->portValue(port, kPortGroups + "group");
        EXPECT_EQ(group.text(), std::string(TAMBERLY_PLUGIN_URI) + e.group);
        EXPECT_EQ(host->portValue(port, kLv2 + "designation").text(), kPortGroups + e.channel);
        EXPECT_TRUE(host->hasType(group, kPortGroups + "StereoGroup"));
        EXPECT_TRUE(host->hasType(group, kPortGroups + (e.input ? "InputGroup" : "OutputGroup")));
    }
    const Node pluginUri = host->uri(TAMBERLY_PLUGIN_URI);
    EXPECT_EQ(host->get(pluginUri, kPortGroups + "mainInput").text(), std::string(TAMBERLY_PLUGIN_URI) + "#in");
    EXPECT_EQ(host->get(pluginUri, kPortGroups + "mainOutput").text(), std::string(TAMBERLY_PLUGIN_URI) + "#out");
}

TEST_F(BundleDescription, EveryPortHasANameAndAComment)
{
    for (std::uint32_t index = 0; index < kPortCount; ++index) {
        SCOPED_TRACE(index);
        const LilvPort* port = lilv_plugin_get_port_by_index(host->plugin, index);
        ASSERT_NE(port, nullptr);
        const Node name(lilv_port_get_name(host->plugin, port));
        EXPECT_FALSE(name.text().empty());
        // size counts bytes, so the shortest comment accepted has 21 of them.
        EXPECT_GT(host->portValue(port, kRdfs + "comment").text().size(), 20u);
    }
}

TEST_F(BundleDescription, InputIsAToggleWithLabelledPositions)
{
    const LilvPort* port = lilv_plugin_get_port_by_index(host->plugin, PortInput);
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(lilv_port_has_property(host->plugin, port, host->uri(kLv2 + "toggled")));
    // The collection is the caller's to free, but the points and their nodes belong to it, so the
    // labels are copied into strings before the free below.
    LilvScalePoints* points = lilv_port_get_scale_points(host->plugin, port);
    std::map<float, std::string> labels;
    LILV_FOREACH (scale_points, i, points) {
        const LilvScalePoint* point = lilv_scale_points_get(points, i);
        // Keying by value makes the order of the points irrelevant, while a third value would make
        // the maps unequal.
        labels[lilv_node_as_float(lilv_scale_point_get_value(point))] =
            lilv_node_as_string(lilv_scale_point_get_label(point));
    }
    lilv_scale_points_free(points);
    // The engine's input switch (> 0.5 is mono) puts 0 and 1 on either side of it.
    EXPECT_EQ(labels, (std::map<float, std::string>{{0.0f, "Stereo"}, {1.0f, "Mono (left)"}}));
}

} // namespace
} // namespace tamberly::test
