#pragma once
// A private install folder with a scripted scanner as vl_bin/Siftwell.exe, the agent's
// "Application Path" pointing at it, and the main and scan stores as the default stores (the
// scan store on the install folder's vl_data/Siftwell.db, where the scanner writes).
//
// The scripted scanner records its arguments (one a line) in the file "argv" beside it, then
// does what the file "behaviour" says: "<exit status> <seconds to sleep>", or "hang" to sleep
// (as itself, so a kill leaves nothing behind) until it is killed, or "signal" to die by
// SIGKILL. Its pid goes to "pid".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Registry/Registry.h"
#include "Platform/Text/Utf.h"
#include "VlAgentCommon/Store/StoreFixture.h"

namespace VL::Test {

class ScannerFixture : public StoreFixture {
protected:
    static constexpr const wchar_t* kAgentKey = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent";
    static constexpr const wchar_t* kDiagnosticKey = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent\\Trakel";
    static constexpr const wchar_t* kSystemSid = L"S-1-5-18";

    void SetUp() override
    {
        install = dir / "install";
        std::filesystem::create_directories(install / "vl_bin");
        std::filesystem::create_directories(install / "vl_data");
        ASSERT_TRUE(VL::Platform::Registry::writeValue(
            kAgentKey, L"Application Path", VL::Platform::Registry::Value::string(install.wstring())));
        installScanner();
        behave("212 0");
        mainStore = makeStore<VL::Store::MainStore>("main.db");
        scanStore = std::make_unique<VL::Store::ScanStore>(&Logger::instance(), &lock,
                                                           (install / "vl_data" / "Siftwell.db").wstring(),
                                                           fastTimings());
        ASSERT_TRUE(scanStore->initialize());
        VL::Store::MainStore::setDefaultStore(mainStore.get());
        VL::Store::ScanStore::setDefaultStore(scanStore.get());
    }

    // A scanner program of the test's own: the script below, or any other program text.
    void installScanner(const std::string& text = scannerScript())
    {
        const auto program = install / "vl_bin" / "Siftwell.exe";
        std::ofstream(program, std::ios::trunc) << text;
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }

    static std::string scannerScript()
    {
        return "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               ": > \"$d/argv\"\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/argv\"; done\n"
               "echo $$ > \"$d/pid\"\n"
               "read status pause < \"$d/behaviour\"\n"
               "[ \"$status\" = hang ] && exec sleep 60\n"
               "[ \"$status\" = signal ] && kill -9 $$\n"
               "sleep \"$pause\"\n"
               "exit \"$status\"\n";
    }

    void behave(const std::string& behaviour)
    {
        std::ofstream(install / "vl_bin" / "behaviour", std::ios::trunc) << behaviour << "\n";
    }

    // The scanner's arguments of its last run (argv[1] on); empty when it never ran.
    std::vector<std::string> recordedArgs() const
    {
        std::vector<std::string> args;
        std::ifstream in(install / "vl_bin" / "argv");
        for (std::string line; std::getline(in, line);) args.push_back(line);
        return args;
    }
    bool scannerRan() const { return std::filesystem::exists(install / "vl_bin" / "argv"); }
    void forgetRun() const
    {
        std::filesystem::remove(install / "vl_bin" / "argv");
        std::filesystem::remove(install / "vl_bin" / "pid");
    }
    // The pid the scanner wrote, 0 before it ran.
    pid_t scannerPid() const
    {
        pid_t pid = 0;
        std::ifstream(install / "vl_bin" / "pid") >> pid;
        return pid;
    }

    void addSystemRow(std::int64_t lastScan = -1,
                      VL::Enums::ClientLockdownMode mode = VL::Enums::ClientLockdownMode::Disabled,
                      bool lockdownOn = false)
    {
        E::SettingsEntity row;
        row.UserUUID = L"system-uuid";
        row.UserSID = kSystemSid;
        row.UserName = L"SYSTEM";
        row.LastInventoryScan = lastScan;
        row.RequestedLockdownMode = mode;
        row.IsLockdownEnabled = lockdownOn;
        writeRow(row);
    }
    void writeRow(const E::SettingsEntity& row)
    {
        VL::Store::MainStoreWriter writer(*mainStore);
        auto copy = std::make_unique<E::SettingsEntity>(row);
        ASSERT_GT(writer.addOrUpdateEntity(copy), 0);
        ASSERT_TRUE(writer.commit());
    }
    std::shared_ptr<E::SettingsEntity> systemRow() const
    {
        VL::Store::MainStoreReader reader(*mainStore, false);
        return reader.selectSettingsEntityByUUIDOrSID(kSystemSid);
    }
    void changeSystemRow(const std::function<void(E::SettingsEntity&)>& change)
    {
        auto row = systemRow();
        ASSERT_TRUE(row);
        change(*row);
        writeRow(*row);
    }

    // Inventory rows written into the scanner's database by a store of its own, as the
    // scanner process writes them: the service sees them only after a maintenance or advance.
    void writeInventoryAsScanner(int rows, int first = 0)
    {
        VL::Store::StoreLock otherLock;
        VL::Store::ScanStore other(&Logger::instance(), &otherLock, scanStore->dbFilePath(), fastTimings());
        ASSERT_TRUE(other.initialize());
        VL::Store::ScanStoreWriter writer(other);
        for (int i = first; i < first + rows; ++i) {
            auto entry = std::make_unique<E::InventoryEntity>();
            entry->Hash = hashText(i);
            ASSERT_FALSE(writer.addOrUpdateEntity(entry).empty());
        }
        ASSERT_TRUE(writer.commit());
    }
    static std::wstring hashText(int i)
    {
        std::wostringstream out;
        out.width(40);
        out.fill(L'0');
        out << std::hex << std::uppercase << i;
        return out.str();
    }
    int visibleInventoryRows() const
    {
        VL::Store::ScanStoreReader reader(*scanStore, false);
        return reader.countAll<E::InventoryEntity>();
    }

    std::filesystem::path install;
    std::unique_ptr<VL::Store::MainStore> mainStore;
    std::unique_ptr<VL::Store::ScanStore> scanStore;
};

}  // namespace VL::Test
