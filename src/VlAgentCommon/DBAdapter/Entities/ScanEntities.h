#pragma once
// The rows of the scan database: one distinct file content, its version strings, the places it
// was found and the certificate chains of its signature. One hash links the four tables.
#include <cstdint>
#include <string>
#include <vector>

#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Enums/TypeName.h"

namespace VL::DBAdapter::Entities {

struct InventoryEntity {
    std::wstring Hash;
    std::int64_t FileSize = 0;
    VL::Enums::FileType FileType = VL::Enums::FileType::Undefined;
    VL::Enums::SignatureStatus SignatureStatus = VL::Enums::SignatureStatus::None;

    bool operator==(const InventoryEntity&) const = default;
};

struct FileAttributesEntity {
    std::wstring Hash;
    std::wstring OriginalFileName;
    std::wstring FileVersion;
    std::wstring FileDescription;
    std::wstring ProductVersion;
    std::wstring ProductName;
    std::wstring Company;
    std::wstring Copyright;
    std::wstring Language;
    std::wstring RequestedPrivilege;

    bool operator==(const FileAttributesEntity&) const = default;
};

struct LocationsEntity {
    std::int64_t LocationID = 0;
    std::wstring Hash;
    std::wstring Location;
    std::int64_t Created = 0;
    std::int64_t LastModified = 0;
    std::wstring Owner;

    bool operator==(const LocationsEntity&) const = default;
};

// One certificate of a chain (one Signatures row).
struct Certificate {
    std::wstring Subject;
    std::int64_t ValidFrom = 0;
    std::int64_t ValidTo = 0;

    bool operator==(const Certificate&) const = default;
};
using CertificateChainEntry = Certificate;

// One chain of one hash, built from its rows; the signer's certificate comes first.
struct SignaturesEntity {
    std::int64_t SignatureID = 0;  // the SignatureID of the chain's first row
    std::wstring Hash;
    std::vector<Certificate> Certificates;
    bool IsSelfSigned = false;  // of the chain's last row

    bool operator==(const SignaturesEntity&) const = default;
};

}  // namespace VL::DBAdapter::Entities

VL_DECLARE_TYPE_NAME(VL::DBAdapter::Entities::InventoryEntity, "struct VL::DBAdapter::Entities::InventoryEntity")
VL_DECLARE_TYPE_NAME(VL::DBAdapter::Entities::FileAttributesEntity, "struct VL::DBAdapter::Entities::FileAttributesEntity")
VL_DECLARE_TYPE_NAME(VL::DBAdapter::Entities::LocationsEntity, "struct VL::DBAdapter::Entities::LocationsEntity")
VL_DECLARE_TYPE_NAME(VL::DBAdapter::Entities::SignaturesEntity, "struct VL::DBAdapter::Entities::SignaturesEntity")
