/*
 * Gathers a file's facts through one descriptor, with collectFileInfo as the sequence that calls
 * the other helpers. The hash, size, times and owner are taken for every file; the signer and
 * version resource only when the content is recognised as a PE image. A failed hash or attribute
 * read throws, while a missing resource, signer or owner just leaves its fields empty. The
 * resource is parsed once and serves both the strings and the two version numbers.
 */
#include "Siftwell/FileFacts/CollectFileInfo.h"

#include "Keelhold/FileSignature/FileFacts.h"
#include "Keelhold/FileSignature/FileSignature.h"
#include "Platform/File/ExecutableImage.h"
#include "Platform/File/SequentialRead.h"
#include "Platform/PE/ByteSource.h"
#include "Platform/PE/VersionResource.h"
#include "Platform/Text/Hex.h"
#include "Platform/Text/NoCase.h"
#include "Siftwell/FileFacts/FileOwner.h"

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace VL::Scan {

namespace {

// Lets unique_ptr free the digest context on every way out of computeFileHash, the throwing ones
// included.
struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Widens char by char, which is right for ASCII only; the hexadecimal digits passed here meet
// that.
std::wstring widen(const std::string& ascii)
{
    return std::wstring(ascii.begin(), ascii.end());
}

std::wstring versionText(std::uint32_t high, std::uint32_t low)
{
    return std::to_wstring(high >> 16) + L"." + std::to_wstring(high & 0xFFFF) + L"." + std::to_wstring(low >> 16) +
           L"." + std::to_wstring(low & 0xFFFF);
}

std::optional<VL::Platform::VersionResource> resourceOf(int fd)
{
    const VL::Platform::FileByteSource source(fd);
    if (!source.valid()) return std::nullopt;
    return VL::Platform::VersionResource::read(source);
}

std::wstring numberOf(const VL::Platform::VersionResource& resource, bool fileKind)
{
    // A resource may lack the fixed block that carries the numbers; its strings can still be
    // filled.
    if (!resource.fixed()) return {};
    const auto& fixed = *resource.fixed();
    return fileKind ? versionText(fixed.fileVersionMS, fixed.fileVersionLS)
                    : versionText(fixed.productVersionMS, fixed.productVersionLS);
}

// The five strings of the first translation; all empty without a translation table.
void readVersionStrings(const VL::Platform::VersionResource& resource, FileRecord& record)
{
    if (resource.translations().empty()) return;
    const auto& first = resource.translations().front();
    auto text = [&](const wchar_t* key) {
        // A string the resource does not have becomes an empty text, not an error.
        return resource.string(first.language, first.codePage, key).value_or(std::wstring());
    };
    record.originalFileName = text(L"OriginalFilename");
    record.fileDescription = text(L"FileDescription");
    record.companyName = text(L"CompanyName");
    record.legalCopyright = text(L"LegalCopyright");
    // Language 0 gets a fixed name without a lookup; 1033 becomes the looked-up name followed by "
    // (1033)".
    record.language = first.language == 0
                          ? std::wstring(L"Neutral (0)")
                          : VL::Platform::languageName(first.language) + L" (" + std::to_wstring(first.language) + L")";
}

// Appends two entries or none, so a chain never holds a signer without its issuer.
void readSigner(int fd, const std::wstring& path, FileRecord& record)
{
    FileSignature signature;
    const SignerInfo info = signature.verify(path, fd);
    // A chain exists when the trust check succeeded or only found a certificate out of date.
    if (!info.isTrusted || info.subject.empty()) return;
    record.chain.push_back({info.subject, info.notBefore, info.notAfter});
    record.chain.push_back({info.issuer, 0, 0});
}

}  // namespace

std::wstring computeFileHash(int fd)
{
    const VL::Platform::FileByteSource source(fd);
    if (!source.valid()) throw std::system_error(EBADF, std::generic_category(), "cannot read the file for its hash");
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 is not available");
    // Returning false tells the reader that the digest refused a block.
    const auto feed = [&](const std::uint8_t* data, std::size_t count) {
        return EVP_DigestUpdate(ctx.get(), data, count) == 1;
    };
    if (VL::Platform::readSequentially(source.fd(), source.size(), feed) < 0)
        throw std::system_error(EIO, std::generic_category(), "the file could not be read to its end");
    // The buffer fits the largest digest OpenSSL has; the final call sets length to the 20 bytes
    // of SHA-1, which become 40 digits.
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    return widen(VL::Platform::Text::toHex(digest, length, VL::Platform::Text::HexCase::Upper));
}

void splitFilePath(const std::wstring& path, std::wstring& folder, std::wstring& fileName)
{
    // Either separator counts, so Windows and Linux paths both split. In "C:\dir\file" the last
    // one is at index 6, giving folder "C:\dir"; in "C:\file" it is at index 2, so three
    // characters are kept.
    const auto last = path.find_last_of(L"\\/");
    if (last == std::wstring::npos) {
        folder.clear();
        fileName = path;
        return;
    }
    fileName = path.substr(last + 1);
    // A drive root ("C:\") keeps its separator.
    folder = (last == 2 && path.size() > 2 && path[1] == L':') ? path.substr(0, 3) : path.substr(0, last);
}

std::wstring getFileVersionNumber(int fd, const std::wstring& kind)
{
    const auto resource = resourceOf(fd);
    if (!resource) return {};
    return numberOf(*resource, VL::Platform::Text::equalsNoCase(kind, L"file"));
}

void collectFileInfo(int fd, const std::wstring& path, FileRecord& record)
{
    // Comes first because it reads the whole file: when that fails, no other field has been
    // touched. Pass a fresh record, since chain entries are appended and facts not found keep
    // their old values.
    record.hash = computeFileHash(fd);
    // An empty path leaves folder and fileName as they were.
    if (!path.empty()) splitFilePath(path, record.folder, record.fileName);
    const bool pe = VL::Platform::executableKind(fd) == VL::Platform::ExecutableKind::Pe;
    if (pe) readSigner(fd, path, record);
    const auto resource = pe ? resourceOf(fd) : std::nullopt;
    if (resource) readVersionStrings(*resource, record);
    FileAttributeData data;
    if (!getFileAttributeData(fd, data)) throw std::system_error(errno, std::generic_category(), "cannot read the file's size");
    record.size = data.size;
    if (resource) {
        record.fileVersion = numberOf(*resource, true);
        record.productVersion = numberOf(*resource, false);
    }
    // The time conversion also yields the access time, which the record has no field for, so it is
    // dropped.
    std::int64_t accessed = -1;
    fileTimesToUnixSeconds(data, record.created, record.lastModified, accessed);
    record.owner = getFileOwner(fd);
}

}  // namespace VL::Scan
