#pragma once
// What a user's path patterns expand with, as one immutable value: the drive and folder
// variables (built from the drives the user sees), the network names of mapped drives and the
// user's environment variables, with the two expansion steps over them. Every decision of the
// user shares one while those inputs stay (PathContextCache), and so one compiled PathProgram
// per policy.
//
// Expanded values never change what an expression means: drive values and the file's own
// drive are quoted (\Q...\E) when they open the pattern and inserted bare inside the pattern's
// own quote; environment values are quoted unless a quote is open; an "\E" in any value is
// split ("\E\\E\Q") so it cannot end the quote.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Keelhold/PolicyEvaluator/UserEnvironmentCache.h"
#include "Platform/Environment/UserDrives.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

class PathContext {
public:
    using Drives = std::vector<VL::Platform::DriveInfo>;
    using Environment = UserEnvironmentCache::Variables;
    // ("$RemoteDrives" or "$LocalDrives", "C:" / "\\srv"), both empty when the path has none.
    using FileDrive = std::pair<std::wstring, std::wstring>;

    // `environment` may be null (it could not be built): no name is then found.
    PathContext(std::shared_ptr<const Drives> drives, std::shared_ptr<const Environment> environment);

    const std::map<std::wstring, std::vector<std::wstring>>& variables() const { return _variables; }
    const std::map<std::wstring, std::wstring>& networkNames() const { return _networkNames; }
    const std::shared_ptr<const Drives>& drives() const { return _drives; }
    const std::shared_ptr<const Environment>& environment() const { return _environment; }

    // Whether variables may expand the pattern: it begins with "\$" or "\Q$".
    static bool opensWithVariable(const std::wstring& pattern);
    // One copy per replacement text of the first variable (in name order) that opens the
    // pattern and has texts; none when no variable does.
    std::vector<std::wstring> variableCopies(const std::wstring& pattern) const;
    // The copy made with the file's own drive, when its name opens the pattern.
    static std::optional<std::wstring> fileDriveCopy(const std::wstring& pattern, const FileDrive& fileDrive);
    // The expressions one pattern stands for: the variable copies and the file-drive copy, or
    // the pattern itself when there are none; each with its environment names expanded.
    std::vector<std::wstring> expand(const std::wstring& pattern, const FileDrive& fileDrive) const;
    // The user's environment names between percent signs, replaced by their quoted values.
    std::wstring expandEnvironment(const std::wstring& text) const;

    static FileDrive fileDrive(const std::wstring& path, bool onRemoteDrive);
    // "\Q" value "\E", and a value as it may stand inside an open quote.
    static std::wstring quoted(const std::wstring& value);
    static std::wstring insideQuote(const std::wstring& value);

private:
    // The value of a name in any case; nullptr when the user has no such variable.
    const std::wstring* environmentValue(const std::wstring& name) const;

    std::shared_ptr<const Drives> _drives;
    std::shared_ptr<const Environment> _environment;
    std::map<std::wstring, std::vector<std::wstring>> _variables;
    std::map<std::wstring, std::wstring> _networkNames;
};

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
