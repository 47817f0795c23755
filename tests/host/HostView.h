#pragma once

// The bundle as an LV2 host sees it: a lilv world over this build's bundle and the LV2
// vocabularies only (TAMBERLY_TEST_LV2_PATH), so no copy installed elsewhere can answer.
#include "PluginUri.h"

#include <gtest/gtest.h>
#include <lilv/lilv.h>

#include <cstdlib>
#include <string>

namespace tamberly::test {

inline const std::string kLv2 = "http://lv2plug.in/ns/lv2core#";
inline const std::string kPortGroups = "http://lv2plug.in/ns/ext/port-groups#";
inline const std::string kPresets = "http://lv2plug.in/ns/ext/presets#";
inline const std::string kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline const std::string kRdfs = "http://www.w3.org/2000/01/rdf-schema#";
inline const std::string kDoap = "http://usefulinc.com/ns/doap#";
inline const std::string kAtom = "http://lv2plug.in/ns/ext/atom#";

// A node that frees itself; lilv hands out many.
class Node {
public:
    explicit Node(LilvNode* node) : node_(node) {}
    ~Node() { lilv_node_free(node_); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    operator const LilvNode*() const { return node_; }
    bool isNull() const { return node_ == nullptr; }
    std::string text() const { return node_ == nullptr ? std::string() : lilv_node_as_string(node_); }

private:
    LilvNode* node_;
};

class HostView {
public:
    HostView()
    {
        setenv("LV2_PATH", TAMBERLY_TEST_LV2_PATH, 1);
        world = lilv_world_new();
        lilv_world_load_all(world);
        const Node pluginUri = uri(kPluginUri);
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), pluginUri);
    }
    ~HostView() { lilv_world_free(world); }
    HostView(const HostView&) = delete;
    HostView& operator=(const HostView&) = delete;

    Node uri(const std::string& text) const { return Node(lilv_new_uri(world, text.c_str())); }

    // The first object of (subject, predicate), or null.
    Node get(const LilvNode* subject, const std::string& predicate) const
    {
        return Node(lilv_world_get(world, subject, uri(predicate), nullptr));
    }
    Node portValue(const LilvPort* port, const std::string& predicate) const
    {
        return Node(lilv_port_get(plugin, port, uri(predicate)));
    }
    bool hasType(const LilvNode* subject, const std::string& type) const
    {
        return lilv_world_ask(world, subject, uri(kRdf + "type"), uri(type));
    }

    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;
};

// The fixture of the metadata tests: one world for the whole suite, read once.
class BundleMetadata : public ::testing::Test {
protected:
    static void SetUpTestSuite() { host = new HostView(); }
    static void TearDownTestSuite()
    {
        delete host;
        host = nullptr;
    }
    void SetUp() override { ASSERT_NE(host->plugin, nullptr) << "lilv does not find the plug-in"; }

    static inline HostView* host = nullptr;
};

} // namespace tamberly::test
