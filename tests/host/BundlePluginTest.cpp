// The plug-in as a whole, as a host reads it before it loads the library: the library's URI and
// module, nothing required of the host, the real-time promise, the chorus class (which lilv
// resolves only with lv2core's bundle on the search path), and the project's name, licence,
// version and maintainer.
#include "HostView.h"
#include "PluginUri.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tamberly::test {
namespace {

TEST_F(BundleMetadata, DescribesTheLibrarysPluginAndAsksForNoFeature)
{
    const LilvPlugin* plugin = host->plugin;
    EXPECT_EQ(lilv_plugins_size(lilv_world_get_all_plugins(host->world)), 1u);
    EXPECT_TRUE(lilv_plugin_verify(plugin));
    EXPECT_STREQ(lilv_node_as_uri(lilv_plugin_get_uri(plugin)), kPluginUri);
    const std::string bundle = lilv_node_as_uri(lilv_plugin_get_bundle_uri(plugin));
    EXPECT_NE(bundle.find("/lv2path/tamberly.lv2/"), std::string::npos) << bundle;

    char* library = lilv_file_uri_parse(lilv_node_as_uri(lilv_plugin_get_library_uri(plugin)), nullptr);
    ASSERT_NE(library, nullptr);
    EXPECT_TRUE(std::filesystem::equivalent(library, TAMBERLY_MODULE_FILE)) << library;
    lilv_free(library);

    LilvNodes* required = lilv_plugin_get_required_features(plugin);
    EXPECT_EQ(lilv_nodes_size(required), 0u);
    lilv_nodes_free(required);
    LilvNodes* extensions = lilv_plugin_get_extension_data(plugin);
    EXPECT_EQ(lilv_nodes_size(extensions), 0u);
    lilv_nodes_free(extensions);
    EXPECT_TRUE(lilv_plugin_has_feature(plugin, host->uri(kLv2 + "hardRTCapable")));
}

TEST_F(BundleMetadata, DescribesTheProjectAndItsChorusClass)
{
    const LilvPlugin* plugin = host->plugin;
    // lilv only knows the class when lv2core's own bundle is on the search path as well.
    EXPECT_EQ(std::string(lilv_node_as_uri(lilv_plugin_class_get_uri(lilv_plugin_get_class(plugin)))),
              kLv2 + "ChorusPlugin");
    const Node name(lilv_plugin_get_name(plugin));
    EXPECT_EQ(name.text(), "Tamberly");
    const Node pluginUri = host->uri(kPluginUri);
    EXPECT_FALSE(host->get(pluginUri, kRdfs + "comment").text().empty());
    EXPECT_EQ(host->get(pluginUri, kDoap + "license").text(), "https://spdx.org/licenses/MIT");
    EXPECT_EQ(host->get(pluginUri, kLv2 + "minorVersion").text(), std::to_string(TAMBERLY_MINOR_VERSION));
    EXPECT_EQ(host->get(pluginUri, kLv2 + "microVersion").text(), std::to_string(TAMBERLY_MICRO_VERSION));

    const Node author(lilv_plugin_get_author_name(plugin));
    const Node email(lilv_plugin_get_author_email(plugin));
    EXPECT_FALSE(author.text().empty());
    EXPECT_EQ(email.text().rfind("mailto:", 0), 0u) << email.text();
}

} // namespace
} // namespace tamberly::test
