#pragma once
// What one finished exchange with the management server means for the user's Settings row:
// the connection state and its times, the application-control switch, the validators of the
// next policy request, a moved endpoint, a request to resend the inventory, and the reset of a
// user the server no longer knows. Also the lockdown snapshot that is reported per user.
//
// Runs on the calling operation's thread. updateSettings writes through the caller's
// main-store writer; a changed connection state only queues the user's UI key
// (UiResendQueue), since the caller holds the writer slot and a tray-program send can wait long.
#include <cstdint>
#include <memory>
#include <string>

#include "Keelhold/Transfer/TransferRequest.h"
#include "Keelhold/UserContextManager/UserContext.h"
#include "VlAgentCommon/DBAdapter/Entities/SettingsEntity.h"
#include "VlAgentCommon/Store/Stores.h"

namespace VL::Transfer::Response {

using LockdownState = VL::UserContextManager::LockdownState;

// True when the request's response code is `expected`. Otherwise logs it (and the server's
// error-cause headers for codes above 399), asks the active proxy selector for a new search
// when there was no response at all (-1), and returns false.
bool unexpectedResponse(TransferRequest& request, std::int32_t expected);

// Applies the answer to `newRow` (a copy of `current` the caller may already have changed) and
// writes and commits it. False, with the UI not informed, when the write or the commit failed,
// or when the server no longer knows the user and the user's policy rows could not be deleted
// (then nothing is written). `newRow` is consumed.
bool updateSettings(VL::Store::MainStoreWriter& writer, std::unique_ptr<VL::DBAdapter::Entities::SettingsEntity> newRow,
                    const VL::DBAdapter::Entities::SettingsEntity& current, const TransferRequest& request);

// The snapshot of `row`'s user: the driver flag and the applied lockdown mode (0 while lockdown
// is off) of the SYSTEM row (`row` itself when it is SYSTEM's; both 0 without one), and `third`
// unchanged.
void getLockdownState(LockdownState& state, const VL::Store::MainStoreReader& reader,
                      const VL::DBAdapter::Entities::SettingsEntity& row, std::int64_t third);

// True for an endpoint that may be stored and used for later exchanges: "http://" or
// "https://" (any case) followed by a host, without control characters or blanks.
bool isStorableEndpointUri(const std::wstring& uri);

}  // namespace VL::Transfer::Response
