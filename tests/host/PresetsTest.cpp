// The factory presets as a host loads them: through lilv's state API, which is how hosts turn
// a preset into port values. Each must name only control inputs the plug-in has, with values
// the control table accepts, and set every control so that loading one leaves nothing behind.
#include "ControlPorts.h"
#include "HostView.h"

#include <lv2/atom/atom.h>
#include <lv2/urid/urid.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tamberly::test {
namespace {

// The URID map a host hands to lilv_state_new_from_world.
class UridMap {
public:
    // Holds the address of this object, so a copied or moved UridMap would still send lookups to
    // the one it came from.
    LV2_URID_Map feature{this, &UridMap::map};
    std::string unmap(LV2_URID id) const { return id == 0 || id > uris_.size() ? "" : uris_[id - 1]; }

private:
    // Ids are positions in uris_ plus one: the first URI seen gets 1, the second 2, and a repeated
    // URI gets its earlier id back. 0 is never handed out, as LV2 reserves it for a failed
    // mapping. Entries are only appended, so an id stays good for the map's lifetime.
    static LV2_URID map(LV2_URID_Map_Handle handle, const char* uri)
    {
        auto& self = *static_cast<UridMap*>(handle);
        for (std::size_t i = 0; i < self.uris_.size(); ++i) {
            if (self.uris_[i] == uri) {
                return LV2_URID(i + 1);
            }
        }
        self.uris_.emplace_back(uri);
        return LV2_URID(self.uris_.size());
    }
    std::vector<std::string> uris_;
};

struct PortValue {
    std::string symbol;
    std::string type;
    std::uint32_t size;
    float value;
};

struct Preset {
    std::string uri;
    std::string label;
    std::vector<PortValue> values;
};

// Whether `value` is one of the port's labelled values, the only ones a host offers for a choice.
bool isScalePoint(const HostView& host, const LilvPort* port, float value)
{
    LilvScalePoints* points = lilv_port_get_scale_points(host.plugin, port);
    bool found = false;
    LILV_FOREACH (scale_points, i, points) {
        // Exact equality on floats: a preset value merely close to a labelled one does not count.
        found = found || lilv_node_as_float(lilv_scale_point_get_value(lilv_scale_points_get(points, i))) == value;
    }
    lilv_scale_points_free(points);
    return found;
}

class FactoryPresets : public BundleMetadata {
protected:
    static void SetUpTestSuite()
    {
        BundleMetadata::SetUpTestSuite();
        // With no plug-in, presets stays empty and the loops over it in the tests check nothing;
        // only the minimum count of presets notices.
        if (host->plugin == nullptr) {
            return;
        }
        LilvNodes* related = lilv_plugin_get_related(host->plugin, host->uri(kPresets + "Preset"));
        LILV_FOREACH (nodes, i, related) {
            const LilvNode* node = lilv_nodes_get(related, i);
            // The bundle's manifest usually just points to the file that holds a preset's data, so
            // that file is loaded before the label and the state are read.
            lilv_world_load_resource(host->world, node);
            Preset preset;
            preset.uri = lilv_node_as_uri(node);
            preset.label = host->get(node, kRdfs + "label").text();
            LilvState* state = lilv_state_new_from_world(host->world, &map.feature, node);
            if (state != nullptr) {
                EXPECT_STREQ(lilv_node_as_uri(lilv_state_get_plugin_uri(state)), kPluginUri);
                // Calls collect once per port value, with &preset handed back as its data
                // argument.
                lilv_state_emit_port_values(state, &FactoryPresets::collect, &preset);
                lilv_state_free(state);
            }
            // Added even when no state could be made: the preset then has no values and fails the
            // comparison of seen controls instead of vanishing from the tests.
            presets.push_back(preset);
        }
        lilv_nodes_free(related);
    }
    static void TearDownTestSuite()
    {
        presets.clear();
        BundleMetadata::TearDownTestSuite();
    }

    // Static because lilv takes a plain C function pointer; the preset arrives through data, and
    // the ids are turned back by the same map that issued them.
    static void collect(const char* symbol, void* data, const void* value, std::uint32_t size, std::uint32_t type)
    {
        auto& preset = *static_cast<Preset*>(data);
        float number = 0.0f;
        // A value of another size is not read and stays 0; the recorded size lets the test reject
        // it.
        if (size == sizeof(float)) {
            std::memcpy(&number, value, sizeof number);
        }
        preset.values.push_back({symbol, map.unmap(type), size, number});
    }

    static UridMap map;
    static std::vector<Preset> presets;
};

UridMap FactoryPresets::map;
std::vector<Preset> FactoryPresets::presets;

TEST_F(FactoryPresets, AHandfulWithDistinctLabels)
{
    std::set<std::string> labels;
    for (const Preset& preset : presets) {
        EXPECT_FALSE(preset.label.empty()) << preset.uri;
        labels.insert(preset.label);
    }
    EXPECT_GE(presets.size(), 5u);
    EXPECT_EQ(labels.size(), presets.size()) << "two presets share a label";
}

TEST_F(FactoryPresets, SetEveryControlWithinItsRange)
{
    for (const Preset& preset : presets) {
        SCOPED_TRACE(preset.label);
        std::map<std::string, int> seen;
        for (const PortValue& v : preset.values) {
            SCOPED_TRACE(v.symbol);
            // Counts rather than marks, so a control set twice shows up as 2.
            ++seen[v.symbol];
            const Node symbol(lilv_new_string(host->world, v.symbol.c_str()));
            const LilvPort* port = lilv_plugin_get_port_by_symbol(host->plugin, symbol);
            // Fatal, since the port is used right below; it ends the whole test, leaving later
            // presets unchecked.
            ASSERT_NE(port, nullptr) << "no such port";
            EXPECT_TRUE(lilv_port_is_a(host->plugin, port, host->uri(kLv2 + "ControlPort")));
            EXPECT_TRUE(lilv_port_is_a(host->plugin, port, host->uri(kLv2 + "InputPort")));
            EXPECT_EQ(v.type, LV2_ATOM__Float);
            ASSERT_EQ(v.size, sizeof(float));
            const ControlPortSpec* row = nullptr;
            for (const ControlPortSpec& r : kControlPorts) {
                if (v.symbol == r.symbol) {
                    row = &r;
                }
            }
            ASSERT_NE(row, nullptr);
            EXPECT_GE(v.value, row->minimum);
            EXPECT_LE(v.value, row->maximum);
            if (lilv_port_has_property(host->plugin, port, host->uri(kLv2 + "enumeration"))) {
                EXPECT_TRUE(isScalePoint(*host, port, v.value)) << "not one of the choice's labelled values";
            }
        }
        std::map<std::string, int> everyControlOnce;
        for (const ControlPortSpec& row : kControlPorts) {
            everyControlOnce[row.symbol] = 1;
        }
        // Comparing whole maps catches a control left out, a symbol outside the table and a
        // control set more than once.
        EXPECT_EQ(seen, everyControlOnce);
    }
}

TEST_F(FactoryPresets, SoundDifferentFromEachOtherAndFromTheDefaults)
{
    // One value per row of the table, the defaults first.
    std::set<std::vector<float>> settings;
    std::vector<float> defaults;
    for (const ControlPortSpec& row : kControlPorts) {
        defaults.push_back(row.defaultValue);
    }
    // Seeded with the defaults, so a preset that merely repeats them fails like a duplicate of
    // another preset.
    settings.insert(defaults);
    for (const Preset& preset : presets) {
        std::map<std::string, float> value;
        for (const PortValue& v : preset.values) {
            value[v.symbol] = v.value;
        }
        std::vector<float> setting;
        for (const ControlPortSpec& row : kControlPorts) {
            // Table order makes settings comparable whatever order the preset lists its ports in;
            // a control the preset omits reads as 0 here.
            setting.push_back(value[row.symbol]);
        }
        EXPECT_TRUE(settings.insert(setting).second) << preset.label << " repeats another setting";
    }
}

} // namespace
} // namespace tamberly::test
