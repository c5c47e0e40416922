#pragma once
// The URL of a page of the web folder: "file://" + folder + page + "?&userPath=" + per-user
// folder, with the paths percent-encoded (UTF-8 bytes), so a space, "#", "?", "%" or "&" in a
// folder name cannot cut the URL or leak into its query. The page reads its per-user folder
// back with decodeURIComponent.
#include <string>

namespace VL::Chimebox {

// Every byte of the UTF-8 form except the unreserved characters (A-Z a-z 0-9 - . _ ~) and,
// when `keepSlash`, "/" as %XX (upper-case hexadecimal).
std::string percentEncode(const std::wstring& text, bool keepSlash);

// The part after the folder: the encoded page + "?&userPath=" + encoded datapath ("/" kept: it
// needs no escape in a query). A page with a query of its own ("about.html?&selftest=1") keeps
// it, the per-user folder appended with "&userPath="; in that query only "&" and "=" stay as
// they are. What the log line "open file page: %s" shows.
std::wstring pageTail(const std::wstring& page, const std::wstring& datapath);

// "file://" + encoded uipath + encoded page + "?&userPath=" + encoded datapath.
std::wstring pageUrl(const std::wstring& uipath, const std::wstring& page, const std::wstring& datapath);

}  // namespace VL::Chimebox
