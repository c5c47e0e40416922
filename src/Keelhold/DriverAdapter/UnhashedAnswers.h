#pragma once
// The input of IOCTL_UNHASHED_ANSWERS: what the service answers, user by user, for content
// outside the inventory without a hash (refuse under lockdown or a default that denies new
// content; allow otherwise). The driver gives that answer itself to a start it holds past its
// deadline while the service lives, and its kernel gate refuses what it cannot hold for the
// users who refuse.
//
// Little-endian: u32 flags (bit 0: a user the list does not name refuses, the answer for a user
// without a Settings row; other bits 0), u32 count (at most MaxUsers), then count records of
// u32 uid and u32 refuses (0 or 1), uids ascending.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace VL::DriverAdapter {

struct UnhashedAnswers {
    static constexpr std::size_t HeaderSize = 8;
    static constexpr std::size_t RecordSize = 8;
    static constexpr std::size_t MaxUsers = 4096;

    bool refuseByDefault = false;
    std::map<std::uint32_t, bool> users;  // uid -> refuses

    bool refuses(std::uint32_t uid) const;
    // Users past MaxUsers are left out (they get the default).
    std::vector<std::uint8_t> toBytes() const;
    // False for a size that does not match its count, unknown flags, a value other than 0 or 1,
    // or uids out of order.
    static bool fromBytes(const std::uint8_t* bytes, std::size_t size, UnhashedAnswers& out);
};

}  // namespace VL::DriverAdapter
