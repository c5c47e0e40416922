/*
 * Looks up a user's answer and converts the whole table to and from its byte form. The map's
 * ascending order is what gives the records their required order, and the reader insists on it. A
 * user without an entry gets refuseByDefault.
 */
#include "Keelhold/DriverAdapter/UnhashedAnswers.h"

#include <algorithm>

#include "Platform/DeviceChannel/ByteOrder.h"

namespace VL::DriverAdapter {

namespace ByteOrder = Platform::ByteOrder;

namespace {
constexpr std::uint32_t RefuseByDefaultFlag = 1;
}

bool UnhashedAnswers::refuses(std::uint32_t uid) const {
    const auto it = users.find(uid);
    return it == users.end() ? refuseByDefault : it->second;
}

std::vector<std::uint8_t> UnhashedAnswers::toBytes() const {
    // Iteration runs from the lowest uid, so a table that is too large loses its highest uids.
    const std::size_t count = std::min(users.size(), MaxUsers);
    std::vector<std::uint8_t> bytes(HeaderSize + count * RecordSize);
    ByteOrder::write(&bytes[0], refuseByDefault ? RefuseByDefaultFlag : 0u);
    ByteOrder::write(&bytes[4], static_cast<std::uint32_t>(count));
    std::size_t at = HeaderSize;
    for (const auto& [uid, refusing] : users) {
        // The buffer holds count records, so this ends the loop when the map has more.
        if (at == bytes.size()) break;
        ByteOrder::write(&bytes[at], uid);
        ByteOrder::write(&bytes[at + 4], refusing ? 1u : 0u);
        at += RecordSize;
    }
    return bytes;
}

bool UnhashedAnswers::fromBytes(const std::uint8_t* bytes, std::size_t size, UnhashedAnswers& out) {
    if (bytes == nullptr || size < HeaderSize) return false;
    const std::uint32_t flags = ByteOrder::readU32(bytes);
    const std::uint32_t count = ByteOrder::readU32(bytes + 4);
    // The count is limited before the size is derived from it. Two users need exactly 8 + 2 * 8 =
    // 24 bytes.
    if ((flags & ~RefuseByDefaultFlag) != 0 || count > MaxUsers || size != HeaderSize + count * RecordSize) return false;
    UnhashedAnswers answers;
    answers.refuseByDefault = (flags & RefuseByDefaultFlag) != 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* record = bytes + HeaderSize + i * RecordSize;
        const std::uint32_t uid = ByteOrder::readU32(record);
        const std::uint32_t refusing = ByteOrder::readU32(record + 4);
        // Comparing with the largest uid so far also rejects duplicates, which emplace would
        // otherwise ignore silently.
        if (refusing > 1 || (!answers.users.empty() && uid <= answers.users.rbegin()->first)) return false;
        answers.users.emplace(uid, refusing == 1);
    }
    // Assigned only once every record has passed, so a failure midway leaves out as it was.
    out = std::move(answers);
    return true;
}

}  // namespace VL::DriverAdapter
