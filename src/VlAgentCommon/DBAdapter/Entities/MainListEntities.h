/*
 * Plain records for the rule and list rows, which the column tables read and bind field by field.
 * Each starts with an integer key whose 0 counts as empty. Rules, paths and certificates carry
 * their user's UUID, while lists and hash entries carry a SettingsID instead, and deleteFiltered
 * compares with that value.
 */
#pragma once
// The rows of the main database's rule and list tables.
#include <cstdint>
#include <string>
#include <vector>

#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Enums/TypeName.h"

namespace VL::DBAdapter::Entities {

// One SHA-1 in a list of a user. The hash is text here (40 hexadecimal digits) and three
// integers in the table.
struct HashListsEntity {
    std::int64_t HashListID = 0;
    std::int64_t SettingsID = 0;
    // Bound as digits 1-8, 9-24 and 25-40; a text of any other length or with other characters is
    // refused with 21 (misuse).
    std::wstring Hash;
    std::int64_t ListID = 0;

    // Compares the row id as well, so a new record with id 0 differs from its stored row even when
    // the rest matches.
    bool operator==(const HashListsEntity&) const = default;
};

struct PolicyRulesEntity {
    std::int64_t PolicyRuleID = 0;
    std::wstring UserUUID;
    std::int32_t PolicyRulePriority = 0;
    std::wstring PolicyRuleUUID;
    // The member hides the enumeration of the same name inside the struct, so the type has to be
    // written with its full qualification.
    VL::Enums::PolicyRuleType PolicyRuleType = VL::Enums::PolicyRuleType::Undefined;
    std::vector<std::wstring> PolicyRuleAppliesTo;
    VL::Enums::PolicyRuleListType PolicyRuleListType = VL::Enums::PolicyRuleListType::Undefined;
    VL::Enums::ExtendedTrust ExtendedTrust = VL::Enums::ExtendedTrust::Undefined;
    VL::Enums::RequiredFileSignatureValidity RequiredFileSignatureValidity =
        VL::Enums::RequiredFileSignatureValidity::Undefined;
    // An integer rather than a bool, because -1 has to stand for "not set" beside false and true.
    std::int32_t FileSignatureValidWhenExpired = -1;  // Bool3
    std::wstring PolicyRuleMessage;
    bool IsLocal = false;

    bool operator==(const PolicyRulesEntity&) const = default;
};

struct PathListsEntity {
    std::int64_t PathListID = 0;
    std::wstring UserUUID;
    std::wstring Path;
    std::wstring ListUUID;

    bool operator==(const PathListsEntity&) const = default;
};

struct CertificateListsEntity {
    std::int64_t CertificateListID = 0;
    std::wstring UserUUID;
    std::wstring Certificate;
    std::wstring ListUUID;

    bool operator==(const CertificateListsEntity&) const = default;
};

struct ListsEntity {
    std::int64_t ListID = 0;
    std::int64_t SettingsID = 0;
    std::wstring ListUUID;

    bool operator==(const ListsEntity&) const = default;
};

}  // namespace VL::DBAdapter::Entities

// The text is spelled out apart from the type, so renaming or moving a struct means changing both
// arguments.
VL_DECLARE_TYPE_NAME(VL::DBAdapter::Entities::HashListsEntity, "struct VL::DBAdapter::Entities::HashListsEntity")
VL_DECLARE_TYPE_NAME(VL::DBAdapter::Entities::PolicyRulesEntity, "struct VL::DBAdapter::Entities::PolicyRulesEntity")
VL_DECLARE_TYPE_NAME(VL::DBAdapter::Entities::PathListsEntity, "struct VL::DBAdapter::Entities::PathListsEntity")
VL_DECLARE_TYPE_NAME(VL::DBAdapter::Entities::CertificateListsEntity, "struct VL::DBAdapter::Entities::CertificateListsEntity")
VL_DECLARE_TYPE_NAME(VL::DBAdapter::Entities::ListsEntity, "struct VL::DBAdapter::Entities::ListsEntity")
