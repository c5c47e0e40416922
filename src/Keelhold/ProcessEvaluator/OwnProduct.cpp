/*
 * Decides whether an image belongs to the product through tests that run from cheap to costly. The
 * signer test comes first and ends the call on failure, so a remembered hash counts only together
 * with a trusted maker signature. Next a process-wide list of passed hashes is searched, and only
 * a miss leads to the file's version resource. A pass adds a usable hash to that list, which
 * calling threads share under a reader-writer lock, while a failure is not remembered and is
 * tested anew.
 */
#include "Keelhold/ProcessEvaluator/OwnProduct.h"

#include "Keelhold/FileSignature/FileFacts.h"
#include "Keelhold/FileSignature/FilePaths.h"
#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Platform/File/UniqueFd.h"
#include "Platform/Registry/CachedValue.h"
#include "Platform/Text/NoCase.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#ifndef VL_MAKER_CERTIFICATE_SUBJECT
// With neither a build subject nor a registry one, the subject stays empty; equalNoCase then
// matches nothing, so no image passes.
#define VL_MAKER_CERTIFICATE_SUBJECT L""
#endif

namespace VL::ProcessEvaluator {

namespace {

struct ProductHashCache {
    std::shared_mutex mutex;
    std::vector<std::wstring> hashes;
};

ProductHashCache& productHashCache()
{
    static ProductHashCache cache;
    return cache;
}

// An empty text matches nothing: an unset subject or name must not pass as the maker's.
bool equalNoCase(const std::wstring& a, const std::wstring& b)
{
    return !a.empty() && VL::Platform::Text::equalsNoCase(a, b);
}

unsigned revisionNumber()
{
    return static_cast<unsigned>(std::strtoul(CV_REVISION_SZ, nullptr, 10));
}

}  // namespace

std::wstring makerCertificateSubject()
{
    // One cached value object serves all calls, but it is asked on each call. A value that is
    // absent, not text or empty falls through to the build's subject.
    static VL::Platform::Registry::CachedValue subject(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey,
                                                       MakerSubjectValue);
    const auto value = subject.read();
    if (value) {
        if (auto text = value->asString(); text && !text->empty()) return *text;
    }
    return VL_MAKER_CERTIFICATE_SUBJECT;
}

bool isMakerCertificateSubject(const std::wstring& subject)
{
    return equalNoCase(subject, makerCertificateSubject());
}

bool isProductName(const std::wstring& name)
{
    return equalNoCase(name, ProductName);
}

bool isProductHash(const ProcessInfo& info, int imageFd)
{
    if (!isMakerCertificateSubject(info.signer.subject) || !info.signer.isTrusted) {
        VL_LOG(VL::Enums::LogLevel::DEBUG, LogCategory::MONITOR, L"Not the maker's trusted signature: %s",
               info.signer.subject);
        return false;
    }
    // A hash of the wrong form is no hash: it is neither looked up nor remembered.
    const bool hashUsable = VL::ProcessProvider::Process::isValidHash(info.hash);
    auto& cache = productHashCache();
    if (hashUsable) {
        std::shared_lock<std::shared_mutex> lock(cache.mutex);
        for (const auto& known : cache.hashes)
            if (equalNoCase(known, info.hash)) return true;
    }

    // A descriptor passed in is only borrowed and stays open; the file opened here for want of one
    // belongs to `own` and is closed before the result is logged.
    VL::Platform::UniqueFd own;
    if (imageFd < 0) own = openFileForReading(info.path);
    const int fd = imageFd >= 0 ? imageFd : own.get();
    const FileVersionNumbers version = fd >= 0 ? getFileVersionNumbers(fd) : FileVersionNumbers{};
    // With the present constants 2.0.0.1219 passes, and 2.0.0.1218 fails on its build number
    // without the name being read.
    bool passes = version.major >= CV_MAJOR_VERSION && version.third >= revisionNumber() &&
                  version.build >= CV_BUILD_NUM;
    if (passes) {
        std::wstring name;
        getFileVersionValue(fd, L"ProductName", name);
        passes = isProductName(name);
    }
    own.reset();
    VL_LOG(VL::Enums::LogLevel::DEBUG, LogCategory::MONITOR, L"Own-product test of %s: version %d.%d.%d.%d, %s",
           info.path, static_cast<int>(version.major), static_cast<int>(version.minor),
           static_cast<int>(version.third), static_cast<int>(version.build), passes ? L"passed" : L"failed");
    if (!passes) return false;
    if (hashUsable) {
        // No lock is held while the file is read, so two threads that miss the same hash may both
        // add it; the duplicate only lengthens the search.
        std::unique_lock<std::shared_mutex> lock(cache.mutex);
        cache.hashes.push_back(info.hash);
    }
    return true;
}

}  // namespace VL::ProcessEvaluator
