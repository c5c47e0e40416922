#pragma once
// libcurl's process-wide set-up, done once before the first handle whatever thread comes first.
// It is never undone: handles may be made until the process ends.
namespace VL::Transfer::TransferImpl {

// True when libcurl's global set-up succeeded (the result of the first call is kept).
bool ensureCurlGlobal();

}  // namespace VL::Transfer::TransferImpl
