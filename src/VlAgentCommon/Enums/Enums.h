/*
 * Gives each enumeration a fixed 32-bit number, a narrow and a wide text, and conversions both
 * ways. Value to text goes through plain overloads of toString and toWString. Text to value goes
 * through the templates fromString and fromWString, which measure the text and forward it with a
 * Tag to the parse overload of the wanted type. The type names declared at the end feed the error
 * messages. Since numbers and texts leave the process, changing an existing one alters how stored
 * or exchanged data is read.
 */
#pragma once

// The enumerations stored in the databases and exchanged with the server,
// with their fixed narrow and wide texts.
//
// Value to text: -1 (Undefined) gives a null pointer, a defined value its
// static text, anything else throws std::out_of_range. A few converters treat
// -1 as undefined and throw (toWString(LogLevel), toString(MimeListAction),
// toString(MimeContentType), toString(ClientLockdownMode)).
//
// Text to value: a null pointer, "" and "<<NULL>>" give Undefined (except that
// fromString of MimeListAction and MimeContentType throws for ""), an exact
// match gives its value, anything else throws std::out_of_range.

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

#include "VlAgentCommon/Enums/TypeName.h"

namespace VL::Enums {

// Three states, so compare with True instead of casting to bool: Undefined is -1, which would cast
// to true.
enum class Bool3 : std::int32_t {
    Undefined = -1,
    False = 0,
    True = 1,
};

// The reporting forms are the plain ones plus 2: DenyExecution 0 becomes ReportExecutionAsDeny 2,
// and AllowExecution 1 becomes ReportExecutionAsAllow 3.
enum class PolicyRuleType : std::int32_t {
    Undefined = -1,
    DenyExecution = 0,
    AllowExecution = 1,
    ReportExecutionAsDeny = 2,
    ReportExecutionAsAllow = 3,
};

enum class RequiredFileSignatureValidity : std::int32_t {
    Undefined = -1,
    Valid = 0,
    Invalid = 1,
    Irrelevant = 2,
};

// The numbers equal those of the first three MimeContentType values, though the types stay
// distinct and need a cast between them.
enum class PolicyRuleListType : std::int32_t {
    Undefined = -1,
    Sha1List = 0,
    PathList = 1,
    CertificatePathList = 2,
};

enum class ClientState : std::int32_t {
    Undefined = -1,
    NeverConnected = 0,
    RebuildingDatabase = 1,
    Connected = 2,
    NotConnected = 3,
};

enum class SendReportsFor : std::int32_t {
    Undefined = -1,
    NoEvents = 0,
    AllEvents = 1,
    DeniedEvents = 2,
    EventsOfSelectedRules = 3,
};

// Severity rises with the number, so levels can be compared with <; Undefined then sorts below
// DEBUG. A macro named DEBUG or ERROR that is defined before this header would replace the
// enumerator and break the declaration.
enum class LogLevel : std::int32_t {
    Undefined = -1,
    DEBUG = 0,
    INFO = 1,
    WARN = 2,
    ERROR = 3,
};

enum class ClientEventAction : std::int32_t {
    Undefined = -1,
    AllowedExecution = 0,
    AllowedAccess = 1,
    DeniedExecution = 2,
    DeniedAccess = 3,
    ReportedAsAllowedExecution = 4,
    ReportedAsAllowedAccess = 5,
    ReportedAsDeniedExecution = 6,
    ReportedAsDeniedAccess = 7,
};

// None is a real value with the text "None", unlike Undefined, whose text is a null pointer. Don't
// cast to or from RequiredFileSignatureValidity: Valid is 3 here and 0 there.
enum class SignatureStatus : std::int32_t {
    Undefined = -1,
    None = 0,
    ProcessingError = 1,
    Invalid = 2,
    Valid = 3,
};

enum class FileType : std::int32_t {
    Undefined = -1,
    Executable = 0,
    DynamicLinkLibrary = 1,
    WindowsAppExe = 2,
    WindowsAppHTML = 3,
    WindowsAppPackage = 4,
};

enum class DBCode : std::int32_t {
    Undefined = -1,
    OK = 0,
    TryAgain = 1,
    SQLiteError = 2,
    DBAdapterError = 3,
    WrongState = 4,
    BadInput = 5,
};

enum class MimeListAction : std::int32_t {
    Undefined = -1,
    AddOrReplaceList = 0,
    AddToList = 1,
    RemoveFromList = 2,
    DoNotChange = 3,
};

// toString and fromString are stricter for this type than the wide pair: Undefined and "" throw in
// the narrow direction, but give null and Undefined in the wide one.
enum class MimeContentType : std::int32_t {
    Undefined = -1,
    Sha1List = 0,
    PathList = 1,
    CertificatePathList = 2,
    MultipartMixed = 3,
    TextPlain = 4,
    ClientInfo = 5,
    ClientInventory = 6,
    ClientInventoryEntry = 7,
    ClientFileLocation = 8,
    Report = 9,
    ReportEntry = 10,
    PolicyRules = 11,
    PolicyRule = 12,
    DefaultBehaviourPolicy = 13,
    Lists = 14,
    Properties = 15,
};

enum class ClientLockdownMode : std::int32_t {
    Undefined = -1,
    Disabled = 0,
    Enabled = 1,
    ReportedAsEnabled = 2,
};

// Value 1 has no text in either form of the extended trust levels.
enum class ExtendedTrustForParsing : std::int32_t {
    Undefined = -1,
    TemporaryInheritableAllAccess = 0,
    PermanentInheritableSystemModification = 2,
    PermanentSystemModification = 3,
};

// Matches ExtendedTrustForParsing number for number, so a cast between the two keeps the level and
// changes only its text: 2 is "trust-level-high" here and
// "Permanent-Inheritable-System-Modification" there. A cast from 1 compiles, but its conversion to
// text throws.
enum class ExtendedTrust : std::int32_t {
    Undefined = -1,
    TrustLevelMedium = 0,
    TrustLevelHigh = 2,
    TrustLevelVeryHigh = 3,
};

enum class ActionDecisionType : std::int32_t {
    Undefined = -1,
    RuleAction = 0,
    LockdownAction = 1,
    NoConnectionToServerAction = 2,
    DefaultAction = 3,
    TrustedSourceTemporaryAction = 4,
    TrustedSourcePermanentAction = 5,
    FallbackAction = 6,
    MultiuserRuleConflictAction = 7,
};

namespace Detail {
// Selects the parser of an enumeration by overload; the public templates
// below forward to these.
template <class E>
struct Tag {};
} // namespace Detail

// toString and toWString can be overloaded on their argument. A parser has the enumeration only in
// its return type, which can't select an overload, so parse takes an empty Tag<E> as well. These
// are ordinary functions defined in Enums.cpp, which keeps the tables out of this header.
#define VL_ENUMS_DECLARE_CONVERTERS(E)                                                              \
    const char* toString(E value);                                                                  \
    const wchar_t* toWString(E value);                                                              \
    namespace Detail {                                                                              \
    E parse(Tag<E>, const char* text, std::size_t length);                                          \
    E parse(Tag<E>, const wchar_t* text, std::size_t length);                                       \
    }

// These declarations stand before the templates below; a type left out here fails to compile when
// fromString or fromWString is used with it.
VL_ENUMS_DECLARE_CONVERTERS(Bool3)
VL_ENUMS_DECLARE_CONVERTERS(PolicyRuleType)
VL_ENUMS_DECLARE_CONVERTERS(RequiredFileSignatureValidity)
VL_ENUMS_DECLARE_CONVERTERS(PolicyRuleListType)
VL_ENUMS_DECLARE_CONVERTERS(ClientState)
VL_ENUMS_DECLARE_CONVERTERS(SendReportsFor)
VL_ENUMS_DECLARE_CONVERTERS(LogLevel)
VL_ENUMS_DECLARE_CONVERTERS(ClientEventAction)
VL_ENUMS_DECLARE_CONVERTERS(SignatureStatus)
VL_ENUMS_DECLARE_CONVERTERS(FileType)
VL_ENUMS_DECLARE_CONVERTERS(DBCode)
VL_ENUMS_DECLARE_CONVERTERS(MimeListAction)
VL_ENUMS_DECLARE_CONVERTERS(MimeContentType)
VL_ENUMS_DECLARE_CONVERTERS(ClientLockdownMode)
VL_ENUMS_DECLARE_CONVERTERS(ExtendedTrustForParsing)
VL_ENUMS_DECLARE_CONVERTERS(ExtendedTrust)
VL_ENUMS_DECLARE_CONVERTERS(ActionDecisionType)

#undef VL_ENUMS_DECLARE_CONVERTERS

// A null pointer is "no value" and gives Undefined.
template <class E>
E fromString(const char* text)
{
    // The null test comes first because strlen on a null pointer is undefined. The pointer is
    // passed on as it is, so parse can tell null from "": for MimeListAction null gives Undefined
    // and "" throws.
    return Detail::parse(Detail::Tag<E>{}, text, text != nullptr ? std::strlen(text) : 0);
}

template <class E>
E fromString(const std::string& text)
{
    // data() of a string is not null, so an empty string follows the rule for "". The full size
    // counts, embedded zero characters included: a std::string holding "OK" and a trailing zero
    // has length 3 and doesn't match "OK".
    return Detail::parse(Detail::Tag<E>{}, text.data(), text.size());
}

template <class E>
E fromWString(const wchar_t* text)
{
    // wcslen counts wchar_t units, not bytes, which is the unit the table lengths are compared in.
    return Detail::parse(Detail::Tag<E>{}, text, text != nullptr ? std::wcslen(text) : 0);
}

template <class E>
E fromWString(const std::wstring& text)
{
    // An empty std::wstring gives Undefined for each enumeration, including the two whose narrow
    // parser throws.
    return Detail::parse(Detail::Tag<E>{}, text.data(), text.size());
}

} // namespace VL::Enums

// These texts appear word for word in the exceptions: fromString<Bool3>("yes") throws "The string
// couldn't be converted to the desired enum type 'enum VL::Enums::Bool3'." The converter macro in
// Enums.cpp reads them in a constant expression, so a type needs its line here before its table
// can be built.
VL_DECLARE_TYPE_NAME(VL::Enums::Bool3, "enum VL::Enums::Bool3")
VL_DECLARE_TYPE_NAME(VL::Enums::PolicyRuleType, "enum VL::Enums::PolicyRuleType")
VL_DECLARE_TYPE_NAME(VL::Enums::RequiredFileSignatureValidity, "enum VL::Enums::RequiredFileSignatureValidity")
VL_DECLARE_TYPE_NAME(VL::Enums::PolicyRuleListType, "enum VL::Enums::PolicyRuleListType")
VL_DECLARE_TYPE_NAME(VL::Enums::ClientState, "enum VL::Enums::ClientState")
VL_DECLARE_TYPE_NAME(VL::Enums::SendReportsFor, "enum VL::Enums::SendReportsFor")
VL_DECLARE_TYPE_NAME(VL::Enums::LogLevel, "enum VL::Enums::LogLevel")
VL_DECLARE_TYPE_NAME(VL::Enums::ClientEventAction, "enum VL::Enums::ClientEventAction")
VL_DECLARE_TYPE_NAME(VL::Enums::SignatureStatus, "enum VL::Enums::SignatureStatus")
VL_DECLARE_TYPE_NAME(VL::Enums::FileType, "enum VL::Enums::FileType")
VL_DECLARE_TYPE_NAME(VL::Enums::DBCode, "enum VL::Enums::DBCode")
VL_DECLARE_TYPE_NAME(VL::Enums::MimeListAction, "enum VL::Enums::MimeListAction")
VL_DECLARE_TYPE_NAME(VL::Enums::MimeContentType, "enum VL::Enums::MimeContentType")
VL_DECLARE_TYPE_NAME(VL::Enums::ClientLockdownMode, "enum VL::Enums::ClientLockdownMode")
VL_DECLARE_TYPE_NAME(VL::Enums::ExtendedTrustForParsing, "enum VL::Enums::ExtendedTrustForParsing")
VL_DECLARE_TYPE_NAME(VL::Enums::ExtendedTrust, "enum VL::Enums::ExtendedTrust")
VL_DECLARE_TYPE_NAME(VL::Enums::ActionDecisionType, "enum VL::Enums::ActionDecisionType")
