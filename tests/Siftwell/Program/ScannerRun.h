#pragma once
// The scanner as a real program: a private agent root whose install folder the registry
// names, fixture trees to scan, starts of Siftwell.exe (directly, or below a stand-in parent
// the test can end) with its standard output and error caught in files, and what a run left
// behind (exit code, log, scan store rows).
// The including target defines VL_SIFTWELL (the program's path).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Process/ExitCodes.h"
#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Store/Stores.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace VL::Test {

class ScannerRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        namespace fs = std::filesystem;
        fs::create_directories(install);
        ASSERT_TRUE(VL::Platform::Registry::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey,
                                                       L"Application Path",
                                                       VL::Platform::Registry::Value::string(install.wstring())));
        // A scanner whose stand-in parent the test ends is handed to the test.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    void TearDown() override
    {
        for (pid_t pid : _children) {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // A tree of `files` small executables (and as many plain files) in folders of 100.
    std::filesystem::path tree(const std::string& name, int files)
    {
        const auto top = root.path() / name;
        for (int i = 0; i < files; ++i) {
            const auto folder = top / ("d" + std::to_string(i / 100));
            std::filesystem::create_directories(folder);
            std::ofstream(folder / ("f" + std::to_string(i) + ".exe"), std::ios::binary) << "MZ" << i;
            std::ofstream(folder / ("t" + std::to_string(i) + ".txt"), std::ios::binary) << "text " << i;
        }
        return top;
    }

    // Starts the scanner (`program`, a copy of it, when given) with `arguments` as our child.
    // With `withoutDacOverride` it runs without the capabilities that let root pass any
    // folder's permissions, so a folder's mode denies root too.
    pid_t start(const std::vector<std::string>& arguments, bool withoutDacOverride = false,
                const std::string& program = VL_SIFTWELL)
    {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return spawn(argv, withoutDacOverride);
    }

    // Starts the scanner below a stand-in parent (a shell that then sleeps), as the service
    // starts it; the stand-in's pid, the scanner's pid in `scanner`.
    pid_t startBelowParent(const std::vector<std::string>& arguments, pid_t& scanner)
    {
        const auto pidFile = root.path() / "scanner.pid";
        std::filesystem::remove(pidFile);
        std::vector<std::string> argv = {"/bin/sh", "-c", "\"$0\" \"$@\" & echo $! > '" + pidFile.string() + "'; exec sleep 60",
                                         VL_SIFTWELL};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const pid_t parent = spawn(argv, false);
        scanner = -1;
        eventually([&] {
            std::ifstream in(pidFile);
            return static_cast<bool>(in >> scanner);
        });
        if (scanner > 0) _children.push_back(scanner);
        return parent;
    }

    // The exit code (as the scanner speaks of it) of a child, nullopt when it still runs after
    // `timeout` or died by a signal.
    std::optional<std::int32_t> exitCode(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        int status = 0;
        const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
        if (!ended) return std::nullopt;
        std::int32_t code = 0;
        if (!VL::Platform::fromWaitStatus(status, code)) return std::nullopt;
        return code;
    }
    // Ends a stand-in parent and collects it.
    static void end(pid_t pid)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    std::string output() const { return read(root.path() / "stdout.txt"); }
    std::string errors() const { return read(root.path() / "stderr.txt"); }
    std::filesystem::path logFile() const { return install / "vl_logs" / "Siftwell.log"; }
    std::string log() const { return read(logFile()); }
    // Waits for `text` in the log after its first `from` bytes (an earlier run's lines).
    bool waitForLog(const std::string& text, std::size_t from = 0,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const
    {
        return eventually([&] { return log().find(text, from) != std::string::npos; }, timeout);
    }
    // Lines of the log after its first `from` bytes that contain `text`.
    std::size_t logCount(const std::string& text, std::size_t from = 0) const
    {
        const std::string all = log();
        std::size_t count = 0;
        for (std::size_t at = all.find(text, from); at != std::string::npos; at = all.find(text, at + 1)) ++count;
        return count;
    }
    std::filesystem::path database() const { return install / "vl_data" / "Siftwell.db"; }

    // Rows of the committed Inventory table.
    std::size_t inventoryCount()
    {
        VL::Store::StoreLock lock;
        VL::Store::ScanStore store(&::Logger::instance(), &lock, database().wstring());
        EXPECT_TRUE(store.initialize());
        std::size_t rows = 0;
        {
            VL::Store::StoreReader<VL::DBAdapter::ScanDBAdapter> reader(store, false);
            rows = reader.select<VL::DBAdapter::Entities::InventoryEntity>().size();
        }
        store.terminate();
        return rows;
    }

    PrivateRoot root;
    const std::filesystem::path install = root.path() / "agent";
    std::filesystem::path workingDirectory = install;   // of the next start

private:
    static std::string read(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    pid_t spawn(const std::vector<std::string>& arguments, bool withoutDacOverride)
    {
        // Everything the child needs is made before fork: it only redirects, drops and execs.
        const std::string out = (root.path() / "stdout.txt").string();
        const std::string err = (root.path() / "stderr.txt").string();
        const std::string folder = workingDirectory.string();
        std::vector<std::string> copy = arguments;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(folder.c_str()) != 0) ::_exit(120);
            if (withoutDacOverride) {
                // Fails harmlessly without root, where permissions bind anyway.
                ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
                ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
            }
            ::execv(argv[0], argv.data());
            ::_exit(121);
        }
        if (pid > 0) _children.push_back(pid);
        return pid;
    }

    std::vector<pid_t> _children;
};

}  // namespace VL::Test
