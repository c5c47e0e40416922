/*
 * Feeds small texts to the parsers that read package facts from Flatpak metadata, AppStream XML
 * and snap.yaml. A fact that is not found comes back as an empty string.
 */
#include "Platform/StoreApps/StoreApps.h"

#include <gtest/gtest.h>

namespace {

using namespace VL::Platform;

TEST(StoreAppsParsers, FlatpakApplicationName)
{
    // Only a name under [Application] counts, even when [Runtime] has one first. Blanks around key
    // and value are dropped: " name = org.c.D " gives "org.c.D".
    const std::pair<const char*, const char*> cases[] = {
        {"[Application]\nname=org.a.B\nruntime=x\n", "org.a.B"},
        {"# comment\n[Runtime]\nname=org.runtime\n[Application]\n name = org.c.D \n", "org.c.D"},
        {"[Runtime]\nname=org.runtime\n", ""},
        {"", ""},
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(name, flatpakApplicationName(text)) << text;
}

TEST(StoreAppsParsers, AppStreamReleaseVersion)
{
    // The first release listed wins, so 1.2 is taken before 1.1. Either kind of quote and any
    // place among the attributes will do.
    const std::pair<const char*, const char*> cases[] = {
        {"<releases>\n  <release version=\"1.2\" date=\"x\"/>\n  <release version=\"1.1\"/></releases>", "1.2"},
        {"<releases><release date='x' version='4.0-beta'/></releases>", "4.0-beta"},
        {"<releases></releases>", ""},
        {"<release\ttimestamp=\"1\"/>", ""},
        {"no xml at all", ""},
    };
    for (const auto& [text, version] : cases) EXPECT_EQ(version, appStreamReleaseVersion(text)) << text;
}

TEST(StoreAppsParsers, SnapFacts)
{
    struct Case {
        const char* yaml;
        SnapFacts facts;
    };
    // Quotes and carriage returns are stripped, and the first architecture is taken from either
    // list form. An indented name belongs to an app, not the snap.
    const Case cases[] = {
        {"name: hello\nversion: '2.10'\narchitectures:\n  - amd64\n  - arm64\n", {"hello", "2.10", "amd64"}},
        {"# a snap\nname: \"core22\"\r\nversion: 20240111\r\narchitectures: [arm64, amd64]\n", {"core22", "20240111", "arm64"}},
        {"summary: none\napps:\n  name: nested\n", {"", "", ""}},
    };
    for (const auto& c : cases) {
        const SnapFacts f = snapFacts(c.yaml);
        EXPECT_EQ(c.facts.name, f.name) << c.yaml;
        EXPECT_EQ(c.facts.version, f.version) << c.yaml;
        EXPECT_EQ(c.facts.architecture, f.architecture) << c.yaml;
    }
}

}  // namespace
