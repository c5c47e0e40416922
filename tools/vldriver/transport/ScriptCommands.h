#pragma once
// The scripted event source: one JSON object per line, one JSON reply line each (the same
// list, with what each does, is in `vldriver --help`). A field of the wrong type is an error.
//   {"op":"execute","pid":N,"echo":N,"image":"/linux/path","path":"NT path",
//    "deviceNameLength":N,"isRemote":0|1,"module":0|1,"type":N,"count":N}
//   {"op":"create"|"exit","pid":N,"parent":N}
//   {"op":"fileOpen"|"renameSource"|"renameTarget","pid":N,"handle":N,"path":"...",
//    "report":0|1,"force":true}      (file events pass the open-file report filter)
//   {"op":"eventsLost","flag":N}  {"op":"bufferTooSmall","size":N}  {"op":"noop"}
//   {"op":"entry","type":N, any entry field}          (any request type, as given)
//   {"op":"raw","hex":"...","images":["/path",...]}   (the next fetch answers these bytes)
//   {"op":"verdicts"}  {"op":"state"}  {"op":"wait","verdicts":N,"timeoutMs":N}  {"op":"quit"}
// Fields left out take defaults; "type" on any entry replaces the computed request type.
#include <cstddef>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "DriverState.h"
#include "Platform/Drives/DriveMap.h"

namespace VlDriver {

struct ScriptOutcome {
    nlohmann::json reply;
    bool deferred = false;  // a wait: answer once enough verdicts came or at waitUntil
    std::size_t waitCount = 0;
    SteadyTime waitUntil{};
    bool quit = false;
};

class ScriptCommands {
public:
    ScriptCommands(DriverState& state, const VL::Platform::DriveMap& drives)
        : _state(state), _drives(drives) {}

    ScriptOutcome run(const std::string& line);
    // What the "state" reply shows under "hold" (the marks and the permission readers).
    void setHoldState(std::function<nlohmann::json()> holdState) { _holdState = std::move(holdState); }

private:
    ScriptOutcome runCommand(const std::string& line);
    nlohmann::json execute(const nlohmann::json& command);
    nlohmann::json fileEvent(const nlohmann::json& command, std::uint32_t kind);
    nlohmann::json raw(const nlohmann::json& command);
    void applyFields(const nlohmann::json& command, PendingEvent& event);

    DriverState& _state;
    const VL::Platform::DriveMap& _drives;
    std::uint64_t _sequence = 0;
    std::function<nlohmann::json()> _holdState;
};

}  // namespace VlDriver
