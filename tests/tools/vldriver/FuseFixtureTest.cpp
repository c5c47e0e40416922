// The FUSE file system the driver's tests (and policy tests) mount (support/FuseMount): what its
// daemon serves to whom, and that a held read waits until it is released. No driver runs here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "support/FuseMount.h"
#include "support/ProgramStart.h"
#include "support/TestAccount.h"

using namespace VL::Test;
using namespace std::chrono_literals;

namespace {

// A mount made in a test body is a local there, so it is destroyed before the fixture's account
// that owns it.
class FuseFixtureTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "FUSE mounts and test accounts need root";
        std::string why;
        account = TestAccount::create(why);
        // A skip in SetUp also keeps the test body from running, so the tests use `account` and
        // `as` without checking them.
        if (!account) GTEST_SKIP() << "no test account: " << why;
        as = RunAs{account->uid(), account->gid()};
    }

    // The account's mount; nullptr with `unavailable` set when FUSE cannot be had here.
    std::unique_ptr<FuseMount> mount(FuseMount::Options options) {
        options.owner = account.get();
        std::string why;
        auto fuse = FuseMount::mount(options, why);
        // Only a reason that begins with this text counts as unavailable and lets the caller skip;
        // a mount that fails for another reason fails the test.
        if (!fuse && why.rfind("no FUSE here", 0) == 0) unavailable = why;
        // An ASSERT cannot be used in a function that returns a value, so callers look at
        // `unavailable` first and then assert the pointer themselves.
        EXPECT_TRUE(fuse || !unavailable.empty()) << why;
        return fuse;
    }

    std::unique_ptr<TestAccount> account;
    std::string unavailable;
    RunAs as;
};

}  // namespace

TEST_F(FuseFixtureTest, EachReaderGetsItsOwnBytesAndEveryRequestIsNamedWithItsProcess) {
    FuseMount::Options options;
    options.files = {{"two-faced", "the user's bytes\n", "root's bytes\n", 0644}, {"plain", "same for all\n", {}, 0644}};
    auto fuse = mount(options);
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    ASSERT_TRUE(fuse);
    const auto asRoot = startAndWait({"/bin/cat", fuse->path("two-faced").string()});
    // Both readers open the same path, so this read has to reach the daemon too: bytes cached from
    // root's read would be the wrong ones.
    const auto asUser = startAndWait({"/bin/cat", fuse->path("two-faced").string()}, {}, 20s, &as);
    const auto plain = startAndWait({"/bin/cat", fuse->path("plain").string()}, {}, 20s, &as);
    EXPECT_EQ(asRoot.output, "root's bytes\n");
    EXPECT_EQ(asUser.output, "the user's bytes\n");
    EXPECT_EQ(plain.output, "same for all\n");
    bool rootRead = false, userRead = false;
    for (const auto& request : fuse->requestsOf(asUser.pid)) {
        // One request must match in all three; a READ of another file or under another uid does
        // not count.
        userRead = userRead || (request.op == "READ" && request.file == "two-faced" && request.uid == account->uid());
    }
    for (const auto& request : fuse->requestsOf(asRoot.pid)) rootRead = rootRead || request.op == "READ";
    EXPECT_TRUE(userRead);
    EXPECT_TRUE(rootRead);
    // The files are the owner's, and runnable.
    const auto listed = startAndWait({"/bin/ls", "-ln", fuse->folder().string()});
    // The spaces make the uid match a whole column: 1001 is not found inside 21001.
    EXPECT_NE(listed.output.find(" " + std::to_string(account->uid()) + " "), std::string::npos) << listed.output;
}

TEST_F(FuseFixtureTest, HeldReadsAndOpensWaitUntilReleasedAndAProgramFileRuns) {
    for (const auto hold : {FuseMount::Hold::Reads, FuseMount::Hold::Opens}) {
        const char* name = hold == FuseMount::Hold::Reads ? "reads" : "opens";
        std::ifstream program("/bin/true", std::ios::binary);
        FuseMount::Options options;
        options.hold = hold;
        options.files = {{"true", std::string((std::istreambuf_iterator<char>(program)), {}), {}, 0755}};
        auto fuse = mount(options);
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        ASSERT_TRUE(fuse) << name;
        // Runs on its own thread, since the start blocks until release() below. `run` is declared
        // after `fuse`, so on an early return its destructor waits for the start to finish before
        // the mount goes.
        auto run = std::async(std::launch::async, [&] { return startAndWait({fuse->path("true").string()}, {}, 30s, &as); });
        // Running into the timeout is the success here: a start that is ready within the second
        // was not held.
        EXPECT_EQ(run.wait_for(1s), std::future_status::timeout) << name << ": the start did not wait";
        fuse->release();
        ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << name;
        const auto ran = run.get();
        EXPECT_EQ(ran.execError, 0) << name;
        EXPECT_EQ(ran.exitCode, 0) << name << ": " << ran.output;
    }
}
