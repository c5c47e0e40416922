// The tray program's path record: which file paths follow from the command line's values.
#include "Trayden/UiData/UiSettings.h"

#include <gtest/gtest.h>

namespace VL::UiData {
namespace {

// Checks how UiSettings derives the language, configuration and event file paths from the folders
// and locale it is given. Each case calls set on a fresh object and reads the results back by key;
// result is what set must return. When either folder is empty, set fails and the derived paths
// stay empty, though the given values can still be read.
struct SetCase {
    const char* name;
    std::wstring uipath;
    std::wstring userpath;
    std::wstring locale;
    bool result;
    std::wstring l10n, config, event;

    friend void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }
};

const std::wstring kUi = L"/opt/vl/vl_ui/web/";
const std::wstring kUser = L"/home/u/.config/Corvane/VlAgent/web/";

class UiSettingsSet : public testing::TestWithParam<SetCase> {};

TEST_P(UiSettingsSet, DerivesThePathsOnlyFromBothFolders)
{
    const SetCase& c = GetParam();
    UiSettings settings;
    EXPECT_EQ(settings.set(L"/run/vl/msg", c.uipath, c.userpath, c.locale), c.result);
    EXPECT_EQ(settings.get(L"l10n"), c.l10n);
    EXPECT_EQ(settings.get(L"config"), c.config);
    EXPECT_EQ(settings.get(L"event"), c.event);
    // The given values are kept as they came, the locale even when empty.
    EXPECT_EQ(settings.get(L"locale"), c.locale);
    EXPECT_EQ(settings.get(L"uipath"), c.uipath);
    EXPECT_EQ(settings.get(L"userpath"), c.userpath);
    EXPECT_EQ(settings.get(L"messagepath"), L"/run/vl/msg");
}

// NoLocale falls back to l10n/en.xml while the stored locale stays empty. FolderWithoutSlash shows
// the separator being added: "/home/u/web" gives "/home/u/web/l10n/fr.xml", not
// "/home/u/webl10n/fr.xml".
INSTANTIATE_TEST_SUITE_P(
    Cases, UiSettingsSet,
    testing::Values(
        SetCase{"Locale", kUi, kUser, L"de", true, kUser + L"l10n/de.xml", kUser + L"data/configuration.xml",
                kUser + L"data/event-log.xml"},
        SetCase{"NoLocale", kUi, kUser, L"", true, kUser + L"l10n/en.xml", kUser + L"data/configuration.xml",
                kUser + L"data/event-log.xml"},
        SetCase{"FolderWithoutSlash", kUi, L"/home/u/web", L"fr", true, L"/home/u/web/l10n/fr.xml",
                L"/home/u/web/data/configuration.xml", L"/home/u/web/data/event-log.xml"},
        SetCase{"NoUiPath", L"", kUser, L"de", false, L"", L"", L""},
        SetCase{"NoUserPath", kUi, L"", L"de", false, L"", L"", L""}),
    [](const auto& info) { return std::string(info.param.name); });

// The second set fails for lack of a UI folder, so l10n remains on xx.xml and does not move to
// de.xml. useDefaultL10n then both returns the English path and stores it, as the following get
// shows. Before the first set, the locale already reads "en".
TEST(UiSettings, AFailedSetKeepsTheEarlierPathsAndTheDefaultL10nIsEnglish)
{
    UiSettings settings;
    EXPECT_EQ(settings.get(L"locale"), L"en");
    EXPECT_EQ(settings.get(L"page"), L"");
    ASSERT_TRUE(settings.set(L"", kUi, kUser, L"xx"));
    EXPECT_FALSE(settings.set(L"", L"", kUser, L"de"));
    EXPECT_EQ(settings.get(L"l10n"), kUser + L"l10n/xx.xml");
    EXPECT_EQ(settings.useDefaultL10n(), kUser + L"l10n/en.xml");
    EXPECT_EQ(settings.get(L"l10n"), kUser + L"l10n/en.xml");
    // Compares addresses: repeated calls must return the same object, not equal copies.
    EXPECT_EQ(&UiSettings::instance(), &UiSettings::instance());
}

}  // namespace
}  // namespace VL::UiData
