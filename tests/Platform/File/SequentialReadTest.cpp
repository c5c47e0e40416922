/*
 * Checks that readSequentially hands a file to a consumer in order and returns the byte count, or
 * -4 when it can't finish. The tests collect the pieces through readBack and compare them with
 * generated contents, at sizes around a piece, with failures of the file, the consumer and the
 * descriptor, and with several threads reading at once.
 */
#include "Platform/File/SequentialRead.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/FileText.h"
#include "support/TempDir.h"

using VL::Platform::readSequentially;

namespace {

// The same size and seed give the same bytes on every run, so a failure can be repeated.
std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
}

// What the consumer was handed, in order, read through a fresh descriptor.
std::int64_t readBack(const std::filesystem::path& path, std::uint64_t size, std::string& got)
{
    // Callers reuse the string, so bytes from an earlier read must go first.
    got.clear();
    const int fd = ::open(path.c_str(), O_RDONLY);
    const std::int64_t result = readSequentially(fd, size, [&](const std::uint8_t* data, std::size_t n) {
        // The bytes are copied out during the call, so nothing depends on the buffer afterwards.
        got.append(reinterpret_cast<const char*>(data), n);
        return true;
    });
    ::close(fd);
    return result;
}

// This is 262144 bytes; the sizes tested lie just below, at and above it, where a lost or doubled
// byte at a boundary would show.
constexpr std::size_t Piece = 256u << 10;

}  // namespace

TEST(SequentialRead, HandsOverEveryByteInOrderAroundThePieceSize)
{
    VL::Test::TempDir dir;
    for (std::size_t size : {std::size_t(0), std::size_t(1), Piece - 1, Piece, Piece + 1, 3 * Piece + 5}) {
        SCOPED_TRACE(size);
        const std::string bytes = randomBytes(size, static_cast<unsigned>(size));
        VL::Test::writeFile(dir / "file", bytes);
        std::string got;
        EXPECT_EQ(readBack(dir / "file", size, got), static_cast<std::int64_t>(size));
        // Plain equality keeps a failure from printing hundreds of thousands of random bytes.
        EXPECT_TRUE(got == bytes);
    }
}

TEST(SequentialRead, ShortFileRefusingConsumerAndBadDescriptorFail)
{
    VL::Test::TempDir dir;
    VL::Test::writeFile(dir / "short", randomBytes(Piece + 10, 1));
    std::string got;
    // The size was taken before the file shrank.
    EXPECT_EQ(readBack(dir / "short", Piece + 11, got), -4);

    const int fd = ::open((dir / "short").c_str(), O_RDONLY);
    int calls = 0;
    // The first call makes calls 1, and 1 < 1 is false, so the consumer refuses at once. The count
    // of 1 shows that it isn't asked again after refusing.
    EXPECT_EQ(readSequentially(fd, Piece + 10, [&](const std::uint8_t*, std::size_t) { return ++calls < 1; }), -4);
    EXPECT_EQ(calls, 1);
    ::close(fd);

    EXPECT_EQ(readSequentially(-1, 10, [](const std::uint8_t*, std::size_t) { return true; }), -4);
}

// Each thread reads with its own buffer: threads reading at once never see each other's bytes.
TEST(SequentialRead, ThreadsReadingAtOnceKeepTheirOwnBytes)
{
    VL::Test::TempDir dir;
    constexpr int Threads = 4;
    std::vector<std::string> contents;
    for (int t = 0; t < Threads; ++t) {
        // Contents differ in seed and length, 524288 bytes for thread 0 and 524388 for thread 1,
        // so bytes from another thread can't match. The vector is complete before the threads
        // start and is only read after that.
        contents.push_back(randomBytes(2 * Piece + 100 * static_cast<std::size_t>(t), 100u + static_cast<unsigned>(t)));
        VL::Test::writeFile(dir / std::to_string(t), contents.back());
    }
    // Each thread writes its own slot and the slots are read after join, so no lock is needed.
    std::vector<int> wrong(Threads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            std::string got;
            for (int round = 0; round < 40; ++round) {
                if (readBack(dir / std::to_string(t), contents[static_cast<std::size_t>(t)].size(), got) < 0 ||
                    got != contents[static_cast<std::size_t>(t)])
                    ++wrong[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(Threads, 0));
}
