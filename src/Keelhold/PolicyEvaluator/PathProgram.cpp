/*
 * Compiles a user's path lists into numbered patterns and expressions, then narrows each query to
 * those that could match. The constructor links expressions to patterns, patterns to lists and
 * lists to rules. candidates() walks these links upwards from the file's texts and sets flags, and
 * matchList() walks down again, running only flagged expressions. Flags are an upper bound: a set
 * one still has to be matched, a clear one is passed over. Copies that depend on the file's drive
 * are compiled separately and shared under a lock.
 */
#include "Keelhold/PolicyEvaluator/PathProgram.h"

#include "Keelhold/PolicyEvaluator/ListRules.h"
#include "Keelhold/PolicyEvaluator/RegexCache.h"

#include <algorithm>
#include <cwctype>

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

namespace {

bool startsWithNoCase(const std::wstring& text, const std::wstring& prefix)
{
    // An empty prefix is refused, since it would otherwise fit every path and matchTexts would put
    // a drive letter before each one.
    if (prefix.empty() || text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::towupper(static_cast<wint_t>(text[i])) != std::towupper(static_cast<wint_t>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

void addOnce(std::vector<std::uint32_t>& to, std::uint32_t id)
{
    if (std::find(to.begin(), to.end(), id) == to.end()) {
        to.push_back(id);
    }
}

}  // namespace

PathProgram::PathProgram(const PathsByList& paths, const Rules& rules, std::shared_ptr<const PathContext> context)
    : _context(std::move(context)), _ruleCount(rules.size())
{
    for (const auto& [list, rows] : paths) {
        // Ids are positions: the size before the append becomes the id of the new element.
        // Patterns and expressions are numbered the same way.
        const auto listId = static_cast<std::uint32_t>(_listPatterns.size());
        _listIds.emplace(list, listId);
        auto& patterns = _listPatterns.emplace_back();
        for (const auto& row : rows) {
            // patternId may grow _patterns, so the element is looked up by id afterwards and no
            // reference is held across the call.
            const std::uint32_t id = patternId(row->Path);
            patterns.push_back(id);
            // A path repeated within a list stays twice in the row order but links back to the
            // list once.
            addOnce(_patterns[id].lists, listId);
        }
    }
    // Needs the complete _listIds, so it runs after all lists are numbered.
    _listRules = rulesOfLists(rules, VL::Enums::PolicyRuleListType::PathList, _listIds);
    for (std::uint32_t id = 0; id < _expressions.size(); ++id) {
        if (_expressions[id]->valid()) {
            _index.add(_expressions[id]->prefix(), id);
        } else {
            // An expression that is not valid is kept out of the prefix index and flagged by
            // mark() for every path instead.
            _invalid.push_back(id);
        }
    }
    // The index is closed after the last add and before any lookup.
    _index.finish();
    // These two maps only serve to find duplicates while building. _listIds stays, because
    // matchList looks lists up by UUID.
    _expressionIds.clear();
    _patternIds.clear();
}

std::uint32_t PathProgram::patternId(const std::wstring& text)
{
    const auto found = _patternIds.find(text);
    if (found != _patternIds.end()) {
        return found->second;
    }
    const auto id = static_cast<std::uint32_t>(_patterns.size());
    _patternIds.emplace(text, id);
    Pattern pattern;
    pattern.text = text;
    // An empty pattern still gets an id, but no copies, and its plain expression stays kNone.
    if (!text.empty()) {
        for (const auto& copy : _context->variableCopies(text)) {
            pattern.copies.push_back(expressionId(_context->expandEnvironment(copy)));
        }
        // The plain form is compiled only when the variables gave no copy, so a pattern has either
        // copies or a plain expression here, not both.
        if (pattern.copies.empty()) {
            pattern.plain = expressionId(_context->expandEnvironment(text));
        }
    }
    _patterns.push_back(std::move(pattern));
    // Two copies can expand to the same text and share an id: copies {7, 7} of pattern 3 link
    // expression 7 to pattern 3 once.
    for (const std::uint32_t e : _patterns.back().copies) {
        addOnce(_expressionPatterns[e], id);
    }
    if (_patterns.back().plain != kNone) {
        addOnce(_expressionPatterns[_patterns.back().plain], id);
    }
    return id;
}

std::uint32_t PathProgram::expressionId(const std::wstring& text)
{
    const auto found = _expressionIds.find(text);
    if (found != _expressionIds.end()) {
        return found->second;
    }
    const auto id = static_cast<std::uint32_t>(_expressions.size());
    _expressionIds.emplace(text, id);
    _expressions.push_back(RegexCache::compiled(text));
    // Grows in step with _expressions, so every expression id has its slot before patternId links
    // to it.
    _expressionPatterns.emplace_back();
    return id;
}

std::shared_ptr<const PathProgram::DriveCopies> PathProgram::compileDriveCopies(
    const PathContext::FileDrive& fileDrive) const
{
    auto copies = std::make_shared<DriveCopies>();
    copies->byPattern.resize(_patterns.size());
    for (std::uint32_t id = 0; id < _patterns.size(); ++id) {
        const auto copy = PathContext::fileDriveCopy(_patterns[id].text, fileDrive);
        if (!copy) {
            // The slot stays null, which tells matchList that this pattern has no copy for the
            // drive.
            continue;
        }
        auto& expression = copies->byPattern[id];
        expression = RegexCache::compiled(_context->expandEnvironment(*copy));
        if (expression->valid()) {
            copies->index.add(expression->prefix(), id);
        } else {
            copies->invalid.push_back(id);
        }
    }
    copies->index.finish();
    return copies;
}

std::shared_ptr<const PathProgram::DriveCopies> PathProgram::driveCopies(const PathContext::FileDrive& fileDrive) const
{
    {
        std::lock_guard<std::mutex> lock(_driveMutex);
        const auto it = _drives.find(fileDrive);
        if (it != _drives.end()) {
            return it->second;
        }
    }
    // Compiled outside the lock so that other threads are not held up. Two threads may compile the
    // same value; emplace then keeps the first and both return it.
    auto copies = compileDriveCopies(fileDrive);
    std::lock_guard<std::mutex> lock(_driveMutex);
    if (_drives.size() >= kMaxDriveValues) {
        // Clearing does not disturb running queries, since their Candidates hold the copies by
        // shared pointer.
        _drives.clear();
    }
    return _drives.emplace(fileDrive, std::move(copies)).first->second;
}

template <class ExpressionOf>
void PathProgram::mark(const PrefixIndex& index, const std::vector<std::uint32_t>& invalid,
                       const std::vector<std::wstring>& texts, ExpressionOf expressionOf, std::vector<char>& out)
{
    for (const std::uint32_t id : invalid) {
        out[id] = 1;
    }
    for (const auto& text : texts) {
        index.forEachCandidate(text, [&](std::uint32_t id, bool whole) {
            const CompiledExpression& e = expressionOf(id);
            // An id already flagged by an earlier text is not tested again.
            if (out[id] == 0 && (whole ? e.mayMatchPastPrefix(text) : e.mayMatch(text))) {
                out[id] = 1;
            }
        });
    }
}

PathProgram::Candidates PathProgram::candidates(const PolicyQuery& query) const
{
    Candidates c;
    c.texts = matchTexts(query.filePath, query.isOnRemoteDrive, _context->networkNames());
    c.expressions.assign(_expressions.size(), 0);
    c.driveCopies.assign(_patterns.size(), 0);
    c.lists.assign(_listPatterns.size(), 0);
    c.rules.assign(_ruleCount, 0);
    mark(_index, _invalid, c.texts, [this](std::uint32_t id) -> const CompiledExpression& { return *_expressions[id]; },
         c.expressions);
    const auto fileDrive = PathContext::fileDrive(query.filePath, query.isOnRemoteDrive);
    // Without a drive for the file, c.drive stays null and matchList falls back to the plain
    // expressions.
    if (!fileDrive.first.empty()) {
        c.drive = driveCopies(fileDrive);
        const DriveCopies& drive = *c.drive;
        mark(drive.index, drive.invalid, c.texts,
             [&drive](std::uint32_t id) -> const CompiledExpression& { return *drive.byPattern[id]; }, c.driveCopies);
    }
    auto markPattern = [&](std::uint32_t pattern) {
        for (const std::uint32_t list : _patterns[pattern].lists) {
            // A list's rules are flagged once, on its first pattern. If patterns 1 and 2 both
            // belong to list 0 with rules 3 and 5, the second one finds the list flagged and
            // stops.
            if (c.lists[list] == 0) {
                c.lists[list] = 1;
                for (const std::size_t rule : _listRules[list]) {
                    c.rules[rule] = 1;
                }
            }
        }
    };
    for (std::uint32_t id = 0; id < c.expressions.size(); ++id) {
        if (c.expressions[id] != 0) {
            for (const std::uint32_t pattern : _expressionPatterns[id]) {
                markPattern(pattern);
            }
        }
    }
    // Drive copies are flagged by pattern id, so they need no step through _expressionPatterns.
    for (std::uint32_t id = 0; id < c.driveCopies.size(); ++id) {
        if (c.driveCopies[id] != 0) {
            markPattern(id);
        }
    }
    return c;
}

std::vector<std::wstring> PathProgram::matchTexts(const std::wstring& path, bool onRemoteDrive,
                                                  const std::map<std::wstring, std::wstring>& networkNames)
{
    std::vector<std::wstring> texts{path};
    if (!onRemoteDrive) {
        return texts;
    }
    for (const auto& [letter, universal] : networkNames) {
        if (startsWithNoCase(path, universal)) {
            // With Z: mapped to "\\srv\share" (11 characters), "\\SRV\share\a.exe" also gives
            // "Z:\a.exe". Several drives mapped to the same share add one text each.
            texts.push_back(letter + path.substr(universal.size()));
        }
    }
    return texts;
}

// The candidates must come from this same program, because their flags are read by its ids.
bool PathProgram::matchList(const std::wstring& listUuid, const Candidates& c, const Matcher& matches) const
{
    const auto it = _listIds.find(listUuid);
    if (it == _listIds.end() || c.lists[it->second] == 0) {
        return false;
    }
    for (const std::uint32_t id : _listPatterns[it->second]) {
        const Pattern& pattern = _patterns[id];
        for (const std::uint32_t e : pattern.copies) {
            if (c.expressions[e] != 0 && matches(*_expressions[e], c.texts)) {
                return true;
            }
        }
        const CompiledExpression* drive = c.drive ? c.drive->byPattern[id].get() : nullptr;
        // A drive copy takes the place of the plain expression even when its flag is clear. The
        // plain one is tried only if the pattern has neither variable copies nor a drive copy.
        if (drive != nullptr) {
            if (c.driveCopies[id] != 0 && matches(*drive, c.texts)) {
                return true;
            }
        } else if (pattern.copies.empty() && pattern.plain != kNone && c.expressions[pattern.plain] != 0 &&
                   matches(*_expressions[pattern.plain], c.texts)) {
            return true;
        }
    }
    return false;
}

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
