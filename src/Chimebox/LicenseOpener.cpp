#include "Chimebox/LicenseOpener.h"

#include <wx/utils.h>

#include <cstdlib>

#include "Platform/Text/Utf.h"

namespace VL::Chimebox {

std::string licenseOpener()
{
    const char* opener = std::getenv("VL_CHIMEBOX_OPENER");
    return opener != nullptr && *opener != '\0' ? opener : "xdg-open";
}

bool openLicensePage(const std::wstring& path)
{
    const std::string program = licenseOpener();
    const std::string argument = VL::Platform::Text::toUtf8(path);
    const char* const argv[] = {program.c_str(), argument.c_str(), nullptr};
    // The toolkit reaps the child when it ends; the viewer may outlive this window.
    return wxExecute(argv, wxEXEC_ASYNC | wxEXEC_HIDE_CONSOLE) > 0;
}

}  // namespace VL::Chimebox
