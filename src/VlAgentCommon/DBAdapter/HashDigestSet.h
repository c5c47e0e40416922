#pragma once
// A set of texts kept as 64-bit digests, 8 bytes each: a text that was added always matches;
// another text matches only when its digest collides with one of them, so a "maybe" costs the
// caller an exact look-up, never a wrong answer.
#include <cstdint>
#include <string_view>
#include <vector>

namespace VL::DBAdapter {

class HashDigestSet {
public:
    void add(std::wstring_view text) { _digests.push_back(digestOf(text)); }
    // Call once after the last add.
    void seal();
    bool mayHold(std::wstring_view text) const;
    std::size_t size() const { return _digests.size(); }

private:
    static std::uint64_t digestOf(std::wstring_view text);

    std::vector<std::uint64_t> _digests;
};

}  // namespace VL::DBAdapter
