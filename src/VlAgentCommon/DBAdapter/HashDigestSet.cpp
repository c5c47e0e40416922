/*
 * Gathers digests in any order, then sorts them once in seal() so that mayHold() can use a binary
 * search, which may miss entries before that.
 */
#include "VlAgentCommon/DBAdapter/HashDigestSet.h"

#include <algorithm>
#include <functional>

namespace VL::DBAdapter {

void HashDigestSet::seal()
{
    std::sort(_digests.begin(), _digests.end());
    _digests.erase(std::unique(_digests.begin(), _digests.end()), _digests.end());
    _digests.shrink_to_fit();
}

bool HashDigestSet::mayHold(std::wstring_view text) const
{
    return std::binary_search(_digests.begin(), _digests.end(), digestOf(text));
}

// std::hash values may differ between library builds, so digests belong in memory, not in a
// database.
std::uint64_t HashDigestSet::digestOf(std::wstring_view text)
{
    return std::hash<std::wstring_view>{}(text);
}

}  // namespace VL::DBAdapter
