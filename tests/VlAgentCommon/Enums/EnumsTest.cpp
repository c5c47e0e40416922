/*
 * Checks the conversions between enumerators and their texts, in narrow and wide form. Each
 * enumeration's converters are wrapped in a Converters object that works on plain 32-bit numbers,
 * and two tables point at these objects: textRows drives the tests of defined values and their
 * texts, rulesRows those of missing, empty and undefined input. The parameterized tests run once
 * per table row. The tests at the end call the typed functions directly, spell out full messages
 * and check the type name macro.
 */
#include "VlAgentCommon/Enums/Enums.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace VL::Enums;

// The converters of one enumeration, seen through its 32-bit values, so that a
// single table can drive all seventeen.
struct Converters {
    // The type name as it is expected inside exception messages. It is written by hand in each
    // convertersOf call, so a changed name in the tested code shows up as a failure.
    const char* typeText;
    std::function<const char*(std::int32_t)> toNarrow;
    std::function<const wchar_t*(std::int32_t)> toWide;
    // Pointer and string forms are held apart because they accept different input: a pointer can
    // be null, and a string can carry characters after a NUL.
    std::function<std::int32_t(const char*)> fromNarrow;
    std::function<std::int32_t(const wchar_t*)> fromWide;
    std::function<std::int32_t(const std::string&)> fromNarrowString;
    std::function<std::int32_t(const std::wstring&)> fromWideString;
};

// Builds the wrappers for one enumeration. The casts pass numbers through unchecked, so a table
// can hand over a value without an enumerator, such as 2 for Bool3, and the converter itself has
// to reject it. Undefined comes back as -1.
template <class E>
Converters convertersOf(const char* typeText)
{
    return Converters{
        typeText,
        [](std::int32_t v) { return toString(static_cast<E>(v)); },
        [](std::int32_t v) { return toWString(static_cast<E>(v)); },
        [](const char* t) { return static_cast<std::int32_t>(fromString<E>(t)); },
        [](const wchar_t* t) { return static_cast<std::int32_t>(fromWString<E>(t)); },
        [](const std::string& t) { return static_cast<std::int32_t>(fromString<E>(t)); },
        [](const std::wstring& t) { return static_cast<std::int32_t>(fromWString<E>(t)); },
    };
}

// The table rows store the addresses of these objects and the tests follow them at run time, so
// the objects have to live for the whole run, as namespace scope guarantees.
const Converters bool3 = convertersOf<Bool3>("enum VL::Enums::Bool3");
const Converters policyRuleType = convertersOf<PolicyRuleType>("enum VL::Enums::PolicyRuleType");
const Converters requiredFileSignatureValidity =
    convertersOf<RequiredFileSignatureValidity>("enum VL::Enums::RequiredFileSignatureValidity");
const Converters policyRuleListType = convertersOf<PolicyRuleListType>("enum VL::Enums::PolicyRuleListType");
const Converters clientState = convertersOf<ClientState>("enum VL::Enums::ClientState");
const Converters sendReportsFor = convertersOf<SendReportsFor>("enum VL::Enums::SendReportsFor");
const Converters logLevel = convertersOf<LogLevel>("enum VL::Enums::LogLevel");
const Converters clientEventAction = convertersOf<ClientEventAction>("enum VL::Enums::ClientEventAction");
const Converters signatureStatus = convertersOf<SignatureStatus>("enum VL::Enums::SignatureStatus");
const Converters fileType = convertersOf<FileType>("enum VL::Enums::FileType");
const Converters dbCode = convertersOf<DBCode>("enum VL::Enums::DBCode");
const Converters mimeListAction = convertersOf<MimeListAction>("enum VL::Enums::MimeListAction");
const Converters mimeContentType = convertersOf<MimeContentType>("enum VL::Enums::MimeContentType");
const Converters clientLockdownMode = convertersOf<ClientLockdownMode>("enum VL::Enums::ClientLockdownMode");
const Converters extendedTrustForParsing =
    convertersOf<ExtendedTrustForParsing>("enum VL::Enums::ExtendedTrustForParsing");
const Converters extendedTrust = convertersOf<ExtendedTrust>("enum VL::Enums::ExtendedTrust");
const Converters actionDecisionType = convertersOf<ActionDecisionType>("enum VL::Enums::ActionDecisionType");

// Widens character by character, which is right only for ASCII, and the texts in the tables are
// ASCII. Going through iterators rather than c_str() keeps an embedded NUL and what follows it.
std::wstring widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

std::string undefinedValueMessage(std::int32_t value, const char* typeText)
{
    return "The enum value '" + std::to_string(value) + "' is not defined in the type '" + typeText + "'.";
}

// The message names the type but not the offending text, so one expected string serves for all bad
// texts of an enumeration.
std::string unconvertibleTextMessage(const char* typeText)
{
    return std::string("The string couldn't be converted to the desired enum type '") + typeText + "'.";
}

// Fails if the call returns normally or if the message differs in any character. An exception of
// another type is not caught here and reaches GoogleTest, which reports the test as failed. The
// checks do not abort, so a loop over several inputs goes on after a mismatch.
template <class F>
void expectOutOfRange(F&& call, const std::string& message)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(message, e.what());
    }
}

// ---------------------------------------------------------------------------
// Every defined value and its text, both ways, narrow and wide.

struct TextRow {
    // A pointer keeps the rows cheap to copy, which matters as ValuesIn copies them; the
    // Converters object itself holds six std::function members.
    const Converters* enumeration;
    std::int32_t value;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the failing parameter;
// without it the row would be printed as raw bytes.
void PrintTo(const TextRow& row, std::ostream* os)
{
    *os << row.enumeration->typeText << " " << row.value << " \"" << row.text << "\"";
}

// Holds the expected number and text of each enumerator, without the -1 of Undefined. The same
// text may stand for different numbers in different enumerations: "Valid" is 0 for
// RequiredFileSignatureValidity and 3 for SignatureStatus. Both trust enumerations skip 1, which
// rulesRows lists as undefined. A new enumerator needs a row here, and if it takes a number listed
// in rulesRows, that entry must change too: DBCode ends at 5, so a new 6 would clash with the 6
// there.
const TextRow textRows[] = {
    {&bool3, 0, "False"},
    {&bool3, 1, "True"},
    {&policyRuleType, 0, "Deny-Execution"},
    {&policyRuleType, 1, "Allow-Execution"},
    {&policyRuleType, 2, "Report-Execution-As-Deny"},
    {&policyRuleType, 3, "Report-Execution-As-Allow"},
    {&requiredFileSignatureValidity, 0, "Valid"},
    {&requiredFileSignatureValidity, 1, "Invalid"},
    {&requiredFileSignatureValidity, 2, "Irrelevant"},
    {&policyRuleListType, 0, "application/x-vlmx-sha1-list"},
    {&policyRuleListType, 1, "application/x-vlmx-path-list"},
    {&policyRuleListType, 2, "application/x-vlmx-certificate-path-list"},
    {&clientState, 0, "Never-Connected"},
    {&clientState, 1, "Rebuilding-Database"},
    {&clientState, 2, "Connected"},
    {&clientState, 3, "Not-Connected"},
    {&sendReportsFor, 0, "No-Events"},
    {&sendReportsFor, 1, "All-Events"},
    {&sendReportsFor, 2, "Denied-Events"},
    {&sendReportsFor, 3, "Events-Of-Selected-Rules"},
    {&logLevel, 0, "DEBUG"},
    {&logLevel, 1, "INFO"},
    {&logLevel, 2, "WARN"},
    {&logLevel, 3, "ERROR"},
    {&clientEventAction, 0, "Allowed-Execution"},
    {&clientEventAction, 1, "Allowed-Access"},
    {&clientEventAction, 2, "Denied-Execution"},
    {&clientEventAction, 3, "Denied-Access"},
    {&clientEventAction, 4, "Reported-As-Allowed-Execution"},
    {&clientEventAction, 5, "Reported-As-Allowed-Access"},
    {&clientEventAction, 6, "Reported-As-Denied-Execution"},
    {&clientEventAction, 7, "Reported-As-Denied-Access"},
    {&signatureStatus, 0, "None"},
    {&signatureStatus, 1, "Processing-Error"},
    {&signatureStatus, 2, "Invalid"},
    {&signatureStatus, 3, "Valid"},
    {&fileType, 0, "Executable"},
    {&fileType, 1, "Dynamic-Link-Library"},
    {&fileType, 2, "Windows-App-Exe"},
    {&fileType, 3, "Windows-App-HTML"},
    {&fileType, 4, "Windows-App-Package"},
    {&dbCode, 0, "OK"},
    {&dbCode, 1, "TryAgain"},
    {&dbCode, 2, "SQLiteError"},
    {&dbCode, 3, "DBAdapterError"},
    {&dbCode, 4, "WrongState"},
    {&dbCode, 5, "BadInput"},
    {&mimeListAction, 0, "Add-Or-Replace-List"},
    {&mimeListAction, 1, "Add-To-List"},
    {&mimeListAction, 2, "Remove-From-List"},
    {&mimeListAction, 3, "Do-Not-Change"},
    {&mimeContentType, 0, "application/x-vlmx-sha1-list"},
    {&mimeContentType, 1, "application/x-vlmx-path-list"},
    {&mimeContentType, 2, "application/x-vlmx-certificate-path-list"},
    {&mimeContentType, 3, "multipart/mixed"},
    {&mimeContentType, 4, "text/plain"},
    {&mimeContentType, 5, "application/x-vlmx-client-info"},
    {&mimeContentType, 6, "multipart/x-vlmx-client-inventory"},
    {&mimeContentType, 7, "multipart/x-vlmx-client-inventory-entry"},
    {&mimeContentType, 8, "application/x-vlmx-client-file-location"},
    {&mimeContentType, 9, "multipart/x-vlmx-report"},
    {&mimeContentType, 10, "application/x-vlmx-report-entry"},
    {&mimeContentType, 11, "multipart/x-vlmx-policy-rules"},
    {&mimeContentType, 12, "application/x-vlmx-policy-rule"},
    {&mimeContentType, 13, "application/x-vlmx-default-behaviour-policy"},
    {&mimeContentType, 14, "multipart/x-vlmx-lists"},
    {&mimeContentType, 15, "application/x-vlmx-properties"},
    {&clientLockdownMode, 0, "Disabled"},
    {&clientLockdownMode, 1, "Enabled"},
    {&clientLockdownMode, 2, "Reported-As-Enabled"},
    {&extendedTrustForParsing, 0, "Temporary-Inheritable-All-Access"},
    {&extendedTrustForParsing, 2, "Permanent-Inheritable-System-Modification"},
    {&extendedTrustForParsing, 3, "Permanent-System-Modification"},
    {&extendedTrust, 0, "trust-level-medium"},
    {&extendedTrust, 2, "trust-level-high"},
    {&extendedTrust, 3, "trust-level-very-high"},
    {&actionDecisionType, 0, "rule-action"},
    {&actionDecisionType, 1, "lockdown-action"},
    {&actionDecisionType, 2, "no-connection-to-server-action"},
    {&actionDecisionType, 3, "default-action"},
    {&actionDecisionType, 4, "trusted-source-temporary-action"},
    {&actionDecisionType, 5, "trusted-source-permanent-action"},
    {&actionDecisionType, 6, "fallback-action"},
    {&actionDecisionType, 7, "multiuser-rule-conflict-action"},
};

class EnumTextTest : public ::testing::TestWithParam<TextRow> {};

TEST_P(EnumTextTest, ValueAndTextConvertBothWaysInBothForms)
{
    const TextRow& row = GetParam();
    const Converters& c = *row.enumeration;
    const std::wstring wide = widen(row.text);

    const char* narrowText = c.toNarrow(row.value);
    ASSERT_NE(nullptr, narrowText);
    EXPECT_STREQ(row.text, narrowText);
    // Comparing two const char* with EXPECT_EQ compares addresses, not characters, so this holds
    // only if both calls return the same storage. The content was checked by EXPECT_STREQ just
    // before.
    EXPECT_EQ(narrowText, c.toNarrow(row.value)) << "texts are static, not rebuilt per call";

    const wchar_t* wideText = c.toWide(row.value);
    // Has to abort, since the next check compares a std::wstring with this pointer and would read
    // through null.
    ASSERT_NE(nullptr, wideText);
    EXPECT_EQ(wide, wideText);
    EXPECT_EQ(wideText, c.toWide(row.value));

    EXPECT_EQ(row.value, c.fromNarrow(row.text));
    EXPECT_EQ(row.value, c.fromWide(wide.c_str()));
    // The literal pointer converts to a temporary std::string here, so this goes through the
    // string overload and not the pointer one.
    EXPECT_EQ(row.value, c.fromNarrowString(row.text));
    EXPECT_EQ(row.value, c.fromWideString(wide));
}

// Matching is exact and over the whole text: a changed case, a blank, a
// missing or an extra character or a text cut by a NUL never match.
TEST_P(EnumTextTest, NearMissesOfTheTextThrow)
{
    const TextRow& row = GetParam();
    const Converters& c = *row.enumeration;
    const std::string text = row.text;
    const std::string message = unconvertibleTextMessage(c.typeText);

    // Flips the case of the first character only: "OK" becomes "oK" and "rule-action" becomes
    // "Rule-action". This needs a text that starts with a letter, as the rows do; a digit would
    // come back unchanged and the text would then match.
    std::string otherCase = text;
    otherCase[0] = static_cast<char>(std::islower(static_cast<unsigned char>(text[0])) ? std::toupper(text[0])
                                                                                        : std::tolower(text[0]));
    // For "OK" the list is "oK", " OK", "OK ", "O", "OKK" and "OK" followed by NUL and x. The NUL
    // is built as a string of its own because a literal passed as const char* would end at it. A
    // near miss must not happen to be another valid text of the same enumeration, or the test
    // would fail for a correct converter.
    const std::vector<std::string> nearMisses = {
        otherCase, " " + text, text + " ", text.substr(0, text.size() - 1), text + text.back(),
        text + std::string(1, '\0') + "x",
    };
    for (const std::string& miss : nearMisses) {
        SCOPED_TRACE("\"" + miss + "\"");
        // Only the string overloads are tried: through a pointer, the text with the embedded NUL
        // would end early and look like the valid one.
        expectOutOfRange([&] { c.fromNarrowString(miss); }, message);
        expectOutOfRange([&] { c.fromWideString(widen(miss)); }, message);
    }
}

INSTANTIATE_TEST_SUITE_P(AllEnumerations, EnumTextTest, ::testing::ValuesIn(textRows));

// ---------------------------------------------------------------------------
// No value (-1), null pointers, "<<NULL>>", empty texts and undefined values.

struct RulesRow {
    const Converters* enumeration;
    // Numbers for which both toString and toWString must throw. The value -1 does not belong here,
    // because its result depends on the enumeration and is set by the flags below.
    std::vector<std::int32_t> undefinedValues;
    // Whether toString throws for -1 instead of returning a null pointer; the next flag says the
    // same for toWString. They are separate because no enumeration in the table refuses -1 in both
    // forms.
    bool narrowNoneThrows;
    bool wideNoneThrows;
    // Whether fromString throws for an empty text instead of giving -1. There is no wide
    // counterpart, since fromWString is expected to give -1 for empty text throughout.
    bool narrowEmptyThrows;
};

void PrintTo(const RulesRow& row, std::ostream* os)
{
    *os << row.enumeration->typeText;
}

// The undefined values sit just outside the defined range, usually one past the last enumerator
// and -2, so an off-by-one in a range check shows up. The gap at 1 in the two trust enumerations
// catches a check that only compares with the first and last value, and the 32-bit extremes catch
// a check that overflows. The flags mark the exceptions: LogLevel refuses -1 in wide form, three
// enumerations refuse it in narrow form, and two of those three also refuse empty narrow text.
const RulesRow rulesRows[] = {
    {&bool3, {2, -2, INT32_MIN, INT32_MAX}, false, false, false},
    {&policyRuleType, {4, -2}, false, false, false},
    {&requiredFileSignatureValidity, {3, -2}, false, false, false},
    {&policyRuleListType, {3, -2}, false, false, false},
    {&clientState, {4, -2}, false, false, false},
    {&sendReportsFor, {4, -2}, false, false, false},
    {&logLevel, {4, -2, 100}, false, true, false},
    {&clientEventAction, {8, -2}, false, false, false},
    {&signatureStatus, {4, -2}, false, false, false},
    {&fileType, {5, -2}, false, false, false},
    {&dbCode, {6, -2}, false, false, false},
    {&mimeListAction, {4, -2}, true, false, true},
    {&mimeContentType, {16, -2}, true, false, true},
    {&clientLockdownMode, {3, -2}, true, false, false},
    {&extendedTrustForParsing, {1, 4, -2}, false, false, false},
    {&extendedTrust, {1, 4, -2}, false, false, false},
    {&actionDecisionType, {8, -2, INT32_MIN}, false, false, false},
};

class EnumRulesTest : public ::testing::TestWithParam<RulesRow> {};

// Here -1 stands for Undefined. Callers of the forms that accept it have to be ready for a null
// pointer; the other forms throw the same message as for a number without an enumerator.
TEST_P(EnumRulesTest, NoValueHasNoTextUnlessTheConverterRefusesIt)
{
    const RulesRow& row = GetParam();
    const Converters& c = *row.enumeration;
    const std::string message = undefinedValueMessage(-1, c.typeText);

    if (row.narrowNoneThrows) {
        expectOutOfRange([&] { c.toNarrow(-1); }, message);
    } else {
        EXPECT_EQ(nullptr, c.toNarrow(-1));
    }
    if (row.wideNoneThrows) {
        expectOutOfRange([&] { c.toWide(-1); }, message);
    } else {
        EXPECT_EQ(nullptr, c.toWide(-1));
    }
}

TEST_P(EnumRulesTest, UndefinedValuesThrowNamingValueAndType)
{
    const RulesRow& row = GetParam();
    const Converters& c = *row.enumeration;
    for (std::int32_t value : row.undefinedValues) {
        SCOPED_TRACE(value);
        const std::string message = undefinedValueMessage(value, c.typeText);
        expectOutOfRange([&] { c.toNarrow(value); }, message);
        expectOutOfRange([&] { c.toWide(value); }, message);
    }
}

// Parsing accepts these inputs for all rows, with no flag involved, so the two directions are not
// symmetric: MimeContentType reads "<<NULL>>" as -1, yet its toString throws for that same -1.
TEST_P(EnumRulesTest, NullPointerAndNullMarkerGiveNoValue)
{
    const Converters& c = *GetParam().enumeration;
    EXPECT_EQ(-1, c.fromNarrow(nullptr));
    EXPECT_EQ(-1, c.fromWide(nullptr));
    EXPECT_EQ(-1, c.fromNarrow("<<NULL>>"));
    EXPECT_EQ(-1, c.fromWide(L"<<NULL>>"));
    EXPECT_EQ(-1, c.fromNarrowString("<<NULL>>"));
    EXPECT_EQ(-1, c.fromWideString(L"<<NULL>>"));
}

// Pointer and string overloads must agree on empty text. Only the narrow form has a flag to
// follow; the wide checks after the branch apply to each row, including MimeListAction and
// MimeContentType, whose narrow form throws.
TEST_P(EnumRulesTest, EmptyTextGivesNoValueExceptWhereTheServerParserRefusesIt)
{
    const RulesRow& row = GetParam();
    const Converters& c = *row.enumeration;
    if (row.narrowEmptyThrows) {
        const std::string message = unconvertibleTextMessage(c.typeText);
        expectOutOfRange([&] { c.fromNarrow(""); }, message);
        expectOutOfRange([&] { c.fromNarrowString(std::string()); }, message);
    } else {
        EXPECT_EQ(-1, c.fromNarrow(""));
        EXPECT_EQ(-1, c.fromNarrowString(std::string()));
    }
    EXPECT_EQ(-1, c.fromWide(L""));
    EXPECT_EQ(-1, c.fromWideString(std::wstring()));
}

TEST_P(EnumRulesTest, UnknownTextsThrowNamingTheType)
{
    const Converters& c = *GetParam().enumeration;
    const std::string message = unconvertibleTextMessage(c.typeText);
    // Near-misses of the null marker and texts of other enumerations.
    for (const char* text : {"<<null>>", "<<NULL>> ", "NULL", "-1", "0", "Unknown"}) {
        SCOPED_TRACE(text);
        expectOutOfRange([&] { c.fromNarrow(text); }, message);
        // The temporary made by widen() lives until the end of the full expression, so the pointer
        // stays valid during the call.
        expectOutOfRange([&] { c.fromWide(widen(text).c_str()); }, message);
    }
}

INSTANTIATE_TEST_SUITE_P(AllEnumerations, EnumRulesTest, ::testing::ValuesIn(rulesRows));

// ---------------------------------------------------------------------------
// The typed interface as callers use it.

TEST(EnumsTest, TypedCallsGiveEnumerators)
{
    EXPECT_EQ(LogLevel::INFO, fromString<LogLevel>("INFO"));
    EXPECT_EQ(LogLevel::ERROR, fromWString<LogLevel>(std::wstring(L"ERROR")));
    // The cast makes the argument a const char*, so the overload that accepts null is called and
    // no std::string is built from a null pointer.
    EXPECT_EQ(LogLevel::Undefined, fromString<LogLevel>(static_cast<const char*>(nullptr)));
    EXPECT_EQ(MimeContentType::Lists, fromString<MimeContentType>("multipart/x-vlmx-lists"));
    EXPECT_EQ(MimeContentType::Undefined, fromString<MimeContentType>("<<NULL>>"));
    EXPECT_EQ(ExtendedTrustForParsing::PermanentSystemModification,
              fromString<ExtendedTrustForParsing>("Permanent-System-Modification"));
    EXPECT_STREQ(L"BadInput", toWString(DBCode::BadInput));
    EXPECT_STREQ("trust-level-very-high", toString(ExtendedTrust::TrustLevelVeryHigh));
    // The same value gives two outcomes: the wide form returns null, while the narrow form on the
    // next line throws. Switching a caller from one form to the other therefore changes its error
    // handling.
    EXPECT_EQ(nullptr, toWString(ClientLockdownMode::Undefined));
    EXPECT_THROW(toString(ClientLockdownMode::Undefined), std::out_of_range);
}

// The messages are written out in full rather than built by the helpers above, so a mistake shared
// by a helper and the converters would still be noticed. The cases cover a number past the end,
// Undefined, a refused empty text and a text in the wrong case.
TEST(EnumsTest, MessagesReadExactly)
{
    expectOutOfRange([] { toWString(static_cast<DBCode>(6)); },
                     "The enum value '6' is not defined in the type 'enum VL::Enums::DBCode'.");
    expectOutOfRange([] { toWString(LogLevel::Undefined); },
                     "The enum value '-1' is not defined in the type 'enum VL::Enums::LogLevel'.");
    expectOutOfRange([] { fromString<MimeContentType>(""); },
                     "The string couldn't be converted to the desired enum type 'enum VL::Enums::MimeContentType'.");
    expectOutOfRange([] { fromString<LogLevel>("info"); },
                     "The string couldn't be converted to the desired enum type 'enum VL::Enums::LogLevel'.");
}

} // namespace

// The macro works for any type at global scope.
namespace TypeNameProbe {
struct Entity {};
} // namespace TypeNameProbe
// The name is passed as a literal next to the type, so renaming the type means changing both
// arguments here and the text expected in the test below.
VL_DECLARE_TYPE_NAME(TypeNameProbe::Entity, "struct TypeNameProbe::Entity")

namespace {

TEST(TypeNameTest, DeclaredTextsAreReturned)
{
    EXPECT_STREQ("struct TypeNameProbe::Entity", VL::typeName<TypeNameProbe::Entity>());
    EXPECT_STREQ("enum VL::Enums::ExtendedTrustForParsing", VL::typeName<VL::Enums::ExtendedTrustForParsing>());
    // Evaluated by the compiler, so a typeName that stops being constexpr breaks the build instead
    // of failing a test. The letter 'e' is the start of "enum VL::Enums::Bool3".
    static_assert(VL::typeName<VL::Enums::Bool3>()[0] == 'e', "usable at compile time");
}

} // namespace
