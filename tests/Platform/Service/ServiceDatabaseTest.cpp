// The service database in the registry stand-in, without running anything.
#include <gtest/gtest.h>

#include "Platform/Registry/Registry.h"
#include "Platform/Service/ServiceDatabase.h"
#include "support/TempDir.h"

namespace Svc = VL::Platform::Service;
namespace Reg = VL::Platform::Registry;
namespace Error = VL::Platform::Service::Error;

namespace {

// Exercises the service manager interface against a database held in registry values, checking
// results both through its own queries and by reading the stored values directly. Each test sets
// up a PrivateRoot before it opens a manager, then creates or opens services through that manager.
// The manager calls report failure through the shared error argument, while calls on a service
// return their code directly, with 0 for success. This helper supplies a valid configuration, and
// tests that need a bad or different one change a field of their own copy.
Svc::ServiceConfig processConfig() {
    Svc::ServiceConfig c;
    c.type = Svc::ServiceType::OwnProcess;
    c.startType = Svc::StartType::Auto;
    c.imagePath = L"\"/opt/x y/prog\" --mode SVC";
    c.displayName = L"Display";
    c.description = L"About it";
    return c;
}

}  // namespace

TEST(ServiceDatabase, CreateQueryDeleteRoundTrip) {
    // Declared first so that it is destroyed last, after the manager and the service handles that
    // work inside it.
    VL::Test::PrivateRoot root;
    // Starts at a nonzero value so that the check for 0 below proves open() writes the code on
    // success too.
    std::uint32_t error = 99;
    const auto manager = Svc::Manager::open(error);
    ASSERT_TRUE(manager);
    EXPECT_EQ(error, 0u);

    const auto created = manager->createService(L"Probe", processConfig(), error);
    ASSERT_TRUE(created);
    const std::wstring key = L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Probe";
    // The command line must be stored whole, with its quotes and arguments, and as an expandable
    // string rather than a plain one.
    EXPECT_EQ(Reg::readValue(key, L"ImagePath"), Reg::Value::expandString(L"\"/opt/x y/prog\" --mode SVC"));
    EXPECT_EQ(Reg::readValue(key, L"Type"), Reg::Value::dword(0x10));
    EXPECT_EQ(Reg::readValue(key, L"Start"), Reg::Value::dword(2));
    // processConfig() names no account, so this value has to come from a default.
    EXPECT_EQ(Reg::readValue(key, L"ObjectName"), Reg::Value::string(L"LocalSystem"));

    // Names ignore case, as on Windows.
    const auto opened = manager->openService(L"PROBE", error);
    ASSERT_TRUE(opened);
    Svc::ServiceConfig read;
    EXPECT_EQ(opened->queryConfig(read), 0u);
    EXPECT_EQ(read.imagePath, processConfig().imagePath);
    EXPECT_EQ(read.displayName, L"Display");
    EXPECT_EQ(read.description, L"About it");
    EXPECT_EQ(read.startType, Svc::StartType::Auto);

    // The duplicate check ignores case as well: "probe" collides with the existing "Probe".
    EXPECT_FALSE(manager->createService(L"probe", processConfig(), error));
    EXPECT_EQ(error, Error::ServiceExists);

    Svc::ServiceStatus status;
    EXPECT_EQ(opened->queryStatus(status), 0u);
    EXPECT_EQ(status.currentState, Svc::State::Stopped);
    // A service that was never started is Stopped, so there is nothing to receive the stop
    // request.
    EXPECT_EQ(opened->control(Svc::Control::Stop, &status), Error::NotActive);

    EXPECT_EQ(opened->remove(), 0u);
    EXPECT_FALSE(Reg::keyExists(key));
    // The handle outlives its service. A second removal through it reports the missing service
    // instead of succeeding again.
    EXPECT_EQ(opened->remove(), Error::DoesNotExist);
    EXPECT_FALSE(manager->openService(L"Probe", error));
    EXPECT_EQ(error, Error::DoesNotExist);
}

TEST(ServiceDatabase, RefusesWhatWindowsRefuses) {
    VL::Test::PrivateRoot root;
    std::uint32_t error = 0;
    const auto manager = Svc::Manager::open(error);
    ASSERT_TRUE(manager);
    // An empty name, both kinds of slash, the parent folder name and a control character are each
    // refused.
    for (const wchar_t* name : {L"", L"a/b", L"a\\b", L"..", L"tab\tname"}) {
        EXPECT_FALSE(manager->createService(name, processConfig(), error));
        EXPECT_EQ(error, Error::InvalidParameter);
        EXPECT_FALSE(manager->openService(name, error));
    }
    auto noImage = processConfig();
    noImage.imagePath.clear();
    EXPECT_FALSE(manager->createService(L"NoImage", noImage, error));
    EXPECT_EQ(error, Error::InvalidParameter);
    // A program path Linux cannot run (PATH_MAX, NAME_MAX) would fail every start.
    for (const std::wstring& program : {L"/" + std::wstring(4095, L'a'), L"/opt/" + std::wstring(256, L'b') + L"/x",
                                        L"/opt/" + std::wstring(128, L'\u00fc') + L"/x", std::wstring(L"   ")}) {
        // The lengths sit just past the limits: "/" plus 4095 letters is 4096 characters, which
        // leaves no room in PATH_MAX for the terminating null, and 256 letters exceed a NAME_MAX
        // of 255. The 128 "ü" are also 256 bytes in UTF-8, so counting characters instead of bytes
        // would let them through.
        auto tooLong = processConfig();
        tooLong.imagePath = L"\"" + program + L"\" --mode SVC";
        // The blank case goes in without quotes or arguments, so the whole command line holds no
        // program at all.
        if (program == L"   ") tooLong.imagePath = program;
        EXPECT_FALSE(manager->createService(L"TooLong", tooLong, error)) << program.size();
        EXPECT_EQ(error, Error::InvalidParameter);
    }
    auto longest = processConfig();
    // Exactly 255 bytes in one path component is still allowed, which pins the limit from the
    // other side.
    longest.imagePath = L"\"/opt/" + std::wstring(255, L'c') + L"\" --x";
    EXPECT_TRUE(manager->createService(L"Longest", longest, error));
    auto bootProcess = processConfig();
    bootProcess.startType = Svc::StartType::Boot;
    EXPECT_FALSE(manager->createService(L"Boot", bootProcess, error));
    EXPECT_EQ(error, Error::InvalidParameter);

    // Boot and system start are for drivers only; nothing above disabled.
    const auto process = manager->createService(L"Process", processConfig(), error);
    auto driverConfig = processConfig();
    driverConfig.type = Svc::ServiceType::KernelDriver;
    const auto driver = manager->createService(L"Driver", driverConfig, error);
    // Both handles are dereferenced in the loop below, so the test stops here if either creation
    // failed.
    ASSERT_TRUE(process && driver);
    struct Case {
        Svc::StartType type;
        std::uint32_t process;
        std::uint32_t driver;
    };
    // The order matters: Disabled is the last accepted value and the invalid 5 comes after it, so
    // the checks after the loop also show that a refused change leaves the stored start type
    // alone.
    const Case cases[] = {
        {Svc::StartType::Boot, Error::InvalidParameter, 0},
        {Svc::StartType::System, Error::InvalidParameter, 0},
        {Svc::StartType::Auto, 0, 0},
        {Svc::StartType::Demand, 0, 0},
        {Svc::StartType::Disabled, 0, 0},
        {static_cast<Svc::StartType>(5), Error::InvalidParameter, Error::InvalidParameter},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(process->changeStartType(c.type), c.process) << static_cast<int>(c.type);
        EXPECT_EQ(driver->changeStartType(c.type), c.driver) << static_cast<int>(c.type);
    }
    Svc::ServiceConfig read;
    driver->queryConfig(read);
    EXPECT_EQ(read.startType, Svc::StartType::Disabled);
    // The process service also ended the loop as Disabled, so start() is refused for that reason.
    EXPECT_EQ(process->start(), Error::ServiceDisabled);
}

TEST(ServiceDatabase, AManagerOpenedForQueryChangesNothing) {
    VL::Test::PrivateRoot root;
    std::uint32_t error = 0;
    const auto admin = Svc::Manager::open(error);
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin->createService(L"Held", processConfig(), error));
    const auto reader = Svc::Manager::open(error, Svc::Access::Query);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->createService(L"Other", processConfig(), error));
    EXPECT_EQ(error, Error::AccessDenied);
    // No access is passed here; the service handle takes it from the manager that opened it.
    const auto held = reader->openService(L"Held", error);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->access(), Svc::Access::Query);

    Svc::ServiceConfig config;
    Svc::FailureActions actions;
    Svc::ServiceStatus status;
    EXPECT_EQ(held->queryConfig(config), 0u);
    EXPECT_EQ(config.imagePath, processConfig().imagePath);
    EXPECT_EQ(held->queryFailureActions(actions), 0u);
    EXPECT_EQ(held->queryStatus(status), 0u);
    // The initializers run in order while the table is built, so all seven calls are made before
    // the first result is checked. The service is stopped, yet stop must answer AccessDenied and
    // not NotActive, so the access check comes first.
    const struct {
        const char* what;
        std::uint32_t result;
    } refused[] = {
        {"remove", held->remove()},
        {"start", held->start()},
        {"stop", held->control(Svc::Control::Stop)},
        {"interrogate", held->control(Svc::Control::Interrogate)},
        {"start type", held->changeStartType(Svc::StartType::Disabled)},
        {"description", held->setDescription(L"changed")},
        {"failure actions", held->setFailureActions(actions)},
    };
    for (const auto& r : refused) EXPECT_EQ(r.result, Error::AccessDenied) << r.what;
    // Reading again shows that the refused calls wrote nothing, beyond returning the right code.
    EXPECT_EQ(held->queryConfig(config), 0u);
    EXPECT_EQ(config.description, L"About it");
    EXPECT_EQ(config.startType, Svc::StartType::Auto);

    // Nothing is made for a reader: a database that does not exist yet has no services.
    VL::Test::PrivateRoot empty;
    const auto nothing = Svc::Manager::open(error, Svc::Access::Query);
    // Opening for query succeeds even without a database; only looking up a service fails.
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->openService(L"Held", error));
    EXPECT_EQ(error, Error::DoesNotExist);
    EXPECT_FALSE(std::filesystem::exists(empty.registryDir()));
}

TEST(ServiceDatabase, FailureActionsKeepTheirWindowsForm) {
    VL::Test::PrivateRoot root;
    std::uint32_t error = 0;
    const auto manager = Svc::Manager::open(error);
    const auto service = manager->createService(L"Actions", processConfig(), error);
    ASSERT_TRUE(service);
    Svc::FailureActions none;
    // Failure actions that were never set are not an error but an empty list.
    EXPECT_EQ(service->queryFailureActions(none), 0u);
    EXPECT_TRUE(none.actions.empty());

    Svc::FailureActions set;
    set.resetPeriodSeconds = 86400;
    set.rebootMessage = L"going down";
    set.command = L"/bin/echo failed";
    set.actions = {{Svc::FailureAction::Type::Restart, 0}, {Svc::FailureAction::Type::Restart, 60000},
                   {Svc::FailureAction::Type::None, 0}};
    EXPECT_EQ(service->setFailureActions(set), 0u);
    const auto raw = Reg::readValue(L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Actions", L"FailureActions");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->type, Reg::ValueType::Binary);
    // A 20 byte header is followed by 8 bytes for each action, so three actions take 44 bytes.
    ASSERT_EQ(raw->data.size(), 20u + 3 * 8);
    // Numbers are stored low byte first: 86400 is 0x015180, so the bytes are 0x80, 0x51, 0x01.
    EXPECT_EQ(raw->data[0] | raw->data[1] << 8 | raw->data[2] << 16, 86400);
    EXPECT_EQ(raw->data[12], 3);                 // action count
    // The second action begins at 20 + 8 = 28 with its type, and its delay follows four bytes
    // later at 32.
    EXPECT_EQ(raw->data[28], 1);                 // second action: restart...
    EXPECT_EQ(raw->data[32] | raw->data[33] << 8, 60000 & 0xffff);  // ...after 60 s

    // Unchanged texts stay, an empty command clears it.
    Svc::FailureActions next;
    // rebootMessage is left unset, which keeps the stored text, whereas an empty string removes
    // the command.
    next.command = L"";
    next.actions = {{Svc::FailureAction::Type::Restart, 0}};
    EXPECT_EQ(service->setFailureActions(next), 0u);
    Svc::FailureActions read;
    EXPECT_EQ(service->queryFailureActions(read), 0u);
    EXPECT_EQ(read.rebootMessage, std::optional<std::wstring>(L"going down"));
    EXPECT_FALSE(read.command);
    // The list is replaced, not merged: one action remains of the former three.
    EXPECT_EQ(read.actions, next.actions);

    // A damaged value reads as no actions.
    Reg::writeValue(L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Actions", L"FailureActions",
                    Reg::Value::binary({1, 2, 3}));
    // Three bytes cannot hold the header. The query still succeeds, and it must empty the list
    // that read kept from the previous query.
    EXPECT_EQ(service->queryFailureActions(read), 0u);
    EXPECT_TRUE(read.actions.empty());
}
