// The installed web folder as the UI programs meet it: every text they read exists in every
// language, the data files load with the roots the programs expect, and the files a user's copy
// needs are there.
#include "Trayden/UiData/Event.h"
#include "Trayden/UiData/XMLParser.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>

namespace VL::UiData {
namespace {

namespace fs = std::filesystem;

// VL_SOURCE_DIR comes from the build, so these tests read the web folder of the source tree
// itself. They must not write below it: a test that changes a file works on a copy in a TempDir.
const fs::path kWeb = fs::path(VL_SOURCE_DIR) / "src/Trayden/web";

// What the tray program and the window program read from the l10n file.
const char* const kProgramKeys[] = {
    "log-systray", "update-systray", "about-systray", "ui-systray-title", "ui-systray-title-scan",
    "ui-systray-title-scan-balloon-msg", "update-title", "update-confirm-ok", "update-confirm-false",
    "log-html-page", "log-html-page-x", "log-html-page-y", "about-html-page", "about-html-page-x",
    "about-html-page-y", "notification-html-page", "notification-html-page-x", "notification-html-page-y"};

std::vector<fs::path> l10nFiles()
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(kWeb / "l10n"))
        if (entry.path().extension() == ".xml") files.push_back(entry.path());
    return files;
}

// The set drops repeated ids and the loop skips strings without one, so neither shows up here. A
// file that cannot be loaded is recorded as a failure with EXPECT, since ASSERT cannot be used in
// a function that returns a value.
std::set<std::string> idsOf(const fs::path& file)
{
    TiXmlDocument doc;
    EXPECT_TRUE(doc.LoadFile(file.string().c_str(), TIXML_ENCODING_UTF8)) << file;
    std::set<std::string> ids;
    // After a failed load there may be no root to walk, and the empty set then fails the
    // comparison with the English keys too.
    if (doc.RootElement() == nullptr) return ids;
    for (const TiXmlElement* e = doc.RootElement()->FirstChildElement("string"); e != nullptr;
         e = e->NextSiblingElement("string"))
        if (e->Attribute("id") != nullptr) ids.insert(e->Attribute("id"));
    return ids;
}

TEST(WebFolder, EveryLanguageHasEveryTextAndThePagesAndSizesItNames)
{
    const auto files = l10nFiles();
    ASSERT_GE(files.size(), 2u) << "English and at least one more language";
    ASSERT_TRUE(fs::exists(kWeb / "l10n/en.xml"));
    const std::set<std::string> english = idsOf(kWeb / "l10n/en.xml");
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        // Each language gets its own parser. The map keeps the first value of a key, so a shared
        // parser would go on answering with the texts of the first file.
        XMLParser parser;
        ASSERT_TRUE(parser.load(file.wstring(), "translations"));
        // Comparing whole sets catches a key that is missing in the translation as well as one
        // that en.xml does not have.
        EXPECT_EQ(idsOf(file), english) << "the same keys as en.xml";
        for (const char* key : kProgramKeys) EXPECT_NE(parser.getValue(key), "") << key;
        for (const char* page : {"log", "about", "notification"}) {
            const std::string name = parser.getValue(std::string(page) + "-html-page");
            // An empty name would pass here, because the path would be the web folder itself; the
            // loop over kProgramKeys has already reported that case.
            EXPECT_TRUE(fs::exists(kWeb / name)) << name;
            for (const char* axis : {"-x", "-y"}) {
                const std::string size = parser.getValue(std::string(page) + "-html-page" + axis);
                // atoi gives 0 for an empty or non-numeric text, so those fail like a size that is
                // too small; 101 is the smallest size that passes.
                EXPECT_GT(std::atoi(size.c_str()), 100) << page << axis << " = " << size;
            }
        }
    }
    EXPECT_TRUE(fs::exists(kWeb / "license.html"));
}

TEST(WebFolder, TheDateFormatsCoverEveryLanguage)
{
    std::ifstream in(kWeb / "l10n/date-formats.json");
    ASSERT_TRUE(in) << "the l10n copy needs date-formats.json";
    const auto formats = nlohmann::json::parse(in);
    ASSERT_TRUE(formats.at("formats").contains(formats.at("default").get<std::string>()));
    for (const auto& file : l10nFiles()) {
        const std::string language = file.stem().string();
        // The check has to stop the test: operator[] on a const json object requires that the key
        // exists.
        ASSERT_TRUE(formats["formats"].contains(language)) << language;
        EXPECT_EQ(formats["formats"][language].at("months").size(), 12u) << language;
        EXPECT_NE(formats["formats"][language].at("pattern").get<std::string>().find("{day}"), std::string::npos);
    }
}

TEST(WebFolder, TheInstalledDataFilesLoadAndTakeAnEvent)
{
    XMLParser parser;
    ASSERT_TRUE(parser.load((kWeb / "data/configuration.xml").wstring(), "configuration"));
    for (const char* key : {"locale", "user", "userId", "machine", "machineId", "serverEndpoint", "clientState",
                            "programVersion"}) {
        // getValue returns an empty text for a missing key and for an empty element alike, so the
        // element is looked up in the document.
        TiXmlDocument doc;
        ASSERT_TRUE(doc.LoadFile((kWeb / "data/configuration.xml").string().c_str()));
        EXPECT_NE(doc.RootElement()->FirstChildElement(key), nullptr) << key;
    }
    EXPECT_EQ(parser.getValue("locale"), "en");

    VL::Test::TempDir dir;
    fs::copy_file(kWeb / "data/event-log.xml", dir / "event-log.xml");
    // The event text holds action, timestamp and application name, separated by vertical tabs; the
    // later fields are left out.
    ASSERT_TRUE(parser.update((dir / "event-log.xml").wstring(), Event(L"blocked\vt1\va.exe")));
    TiXmlDocument doc;
    ASSERT_TRUE(doc.LoadFile((dir / "event-log.xml").string().c_str()));
    // Both ends of the range are t1 only when the installed log comes without events of its own.
    EXPECT_STREQ(doc.RootElement()->Attribute("to"), "t1");
    EXPECT_STREQ(doc.RootElement()->Attribute("from"), "t1");
}

}  // namespace
}  // namespace VL::UiData
