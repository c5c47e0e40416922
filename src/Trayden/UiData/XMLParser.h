#pragma once
// The one XML store of a UI program (TinyXML): loads the l10n file and "configuration.xml" into
// a key/value map, replaces texts of the configuration and adds events to "event-log.xml".
//
// Formats:
// - configuration.xml: root "configuration", one child element per value ("locale", "user",
//   "userId", "machine", "machineId", "serverEndpoint", "clientState", "programVersion").
// - event-log.xml: any root with the attributes "to" (newest timestamp) and "from" (oldest kept)
//   and "event" elements, newest first, each with the attributes "action" and "timestamp" and the
//   children "applicationName", "applicationFilePath", "applicationFileHash", "policyName",
//   "policyId", "ruleName", "ruleId".
// - l10n files: root "translations" with `string` elements: "id" attribute = key, text = value;
//   an element of another name gives key = its name.
// Texts written into a file are stripped of control characters first, so every file stays
// well-formed XML for the pages that read it.
#include <functional>
#include <map>
#include <string>

#include <tinyxml.h>

namespace VL::UiData {

class Configuration;
class Event;

class XMLParser {
public:
    // The program's one store, built on first use (15 events kept until set otherwise).
    static XMLParser& instance();
    XMLParser() = default;

    // Loads the file and adds each child of the root to the map (a key already there keeps its
    // value). False when the file cannot be read, its root is not `root`, or a `string` element
    // lacks its id or text; entries added before that stay. A named element without text (a value
    // the service left empty) counts as an empty value.
    bool load(const std::wstring& path, const std::string& root);
    // The value for the key; empty when absent.
    std::string getValue(const std::string& key) const;

    // Configuration form, on the working document as loadDocument left it: replaces the text of
    // the root's first child named `element` (none: no change). A root other than `root` is logged.
    void update(const std::string& root, const std::string& element, const std::string& text);
    // Event form: adds the event as the newest entry of the event log at `path`, updates "to" and
    // "from", removes the oldest event element when more than the maximum are kept, and saves.
    bool update(const std::wstring& path, const Event& event);
    TiXmlElement createEventElement(const Event& event) const;

    // The working document: loads `path` (false and a logged description when it cannot), saves
    // it back to the file it came from (replacing that file whole) and clears it.
    bool loadDocument(const std::wstring& path);
    bool saveDocument();
    std::string documentError() const;

    // Writes the configuration and the locale into "configuration.xml" at `path`: loads it,
    // replaces the texts and saves the same document. When the file cannot be loaded, `restore`
    // (which puts the installed copy back) is called and the file loaded once more. False when
    // nothing could be saved; the file is then left as it was.
    bool writeConfiguration(const std::wstring& path, const Configuration& configuration,
                            const std::string& locale, const std::function<bool()>& restore);

    void setMaxEvents(int maxEvents) { _maxEvents = maxEvents; }
    int maxEvents() const { return _maxEvents; }

private:
    void clearDocument();
    bool loadInto(const std::wstring& path);

    TiXmlDocument _document;
    std::string _lastError;   // of the last load or save of the working document
    std::string _documentPath;
    int _maxEvents = 15;
    std::map<std::string, std::string> _values;
};

}  // namespace VL::UiData
