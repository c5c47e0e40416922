#pragma once
// One bit per table of the three databases, so a store can tell which tables a commit touched
// and a cache of rows can tell whether a later version still holds the rows it read.
#include <cstdint>

#include "VlAgentCommon/DBAdapter/Entities/Entities.h"

namespace VL::Store {

template <class T>
struct TableOf;

#define VL_STORE_TABLE(Entity, index)                          \
    template <>                                                \
    struct TableOf<VL::DBAdapter::Entities::Entity> {          \
        static constexpr std::uint32_t bit = 1u << (index);    \
    }
VL_STORE_TABLE(SettingsEntity, 0);
VL_STORE_TABLE(HashListsEntity, 1);
VL_STORE_TABLE(PolicyRulesEntity, 2);
VL_STORE_TABLE(PathListsEntity, 3);
VL_STORE_TABLE(CertificateListsEntity, 4);
VL_STORE_TABLE(ListsEntity, 5);
VL_STORE_TABLE(EventsEntity, 6);
VL_STORE_TABLE(TrustedHashesEntity, 7);
VL_STORE_TABLE(InventoryEntity, 8);
VL_STORE_TABLE(FileAttributesEntity, 9);
VL_STORE_TABLE(LocationsEntity, 10);
VL_STORE_TABLE(SignaturesEntity, 11);
#undef VL_STORE_TABLE

inline constexpr std::uint32_t kTableCount = 12;
inline constexpr std::uint32_t kAllTables = (1u << kTableCount) - 1;

template <class... T>
constexpr std::uint32_t tablesOf()
{
    return (TableOf<T>::bit | ...);
}

}  // namespace VL::Store
