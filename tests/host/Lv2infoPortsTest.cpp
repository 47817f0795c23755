// lv2info, the command-line view of the metadata: it lists every port with the library's
// indices, classes and symbols.
#include "AudioPorts.h"
#include "Command.h"
#include "ControlPorts.h"
#include "PluginUri.h"
#include "Ports.h"

#include <gtest/gtest.h>
#include <lv2/core/lv2.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

namespace tamberly::test {
namespace {

// lv2info's listing: "Port N:" followed by indented "Type:" lines (one class per line) and a
// "Symbol:" line.
struct ListedPort {
    std::set<std::string> classes;
    std::string symbol;
};

// Reads line by line, judging each by its first word, which drops the indentation. Lines before
// the first "Port" are ignored because current is still null, so a listing without ports gives an
// empty map.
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
            // Extraction stops at the colon, so "Port 3:" yields 3.
            words >> index;
            // A std::map never moves its elements on insertion, so this pointer stays valid as
            // later ports are added.
            current = &ports[index];
            inTypes = false;
        } else if (current != nullptr && first == "Type:") {
            std::string type;
            words >> type;
            current->classes.insert(type);
            inTypes = true;
        } else if (current != nullptr && inTypes && first.rfind("http", 0) == 0) {
            // A further class stands on its own line without a label, so it counts only directly
            // after a "Type:" line or another such URI.
            current->classes.insert(first);
        } else {
            // Other lines, blank ones included, end the class list, so a URI further down the
            // port's block is not taken for a class.
            inTypes = false;
            if (current != nullptr && first == "Symbol:") {
                words >> current->symbol;
            }
        }
    }
    return ports;
}

TEST(Lv2info, ListsEveryPortAsDeclared)
{
    const CommandResult result = runHostTool(std::string(TAMBERLY_LV2INFO) + " " + shellQuoted(kPluginUri));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const std::map<std::uint32_t, ListedPort> ports = parseLv2infoPorts(result.output);
    // The loop below looks up expected ports only, so an extra listed port shows up here.
    ASSERT_EQ(ports.size(), kPortCount) << result.output;

    std::map<std::uint32_t, ListedPort> expected;
    for (const AudioPort& port : kAudioPorts) {
        // Classes compare as sets: their order in the listing is irrelevant, but a missing or
        // additional class fails.
        expected[port.index] = {{LV2_CORE__AudioPort, port.isInput ? LV2_CORE__InputPort : LV2_CORE__OutputPort},
                                port.symbol};
    }
    for (const ControlPortSpec& row : kControlPorts) {
        expected[row.portIndex] = {{LV2_CORE__ControlPort, LV2_CORE__InputPort}, row.symbol};
    }
    for (const auto& [index, port] : expected) {
        SCOPED_TRACE("port " + std::to_string(index));
        // Stops the test before at() would throw for an absent index.
        ASSERT_EQ(ports.count(index), 1u);
        EXPECT_EQ(ports.at(index).symbol, port.symbol);
        EXPECT_EQ(ports.at(index).classes, port.classes);
    }
}

} // namespace
} // namespace tamberly::test
