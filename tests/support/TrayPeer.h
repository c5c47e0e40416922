#pragma once
// The scripted tray-program peer (tests/peer, the real messenger client) staged where another
// account can run it: <folder>/vl_bin/Trayden.exe with 0755 folders, a work folder anyone may
// write for its scripts, reports and path files; and the JSON lines of its reports.
// The including test target defines VL_TRAY_PEER (the peer program's path).
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Text/Utf.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace VL::Test {

// A folder tree another account can use: the peer staged as vl_bin/Trayden.exe (folders 0755),
// and a work folder anyone may write (scripts, reports, path files).
class PeerStage {
public:
    PeerStage()
    {
        namespace fs = std::filesystem;
        fs::permissions(_dir.path(), fs::perms(0755));
        fs::create_directories(_dir.path() / "vl_bin");
        fs::permissions(_dir.path() / "vl_bin", fs::perms(0755));
        fs::copy_file(VL_TRAY_PEER, program());
        fs::permissions(program(), fs::perms(0755));
        fs::create_directories(work());
        fs::permissions(work(), fs::perms(01777));
    }
    std::filesystem::path program() const { return _dir.path() / "vl_bin" / "Trayden.exe"; }
    std::filesystem::path work() const { return _dir.path() / "work"; }
    std::filesystem::path root() const { return _dir.path(); }
    // The tray program's command as the UI handler gives it.
    std::wstring command() const
    {
        return L"\"" + VL::Platform::Text::fromUtf8(program().string()) + L"\" --locale \"en\"";
    }
    std::filesystem::path script(const std::string& name) const { return work() / (name + ".script"); }
    std::filesystem::path report(const std::string& name) const { return work() / (name + ".report"); }
    void writeScript(const std::string& name, const std::vector<std::string>& lines) const
    {
        std::ofstream out(script(name));
        for (const auto& line : lines) out << line << "\n";
        out.close();
        std::filesystem::permissions(script(name), std::filesystem::perms(0644));
    }

private:
    TempDir _dir;
};

// The JSON lines of one peer's report so far.
inline std::vector<nlohmann::json> reportLines(const std::filesystem::path& path)
{
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
    }
    return lines;
}

inline std::vector<nlohmann::json> events(const std::filesystem::path& path, const std::string& event)
{
    std::vector<nlohmann::json> found;
    for (auto& line : reportLines(path))
        if (line.value("event", "") == event) found.push_back(std::move(line));
    return found;
}

// Waits (bounded) until the report holds `count` lines of `event`.
inline std::vector<nlohmann::json> waitEvents(const std::filesystem::path& path, const std::string& event,
                                              std::size_t count = 1,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    eventually([&] { return events(path, event).size() >= count; }, limit);
    return events(path, event);
}

}  // namespace VL::Test
