/*
 * Declares the lookups that link an evaluated process to its owner's settings and to the machine.
 */
#pragma once
// Stand-in: the owner's Settings row of an evaluated process.
#include <memory>
#include <string>

#include "Keelhold/ProcessEvaluator/ProcessInfo.h"
#include "Platform/Token/Token.h"
#include "VlAgentCommon/Store/StoreReader.h"
#include "VlAgentCommon/Store/StoreWriter.h"

namespace VL::ProcessEvaluator::ProcessManager {

// Opens its own main store reader, so callers need not pass one; empty when the owner has no row.
std::wstring getUser(const ProcessInfo& info, const std::shared_ptr<VL::Platform::Token>& token);
std::wstring createNewUserAccount(VL::Store::MainStoreWriter& writer, const std::wstring& sid,
    const std::wstring& userName, const std::wstring& domain,
    const std::shared_ptr<VL::Platform::Token>& token);
// Also true when the owner SID is empty.
bool treatAsSystemUser(const ProcessInfo& info);
std::wstring getMachineUUID(VL::Store::MainStoreReader& reader);

}  // namespace VL::ProcessEvaluator::ProcessManager
