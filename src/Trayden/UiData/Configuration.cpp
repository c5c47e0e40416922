/*
 * Fills the record by position: the indexes are the field order of the line, so reordering them
 * puts values under wrong names.
 */
#include "Trayden/UiData/Configuration.h"

#include "Trayden/UiData/RecordText.h"

namespace VL::UiData {

Configuration::Configuration(const std::wstring& line)
{
    auto f = recordFields(line, L'#', 7);
    _user = std::move(f[0]);
    _userId = std::move(f[1]);
    _machine = std::move(f[2]);
    _machineId = std::move(f[3]);
    _serverEndpoint = std::move(f[4]);
    _clientState = std::move(f[5]);
    _programVersion = std::move(f[6]);
}

}  // namespace VL::UiData
