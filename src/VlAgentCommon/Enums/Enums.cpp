/*
 * Holds the value/text tables of the enumerations and generates their converters from them. Each
 * VL_ENUMS_DEFINE_CONVERTERS line joins one array, its type name and a set of rules into a
 * constant EnumTable, then defines toString, toWString and both parse overloads as thin casts
 * around the lookups of EnumTable.h. The tables are compile-time constants, so converters can run
 * during static initialisation and from several threads without locking. A new enumerator needs
 * its row here as well as its line in Enums.h, or converting it to text throws.
 */
#include "VlAgentCommon/Enums/Enums.h"

#include "VlAgentCommon/Enums/EnumTable.h"

namespace VL::Enums {

namespace {

using Detail::EnumRules;
using Detail::EnumTable;
using Detail::EnumText;

// Row order matters only for speed: a row whose index equals its value is found at once, others by
// a scan. Keep the texts plain ASCII, because the length taken from the narrow literal also serves
// the wide one; a character of two bytes in the narrow form would make that length too large for
// the wide text.
constexpr EnumText bool3Texts[] = {
    VL_ENUM_TEXT(0, "False"),
    VL_ENUM_TEXT(1, "True"),
};

constexpr EnumText policyRuleTypeTexts[] = {
    VL_ENUM_TEXT(0, "Deny-Execution"),
    VL_ENUM_TEXT(1, "Allow-Execution"),
    VL_ENUM_TEXT(2, "Report-Execution-As-Deny"),
    VL_ENUM_TEXT(3, "Report-Execution-As-Allow"),
};

constexpr EnumText requiredFileSignatureValidityTexts[] = {
    VL_ENUM_TEXT(0, "Valid"),
    VL_ENUM_TEXT(1, "Invalid"),
    VL_ENUM_TEXT(2, "Irrelevant"),
};

// These three rows repeat the first three of mimeContentTypeTexts, with the same numbers and
// texts. Change both tables together, or one text will parse to different numbers in the two
// enumerations.
constexpr EnumText policyRuleListTypeTexts[] = {
    VL_ENUM_TEXT(0, "application/x-vlmx-sha1-list"),
    VL_ENUM_TEXT(1, "application/x-vlmx-path-list"),
    VL_ENUM_TEXT(2, "application/x-vlmx-certificate-path-list"),
};

constexpr EnumText clientStateTexts[] = {
    VL_ENUM_TEXT(0, "Never-Connected"),
    VL_ENUM_TEXT(1, "Rebuilding-Database"),
    VL_ENUM_TEXT(2, "Connected"),
    VL_ENUM_TEXT(3, "Not-Connected"),
};

constexpr EnumText sendReportsForTexts[] = {
    VL_ENUM_TEXT(0, "No-Events"),
    VL_ENUM_TEXT(1, "All-Events"),
    VL_ENUM_TEXT(2, "Denied-Events"),
    VL_ENUM_TEXT(3, "Events-Of-Selected-Rules"),
};

constexpr EnumText logLevelTexts[] = {
    VL_ENUM_TEXT(0, "DEBUG"),
    VL_ENUM_TEXT(1, "INFO"),
    VL_ENUM_TEXT(2, "WARN"),
    VL_ENUM_TEXT(3, "ERROR"),
};

// The numbers follow a pattern: odd values are accesses, adding 2 turns allowed into denied, and
// adding 4 gives the reported form. For example 6 = 4 + 2 + 0 is "Reported-As-Denied-Execution".
constexpr EnumText clientEventActionTexts[] = {
    VL_ENUM_TEXT(0, "Allowed-Execution"),
    VL_ENUM_TEXT(1, "Allowed-Access"),
    VL_ENUM_TEXT(2, "Denied-Execution"),
    VL_ENUM_TEXT(3, "Denied-Access"),
    VL_ENUM_TEXT(4, "Reported-As-Allowed-Execution"),
    VL_ENUM_TEXT(5, "Reported-As-Allowed-Access"),
    VL_ENUM_TEXT(6, "Reported-As-Denied-Execution"),
    VL_ENUM_TEXT(7, "Reported-As-Denied-Access"),
};

// "Invalid" and "Valid" are 2 and 3 here but 1 and 0 in requiredFileSignatureValidityTexts, so the
// texts agree between the two tables while the numbers don't.
constexpr EnumText signatureStatusTexts[] = {
    VL_ENUM_TEXT(0, "None"),
    VL_ENUM_TEXT(1, "Processing-Error"),
    VL_ENUM_TEXT(2, "Invalid"),
    VL_ENUM_TEXT(3, "Valid"),
};

constexpr EnumText fileTypeTexts[] = {
    VL_ENUM_TEXT(0, "Executable"),
    VL_ENUM_TEXT(1, "Dynamic-Link-Library"),
    VL_ENUM_TEXT(2, "Windows-App-Exe"),
    VL_ENUM_TEXT(3, "Windows-App-HTML"),
    VL_ENUM_TEXT(4, "Windows-App-Package"),
};

constexpr EnumText dbCodeTexts[] = {
    VL_ENUM_TEXT(0, "OK"),
    VL_ENUM_TEXT(1, "TryAgain"),
    VL_ENUM_TEXT(2, "SQLiteError"),
    VL_ENUM_TEXT(3, "DBAdapterError"),
    VL_ENUM_TEXT(4, "WrongState"),
    VL_ENUM_TEXT(5, "BadInput"),
};

constexpr EnumText mimeListActionTexts[] = {
    VL_ENUM_TEXT(0, "Add-Or-Replace-List"),
    VL_ENUM_TEXT(1, "Add-To-List"),
    VL_ENUM_TEXT(2, "Remove-From-List"),
    VL_ENUM_TEXT(3, "Do-Not-Change"),
};

// Parsing compares the whole text, so a header value with parameters, such as "text/plain;
// charset=utf-8", matches no row and throws. Pass the bare type.
constexpr EnumText mimeContentTypeTexts[] = {
    VL_ENUM_TEXT(0, "application/x-vlmx-sha1-list"),
    VL_ENUM_TEXT(1, "application/x-vlmx-path-list"),
    VL_ENUM_TEXT(2, "application/x-vlmx-certificate-path-list"),
    VL_ENUM_TEXT(3, "multipart/mixed"),
    VL_ENUM_TEXT(4, "text/plain"),
    VL_ENUM_TEXT(5, "application/x-vlmx-client-info"),
    VL_ENUM_TEXT(6, "multipart/x-vlmx-client-inventory"),
    VL_ENUM_TEXT(7, "multipart/x-vlmx-client-inventory-entry"),
    VL_ENUM_TEXT(8, "application/x-vlmx-client-file-location"),
    VL_ENUM_TEXT(9, "multipart/x-vlmx-report"),
    VL_ENUM_TEXT(10, "application/x-vlmx-report-entry"),
    VL_ENUM_TEXT(11, "multipart/x-vlmx-policy-rules"),
    VL_ENUM_TEXT(12, "application/x-vlmx-policy-rule"),
    VL_ENUM_TEXT(13, "application/x-vlmx-default-behaviour-policy"),
    VL_ENUM_TEXT(14, "multipart/x-vlmx-lists"),
    VL_ENUM_TEXT(15, "application/x-vlmx-properties"),
};

constexpr EnumText clientLockdownModeTexts[] = {
    VL_ENUM_TEXT(0, "Disabled"),
    VL_ENUM_TEXT(1, "Enabled"),
    VL_ENUM_TEXT(2, "Reported-As-Enabled"),
};

// Value 1 is left out, so the rows after the first sit one slot below their value and are found by
// the scan. Converting 1 to text throws std::out_of_range.
constexpr EnumText extendedTrustForParsingTexts[] = {
    VL_ENUM_TEXT(0, "Temporary-Inheritable-All-Access"),
    VL_ENUM_TEXT(2, "Permanent-Inheritable-System-Modification"),
    VL_ENUM_TEXT(3, "Permanent-System-Modification"),
};

// Has the same values as extendedTrustForParsingTexts but other texts. Neither parser accepts the
// other's: "trust-level-high" gives 2 as ExtendedTrust and throws as ExtendedTrustForParsing.
constexpr EnumText extendedTrustTexts[] = {
    VL_ENUM_TEXT(0, "trust-level-medium"),
    VL_ENUM_TEXT(2, "trust-level-high"),
    VL_ENUM_TEXT(3, "trust-level-very-high"),
};

constexpr EnumText actionDecisionTypeTexts[] = {
    VL_ENUM_TEXT(0, "rule-action"),
    VL_ENUM_TEXT(1, "lockdown-action"),
    VL_ENUM_TEXT(2, "no-connection-to-server-action"),
    VL_ENUM_TEXT(3, "default-action"),
    VL_ENUM_TEXT(4, "trusted-source-temporary-action"),
    VL_ENUM_TEXT(5, "trusted-source-permanent-action"),
    VL_ENUM_TEXT(6, "fallback-action"),
    VL_ENUM_TEXT(7, "multiuser-rule-conflict-action"),
};

// The server exchange and the log writer never accept "no value" in these
// directions, so -1 is an error there; the parsers of server texts also
// refuse an empty field.
constexpr EnumRules plain{};
// For LogLevel: toWString(-1) throws "The enum value '-1' is not defined in the type 'enum
// VL::Enums::LogLevel'.", while toString(-1) still gives null.
constexpr EnumRules wideNoneThrows{.narrowNoneThrows = false, .wideNoneThrows = true, .narrowEmptyThrows = false};
// The reverse case: toString(-1) throws and toWString(-1) gives null. Parsing stays lenient, so ""
// still gives -1.
constexpr EnumRules narrowNoneThrows{.narrowNoneThrows = true, .wideNoneThrows = false, .narrowEmptyThrows = false};
// An empty narrow text skips the early return, matches no row and throws. A null pointer and
// "<<NULL>>" still give -1, as does an empty wide text, so callers of fromString can get Undefined
// even under these rules.
constexpr EnumRules serverMime{.narrowNoneThrows = true, .wideNoneThrows = false, .narrowEmptyThrows = true};

} // namespace

// The table's name is pasted from the array's, so bool3Texts gives bool3TextsTable, and an array
// can serve only one enumeration. The table sits in an unnamed namespace inside VL::Enums, where
// the parse functions in Detail can still see it. The casts back to E need no range check, since
// parseText returns a value from the table or -1, which is Undefined in each enumeration.
#define VL_ENUMS_DEFINE_CONVERTERS(E, texts, rules)                                                 \
    namespace {                                                                                     \
    constexpr EnumTable texts##Table{typeName<E>(), texts, rules};                                      \
    }                                                                                               \
    const char* toString(E value)                                                                   \
    {                                                                                               \
        return Detail::narrowText(texts##Table, static_cast<std::int32_t>(value));                  \
    }                                                                                               \
    const wchar_t* toWString(E value)                                                               \
    {                                                                                               \
        return Detail::wideText(texts##Table, static_cast<std::int32_t>(value));                    \
    }                                                                                               \
    namespace Detail {                                                                              \
    E parse(Tag<E>, const char* text, std::size_t length)                                           \
    {                                                                                               \
        return static_cast<E>(parseText(texts##Table, text, length));                               \
    }                                                                                               \
    E parse(Tag<E>, const wchar_t* text, std::size_t length)                                        \
    {                                                                                               \
        return static_cast<E>(parseText(texts##Table, text, length));                               \
    }                                                                                               \
    }

// Each enumeration declared with converters in Enums.h needs exactly one line here; a missing one
// shows up as an unresolved symbol at link time. The third argument decides how -1 and "" are
// treated.
VL_ENUMS_DEFINE_CONVERTERS(Bool3, bool3Texts, plain)
VL_ENUMS_DEFINE_CONVERTERS(PolicyRuleType, policyRuleTypeTexts, plain)
VL_ENUMS_DEFINE_CONVERTERS(RequiredFileSignatureValidity, requiredFileSignatureValidityTexts, plain)
VL_ENUMS_DEFINE_CONVERTERS(PolicyRuleListType, policyRuleListTypeTexts, plain)
VL_ENUMS_DEFINE_CONVERTERS(ClientState, clientStateTexts, plain)
VL_ENUMS_DEFINE_CONVERTERS(SendReportsFor, sendReportsForTexts, plain)
VL_ENUMS_DEFINE_CONVERTERS(LogLevel, logLevelTexts, wideNoneThrows)
VL_ENUMS_DEFINE_CONVERTERS(ClientEventAction, clientEventActionTexts, plain)
VL_ENUMS_DEFINE_CONVERTERS(SignatureStatus, signatureStatusTexts, plain)
VL_ENUMS_DEFINE_CONVERTERS(FileType, fileTypeTexts, plain)
VL_ENUMS_DEFINE_CONVERTERS(DBCode, dbCodeTexts, plain)
VL_ENUMS_DEFINE_CONVERTERS(MimeListAction, mimeListActionTexts, serverMime)
VL_ENUMS_DEFINE_CONVERTERS(MimeContentType, mimeContentTypeTexts, serverMime)
VL_ENUMS_DEFINE_CONVERTERS(ClientLockdownMode, clientLockdownModeTexts, narrowNoneThrows)
VL_ENUMS_DEFINE_CONVERTERS(ExtendedTrustForParsing, extendedTrustForParsingTexts, plain)
VL_ENUMS_DEFINE_CONVERTERS(ExtendedTrust, extendedTrustTexts, plain)
VL_ENUMS_DEFINE_CONVERTERS(ActionDecisionType, actionDecisionTypeTexts, plain)

#undef VL_ENUMS_DEFINE_CONVERTERS

} // namespace VL::Enums
