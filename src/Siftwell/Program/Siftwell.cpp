#include "Siftwell/Program/Siftwell.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>

#include "Platform/Console/UsageError.h"
#include "Platform/Process/ProcessHandle.h"
#include "Platform/Protection/Protection.h"
#include "Platform/Text/Utf.h"
#include "Siftwell/Driver/ProgramPaths.h"
#include "Siftwell/Driver/VlScan.h"
#include "Siftwell/Program/Arguments.h"
#include "Siftwell/Program/ProgramSetup.h"
#include "Siftwell/Program/ScanGlobals.h"
#include "Siftwell/Program/ScanRoots.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Registry/InstallFolder.h"

using VL::Enums::LogLevel;

// The program's own lines name the function "main", whichever of its helpers writes them.
#define MAIN_LOG(level, ...)                                                                       \
    do {                                                                                           \
        ::Logger& mainLogger_ = ::Logger::instance();                                              \
        if (mainLogger_.wants(::VL::LoggerDetail::toInt(level))) {                                 \
            static const ::VL::LoggerDetail::CallSite mainSite_(__FILE__, "int main(int, char**)"); \
            mainLogger_.Log((level), mainSite_.file(), mainSite_.function(), __LINE__,             \
                            LogCategory::GENERAL, __VA_ARGS__);                                    \
        }                                                                                          \
    } while (0)

namespace VL::Scan {

namespace {

constexpr const char* kVersionText = "2.0.0.1219";
constexpr int kFirstLogPauseMs = 1000;
constexpr int kParentWatchMs = 1000;

// The log level's name as the Logger applies it ("" while it has none).
const char* appliedLevelName()
{
    try {
        return VL::Enums::toString(static_cast<LogLevel>(::Logger::instance().level()));
    } catch (const std::exception&) {
        return "";
    }
}

// Until the scan thread has ended: a parent that ends (or a wait on it that fails) stops the
// walk; a stop request ends the watch.
void watchParent(VlScan& driver, const VL::Platform::ProcessHandle& parent)
{
    while (!driver.scanFinished() && !driver.interrupted()) {
        const VlScan::Wake wake = driver.waitForScanOr(parent.pollFd(), kParentWatchMs);
        if (wake == VlScan::Wake::Other || wake == VlScan::Wake::Failed) {
            driver.walker().abort();
            driver.setInterrupted();
            MAIN_LOG(LogLevel::INFO, L"Parent process is gone. Scanning is interrupted.");
            return;
        }
    }
}

// A stopped scan: no feedback; the walk ends at its next check and commits nothing. The
// abort is set again each pass, so a stop that came before the walk began is kept.
void waitForStoppedScan(VlScan& driver)
{
    while (!driver.scanFinished()) {
        driver.walker().abort();
        driver.waitForScan(kParentWatchMs);
    }
    driver.joinScanThread();
}

// Scans with the parent watch and sets the driver's exit code; the scan thread has ended
// when this returns normally.
void scan(VlScan& driver, const VL::Platform::ProcessHandle& parent)
{
    driver.doScan();
    MAIN_LOG(LogLevel::WARN, L"Scan is started and running.");
    DbgPrintW(L"Scan is started and running.");
    watchParent(driver, parent);
    if (!driver.interrupted())
        driver.finalize();
    else
        waitForStoppedScan(driver);
}

std::string program(int argc, char** argv) { return VL::Platform::Console::programName(argc, argv, "Siftwell.exe"); }

// Each root of the scan path that is no folder is named on standard error and in the log. A
// scan path none of whose roots is there ends the run before the store is touched: the walk
// would replace the inventory with an empty one and report it complete.
bool scanRootsPresent(int argc, char** argv)
{
    const auto roots = scanRoots(programScanPath());
    bool any = roots.empty();
    for (const auto& root : roots) {
        if (root.exists) {
            any = true;
            continue;
        }
        const std::string where = root.folder && root.given[0] != L'/' ? " (" + root.folder->string() + ")" : "";
        VL::Platform::Console::tellUsageError(std::cerr, program(argc, argv),
                                              "the scan root '" + VL::Platform::Text::toUtf8(root.given) + "'" + where +
                                                  " is no folder");
        MAIN_LOG(LogLevel::WARN, L"The scan root %s is no folder.", root.given);
    }
    if (!any) MAIN_LOG(LogLevel::ERROR, L"None of the scan roots is a folder. EXIT");
    return any;
}

// Steps after the log set-up; -1 for every failure before the scan.
std::int32_t runWithLog(int argc, char** argv, LoggerSettings& settings)
{
    if (validateArguments(argc, argv, settings) != 0) {
        MAIN_LOG(LogLevel::INFO, L"Invalidated arguments");
        return -1;
    }
    try {
        ::Logger::instance().Init(settings);
    } catch (const std::exception& e) {
        // A level text that names no level.
        std::cerr << "Error: " << e.what() << "\n";
        MAIN_LOG(LogLevel::ERROR, L"The Siftwell was started with invalid options: %S", e.what());
        return -1;
    }
    MAIN_LOG(LogLevel::INFO, L"%s %d %d, level in logger %S", settings.level,
           settings.maxSizeMegabytes, settings.keepDays, appliedLevelName());
    if (!scanRootsPresent(argc, argv)) return -1;

    DbgPrintW(L"Call to init Store");
    ::ScanGlobals& globals = ::ScanGlobals::instance();
    if (!globals.scanStore->initialize()) {
        MAIN_LOG(LogLevel::INFO, L"DB initialized failed");
        return -1;
    }

    auto driver = std::make_shared<VlScan>(programScanPath());
    if (!driver->messengerUsed())
        MAIN_LOG(LogLevel::INFO, L"It's not using shared memory");

    const auto parent = getParentProcessHandle();
    if (!parent) {
        MAIN_LOG(LogLevel::WARN, L"Parent process is not existing before start scanning. EXIT");
    } else if (driver->messengerUsed() && !driver->messengerEstablished()) {
        MAIN_LOG(LogLevel::ERROR, L"Cannot establish communication channel to Keelhold. EXIT");
        globals.scanStore->terminate();
        return -1;
    } else {
        try {
            std::cout << scanPlanLine(program(argc, argv), programScanPath()) << std::endl;
            scan(*driver, *parent);
        } catch (const std::exception& e) {
            MAIN_LOG(LogLevel::ERROR, L"Unexpected error during scanning. Err = %S", e.what());
            // The store ends next: the walk must have stopped by then.
            driver->walker().abort();
            waitForStoppedScan(*driver);
        }
    }
    globals.scanStore->terminate();
    MAIN_LOG(LogLevel::INFO, L"***** SIFTWELL EXIT SUCCESSFULLY *****");
    const std::int32_t exitCode = driver->exitCode();
    driver.reset();
    return exitCode;
}

}  // namespace

std::int32_t runSiftwell(int argc, char** argv)
{
    getParentProcessHandle();   // opened now, while it is surely the one that started us
    if (isDebugScan()) setDebugSwitch(true);
    VL::Platform::Protection::denyAccessToOwnUser();
    DbgPrintW(L"***** SIFTWELL HAS BEEN STARTED *****");
    try {
        LoggerSettings settings;
        settings.logFolder = logFolder();
        DbgPrintW(L"Siftwell log path = %s", settings.logFolder);
        settings.level = L"DEBUG";
        settings.maxSizeMegabytes = 5;
        settings.keepDays = 7;
        ::Logger::instance().Init(settings);
        VL::logInstallFolderOrigin();
        std::this_thread::sleep_for(std::chrono::milliseconds(kFirstLogPauseMs));
        MAIN_LOG(LogLevel::INFO, L"***** SIFTWELL HAS BEEN STARTED, VERSION=%S *****", kVersionText);
        return runWithLog(argc, argv, settings);
    } catch (const std::exception& e) {
        // The set-up failed (the store could not be built, a second default store): an
        // orderly end with the failure code.
        std::cerr << "Error: " << e.what() << "\n";
        MAIN_LOG(LogLevel::ERROR, L"Unexpected error during scanning. Err = %S", e.what());
        return -1;
    }
}

}  // namespace VL::Scan
