#pragma once
// What the transport itself reads of an event batch: where its execution entries are, so the
// received image descriptors can be written into their fileHandle fields. The batch comes
// from outside; the walk is bounded and never reads past it. The full reading of the entries
// is the driver adapter's.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace VL::Platform::EventBatch {

inline constexpr std::size_t EntryHeaderSize = 44;
inline constexpr std::size_t ProcessIdOffset = 8;
inline constexpr std::size_t EchoOffset = 16;  // parentProcessId, echoed by the verdict
inline constexpr std::size_t FileHandleOffset = 24;

// Offsets of the execution entries (types 2 and 3) in chain order; false when the chain
// leaves the batch or does not move forward.
bool findExecutions(const std::uint8_t* batch, std::size_t size, std::vector<std::size_t>& offsets);

// One events-lost entry (type 128, flag 1): how a batch that cannot be delivered is reported.
std::vector<std::uint8_t> lostEvents();

}  // namespace VL::Platform::EventBatch
