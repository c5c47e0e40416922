#pragma once
// Every entity record of the three databases.
#include "VlAgentCommon/DBAdapter/Entities/MainListEntities.h"
#include "VlAgentCommon/DBAdapter/Entities/MonitorEntities.h"
#include "VlAgentCommon/DBAdapter/Entities/ScanEntities.h"
#include "VlAgentCommon/DBAdapter/Entities/SettingsEntity.h"
