// Image hashing against a plain SHA-1 of the same bytes, and signer checks
// of a signed file per second.
#include "Keelhold/FileSignature/SigningFixture.h"

#include "Keelhold/FileSignature/FileSignature.h"
#include "Keelhold/ProcessEvaluator/ProcessQueries.h"
#include "Platform/Registry/Registry.h"
#include "support/TempDir.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#ifdef VL_BENCH_WITH_CRYPTOPP
#include <cryptopp/sha.h>
#endif

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>

namespace {

constexpr std::size_t FileSize = 256u << 20;

struct BigFile {
    VL::Test::TempDir dir;
    std::filesystem::path path = dir / "big.bin";
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(FileSize);
    BigFile()
    {
        std::mt19937_64 random(1);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t v = random();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        VL::Test::writeFile(path, bytes);
    }
};

BigFile& bigFile()
{
    static BigFile file;
    return file;
}

std::string upperHex(const unsigned char* digest, std::size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 15]);
    }
    return out;
}

// The SHA-1 of the file's bytes, computed once outside any timing: every result is checked
// against it, so a wrong or failed hash cannot show as speed.
const std::string& expectedHash()
{
    static const std::string hash = [] {
        const auto& bytes = bigFile().bytes;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
        return upperHex(digest, length);
    }();
    return hash;
}

void HashFileContents(benchmark::State& state)
{
    const int fd = ::open(bigFile().path.c_str(), O_RDONLY);
    if (fd < 0) {
        state.SkipWithError("the file could not be opened");
        return;
    }
    const std::string& expected = expectedHash();
    std::string hash;
    for (auto _ : state) {
        const std::int64_t hashed = VL::ProcessProvider::Process::hashFileContents(fd, hash);
        if (hashed != static_cast<std::int64_t>(FileSize) || hash != expected) {
            state.SkipWithError("hashFileContents gave a wrong result");
            break;
        }
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileSize));
}

void EvpSha1OfBuffer(benchmark::State& state)
{
    const auto& bytes = bigFile().bytes;
    const std::string& expected = expectedHash();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
            state.SkipWithError("EVP_Digest failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    if (upperHex(digest, length) != expected) state.SkipWithError("EVP_Digest gave a wrong result");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileSize));
}

#ifdef VL_BENCH_WITH_CRYPTOPP
void CryptoppSha1OfBuffer(benchmark::State& state)
{
    const auto& bytes = bigFile().bytes;
    CryptoPP::byte digest[CryptoPP::SHA1::DIGESTSIZE];
    for (auto _ : state) {
        CryptoPP::SHA1().CalculateDigest(digest, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(digest);
    }
    if (upperHex(digest, sizeof digest) != expectedHash()) state.SkipWithError("Crypto++ gave a wrong result");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileSize));
}
BENCHMARK(CryptoppSha1OfBuffer)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#endif

void SignerVerifications(benchmark::State& state)
{
    VL::Test::PrivateRoot root;
    VL::Test::TempDir dir;
    auto ca = VL::Test::makeCertificate({{"CN", "Bench Root"}}, -1, 3650, nullptr, true, 1);
    auto leaf = VL::Test::makeCertificate({{"C", "DE"}, {"O", "Bench"}, {"CN", "Bench Signer"}}, -1, 365, &ca, false, 2);
    VL::Test::writePem(dir / "ca.pem", {}, ca);
    VL::Test::writePem(dir / "leaf.pem", dir / "leaf.key", leaf);
    VL::Test::PeShape shape;
    shape.version = VL::Test::VersionShape{};
    shape.code.assign(512 * 1024, 0x90);  // a half-megabyte image
    VL::Test::writeFile(dir / "in.exe", VL::Test::buildPe(shape));
    if (!VL::Test::sign(dir / "in.exe", dir / "signed.exe", dir / "leaf.pem", dir / "leaf.key")) {
        state.SkipWithError("osslsigncode failed");
        return;
    }
    VL::Platform::Registry::writeValue(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent",
                                       FileSignature::TrustStoreValue,
                                       VL::Platform::Registry::Value::string((dir / "ca.pem").wstring()));
    const int fd = ::open((dir / "signed.exe").c_str(), O_RDONLY);
    if (fd < 0) {
        state.SkipWithError("the signed file could not be opened");
        return;
    }
    int status = 0;
    for (auto _ : state) {
        FileSignature signature;
        status = signature.verify(L"", fd).status;
        benchmark::DoNotOptimize(status);
    }
    ::close(fd);
    if (status != 1) state.SkipWithError("the fixture did not verify");
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(HashFileContents)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(EvpSha1OfBuffer)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(SignerVerifications)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK_MAIN();
