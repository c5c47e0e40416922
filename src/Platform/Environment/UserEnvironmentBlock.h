#pragma once
// The environment a user's programs are judged with (path rules, per-user folders), built from
// facts the user cannot change: the account (passwd: name and home) and the root-owned file
// $VL_ROOT/etc/vlagent/environment (one NAME=value a line, Windows names and Windows-form
// values). Never from a process's own environment, which its user controls.
//
// Block order, the first entry of a name winning for readers that keep the first:
//   per user    USERNAME, USERPROFILE (the real home in Windows form), HOMEDRIVE, HOMEPATH,
//               APPDATA (%USERPROFILE%\.config), LOCALAPPDATA (%USERPROFILE%\.local\share)
//   machine     COMPUTERNAME (the host name in capitals), then the file's entries (per-user
//               names in it are ignored), then the defaults of names the file lacks:
//               SystemDrive=C:, SystemRoot=windir=C:\usr, ProgramFiles=C:\opt,
//               ProgramData=C:\var\lib, TEMP=TMP=C:\tmp
// The file counts only when it is a regular file owned by root (or by the service's own user,
// for runs without root) that neither group nor others may write; otherwise the defaults
// apply. Kept from Windows: the names and value forms. Not kept: registry-held user variables.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace VL::Platform {

class UserEnvironmentBlock {
public:
    // $VL_ROOT/etc/vlagent/environment
    static std::filesystem::path machineFile();

    // "NAME=value" entries in block order; nullopt when the account is not in passwd.
    static std::optional<std::vector<std::wstring>> build(uid_t uid);
    static std::optional<std::vector<std::wstring>> build(uid_t uid, const std::filesystem::path& machineFile);

    // The NAME=value lines of the file's text: blank lines and lines starting with "#" are
    // skipped, a trailing CR is dropped, a line without "=" or with an empty name is ignored.
    static std::vector<std::pair<std::wstring, std::wstring>> parseMachineText(const std::string& text);

    // The Windows form of a home folder ("/home/ann" -> "C:\home\ann"), through the drive map.
    static std::optional<std::wstring> windowsHome(const std::filesystem::path& home);
};

}  // namespace VL::Platform
