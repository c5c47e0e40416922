// Image hashing against its anchor, alternating in the same run: hashFileContents over a cached
// 256 MiB file against `openssl speed -evp sha1 -bytes 1048576`, the library hashing one
// buffer that stays in the core's cache (target: at least 0.92 of it). Every hash is checked
// against the SHA-1 of the file's bytes. Prints "RESULT name=value" lines and exits 1 when a
// check fails, 2 when only the target was missed; then the Google Benchmark figures (the same
// hashing, SHA-1 of the bytes in memory, signer checks per second).
//
//   image_bench [--rounds N] [benchmark options]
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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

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
        // Writable by its group: a file only root can change would be hashed once and then
        // served from the image hash cache, and the read itself is what is timed here.
        ::chmod(path.c_str(), 0664);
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

// openssl's own figure in GB/s (its "k" are thousands of bytes), or a negative value.
double opensslSpeed(int seconds)
{
    const std::string command =
        "openssl speed -evp sha1 -bytes 1048576 -seconds " + std::to_string(seconds) + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    double thousands = -1;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        double value = 0;
        if (std::sscanf(line, "sha1 %lfk", &value) == 1) thousands = value;
    }
    ::pclose(pipe);
    return thousands < 0 ? -1 : thousands * 1000.0 / 1e9;
}

// hashFileContents over the cached file for about `seconds`, in GB/s; negative after a wrong hash.
double hashSpeed(int seconds)
{
    const int fd = ::open(bigFile().path.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    std::string hash;
    std::uint64_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    bool right = true;
    while (right && elapsed < seconds) {
        right = VL::ProcessProvider::Process::hashFileContents(fd, hash) == static_cast<std::int64_t>(FileSize) &&
                hash == expectedHash();
        bytes += FileSize;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    ::close(fd);
    return right ? static_cast<double>(bytes) / elapsed / 1e9 : -1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Alternating rounds of the anchor and the file hashing; the exit code of the comparison.
int compareWithOpenssl(int rounds)
{
    expectedHash();                 // the file exists and is in the page cache from here on
    if (hashSpeed(1) < 0) {          // and every page of it has been read once
        std::fprintf(stderr, "CHECK FAILED: hashFileContents gave a wrong hash\n");
        return 1;
    }
    std::vector<double> anchor, hashing;
    for (int round = 0; round < rounds; ++round) {
        anchor.push_back(opensslSpeed(2));
        hashing.push_back(hashSpeed(2));
        std::printf("round %d: openssl speed %.3f GB/s, hashFileContents %.3f GB/s\n", round + 1, anchor.back(),
                    hashing.back());
        std::fflush(stdout);
    }
    const bool anchored = *std::min_element(anchor.begin(), anchor.end()) > 0;
    const bool right = *std::min_element(hashing.begin(), hashing.end()) > 0;
    const double ratio = anchored && right ? median(hashing) / median(anchor) : 0;
    std::printf("RESULT hash_file_gbps=%.3f\n", median(hashing));
    std::printf("RESULT hash_anchor_gbps=%.3f\n", median(anchor));
    std::printf("RESULT hash_ratio=%.3f\n", ratio);
    std::printf("RESULT hash_correct=%d\n", right ? 1 : 0);
    std::printf("RESULT hash_within_target=%d\n", ratio >= 0.92 ? 1 : 0);
    if (!anchored) std::fprintf(stderr, "CHECK FAILED: openssl speed gave no figure\n");
    if (!right) std::fprintf(stderr, "CHECK FAILED: hashFileContents gave a wrong hash\n");
    if (!anchored || !right) return 1;
    return ratio >= 0.92 ? 0 : 2;
}

}  // namespace

BENCHMARK(HashFileContents)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(EvpSha1OfBuffer)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(SignerVerifications)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

int main(int argc, char** argv)
{
    int rounds = 5;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (i + 1 < argc && std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(1, std::atoi(argv[++i]));
            continue;
        }
        rest.push_back(argv[i]);
    }
    const int compared = compareWithOpenssl(rounds);
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return compared;
}
