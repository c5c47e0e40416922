#pragma once
// Real main, scan and monitor stores in a private agent root, rows to fill them, fixed boundary
// texts and a fixed time zone, so a writer's bytes can be compared exactly.
#include "Keelhold/MIME/CMimeBoundary.h"
#include "Keelhold/MIME/CMimeMessage.h"
#include "Keelhold/MIME/MimeWriter.h"
#include "MimeTestSetup.h"
#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Store/Stores.h"
#include "VlAgentCommon/Strings/StringHelpers.h"
#include "VlAgentCommon/SystemInformation/SystemInformation.h"
#include "support/TempDir.h"

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace VL::Test {

namespace Ent = VL::DBAdapter::Entities;
namespace En = VL::Enums;

// "B1", "B2", ... in the order parts ask for one.
class FixedBoundaries {
public:
    FixedBoundaries() : _scope([this] { return "B" + std::to_string(++_count); }) {}

private:
    int _count = 0;
    CMimeBoundaryScope _scope;
};

inline std::wstring hashNo(int n)
{
    wchar_t text[41];
    std::swprintf(text, 41, L"%040x", n);
    return text;
}

struct FileRows {
    Ent::InventoryEntity inventory;
    std::unique_ptr<Ent::FileAttributesEntity> attributes;   // none: no row
    std::vector<std::vector<Ent::Certificate>> chains;
    std::vector<Ent::LocationsEntity> locations;
    std::vector<Ent::TrustedHashesEntity> trusted;
};

class WriterWorld : public MimeServiceEnvironment {
protected:
    WriterWorld()
        : _tz("TZ", "UTC"),
          main(make<VL::Store::MainStore>("main.db")),
          scan(make<VL::Store::ScanStore>("scan.db")),
          monitor(make<VL::Store::MonitorStore>("monitor.db"))
    {
        system.processorArchitecture = L"x64";
        system.osName = L"Debian GNU/Linux";
        system.osVersion = L"12";
        system.osPatchVersion = L"12.5";
        system.osLocale = L"en-US";
        system.macAddressList = L"001A2B3C4D5E";
        system.ipAddresses = {L"10.0.0.5", L"fe80::1"};
        system.ipAddressText = L"10.0.0.5;fe80::1";
    }

    static Ent::SettingsEntity user(const std::wstring& uuid, const std::wstring& sid)
    {
        Ent::SettingsEntity row;
        row.UserUUID = uuid;
        row.UserSID = sid;
        row.UserName = L"alice";
        row.UserDomain = L"WORKSTATION";
        row.MachineName = L"WORKSTATION";
        row.MachineUUID = L"machine-uuid";
        row.ClientState = En::ClientState::Connected;
        return row;
    }
    static Ent::SettingsEntity systemRow()
    {
        Ent::SettingsEntity row = user(L"system-uuid", L"S-1-5-18");
        row.UserName = L"SYSTEM";
        row.UserDomain = L"NT AUTHORITY";
        return row;
    }

    void addUser(const Ent::SettingsEntity& row)
    {
        VL::Store::MainStoreWriter writer(*main);
        auto copy = std::make_unique<Ent::SettingsEntity>(row);
        ASSERT_GT(writer.addOrUpdateEntity(copy), 0);
        ASSERT_TRUE(writer.commit());
    }

    // The rows of one file beside its Inventory row: attributes, chains and places.
    static void addScanRows(VL::Store::ScanStoreWriter& writer, const FileRows& file)
    {
        if (file.attributes) {
            auto attributes = std::make_unique<Ent::FileAttributesEntity>(*file.attributes);
            attributes->Hash = file.inventory.Hash;
            ASSERT_FALSE(writer.addOrUpdateEntity(attributes).empty());
        }
        for (const auto& certificates : file.chains) {
            auto chain = std::make_unique<Ent::SignaturesEntity>();
            chain->Hash = file.inventory.Hash;
            chain->Certificates = certificates;
            ASSERT_GT(writer.addOrUpdateEntity(chain), 0);
        }
        for (auto location : file.locations) {
            location.Hash = file.inventory.Hash;
            auto row = std::make_unique<Ent::LocationsEntity>(location);
            ASSERT_GT(writer.addOrUpdateEntity(row), 0);
        }
    }

    void addFiles(std::vector<FileRows>& files)
    {
        {
            VL::Store::ScanStoreWriter writer(*scan);
            for (auto& file : files) {
                auto inventory = std::make_unique<Ent::InventoryEntity>(file.inventory);
                ASSERT_FALSE(writer.addOrUpdateEntity(inventory).empty());
                ASSERT_NO_FATAL_FAILURE(addScanRows(writer, file));
            }
            ASSERT_TRUE(writer.commit());
        }
        VL::Store::MonitorStoreWriter writer(*monitor);
        for (auto& file : files) {
            for (auto trusted : file.trusted) {
                trusted.Hash = file.inventory.Hash;
                auto row = std::make_unique<Ent::TrustedHashesEntity>(trusted);
                ASSERT_GT(writer.addOrUpdateEntity(row), 0);
            }
        }
        ASSERT_TRUE(writer.commit());
    }

    static void setAgentValue(const std::wstring& name, const std::wstring& value)
    {
        ASSERT_TRUE(VL::Platform::Registry::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey, name,
                                                      VL::Platform::Registry::Value::string(value)));
    }

    // Serializes the writer's message (debug copy off) and returns the bytes.
    static std::string finish(VL::MIME::MimeWriter& writer)
    {
        std::ostringstream out;
        EXPECT_TRUE(writer.finalize(&out, L"user-uuid", false));
        return out.str();
    }

    // The bytes loaded back as a message; the whole buffer must be one message.
    static std::unique_ptr<CMimeMessage> loadBack(const std::string& bytes)
    {
        auto message = std::make_unique<CMimeMessage>();
        EXPECT_EQ(message->load(bytes.data(), bytes.size()), static_cast<std::int64_t>(bytes.size()));
        return message;
    }

    static std::vector<std::pair<std::string, std::string>> fieldsOf(const CMimeBody& part)
    {
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto& field : part.getFields()) fields.emplace_back(field.getName(), field.getValue());
        return fields;
    }
    // The value of a field, "<none>" when the part has no such field.
    static std::string valueOf(const CMimeBody& part, const std::string& name)
    {
        const CMimeHeaderField* field = part.findField(name);
        return field ? field->getValue() : std::string("<none>");
    }

    PrivateRoot root;
    TempDir dir;

private:
    ScopedEnv _tz;

    template <class Store>
    std::unique_ptr<Store> make(const std::string& file)
    {
        VL::Store::StoreTimings timings;
        timings.openRetryPause = std::chrono::milliseconds(10);
        timings.busyRetryPause = std::chrono::milliseconds(10);
        timings.terminateReaderWait = std::chrono::milliseconds(300);
        auto store = std::make_unique<Store>(&Logger::instance(), &lock, ::fromUtf8((dir / file).string()), timings);
        EXPECT_TRUE(store->initialize());
        return store;
    }

    VL::Store::StoreLock lock;

protected:
    std::unique_ptr<VL::Store::MainStore> main;
    std::unique_ptr<VL::Store::ScanStore> scan;
    std::unique_ptr<VL::Store::MonitorStore> monitor;
    VL::SystemInformation system;
};

}  // namespace VL::Test
