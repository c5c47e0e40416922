/*
 * Copies a settings row, its SettingsID included, into a new record the caller owns.
 */
#include "VlAgentCommon/DBAdapter/Entities/SettingsEntity.h"

namespace VL::DBAdapter::Entities {

std::unique_ptr<SettingsEntity> makeSettingsEntityCopy(const SettingsEntity& entity)
{
    return std::make_unique<SettingsEntity>(entity);
}

}  // namespace VL::DBAdapter::Entities
