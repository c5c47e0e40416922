/*
 * Reads XML files into a key-value map and edits XML files on disk. Loading and editing share the
 * one member _document: loadInto fills it and notes its path, the edits change it in memory, and
 * saveDocument writes it back to that path and empties it. An edit therefore needs a load before
 * it and a save after it, since the next load discards what was not saved. _lastError keeps the
 * reason of a failed load or save after the document is cleared, and the map's values outlive the
 * document as well.
 */
#include "Trayden/UiData/XMLParser.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "Trayden/UiData/Configuration.h"
#include "Trayden/UiData/Event.h"
#include "Trayden/UiData/RecordText.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::UiData {

using VL::Enums::LogLevel;

namespace {

// TinyXML returns null for a missing attribute or text, and a std::string must not be built from
// null.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// Walks backwards over comments and text nodes to the last real element; null when the parent has
// none.
TiXmlElement* lastChildElement(TiXmlElement* parent)
{
    for (TiXmlNode* node = parent->LastChild(); node != nullptr; node = node->PreviousSibling()) {
        if (TiXmlElement* element = node->ToElement()) return element;
    }
    return nullptr;
}

int countChildElements(const TiXmlElement* parent)
{
    int count = 0;
    for (const TiXmlElement* e = parent->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) ++count;
    return count;
}

// Throws when the root is missing or named differently, so a returned pointer is never null.
// Callers catch the runtime_error and log it.
TiXmlElement* checkedRoot(TiXmlDocument& document, const std::string& root)
{
    TiXmlElement* element = document.RootElement();
    const std::string name = element != nullptr ? element->ValueStr() : std::string();
    if (element == nullptr || name != root) throw std::runtime_error("wrong Root: " + name);
    return element;
}

void appendText(TiXmlElement& element, const std::string& text)
{
    // LinkEndChild takes ownership of the new node, so it must not be deleted here.
    element.LinkEndChild(new TiXmlText(withoutControlCharacters(text)));
}

// Writes the whole text next to the file and moves it over the file, so a reader (a page, the
// other program) never sees half a file and a failed write leaves the old one.
bool replaceFile(const std::string& path, const std::string& text, std::string& error)
{
    // The same folder keeps both names on one file system, which rename needs to swap the file in
    // one step.
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing flushes the buffer, so a late write error such as a full disk shows in the check
        // below, before the old file is replaced.
        out.close();
        if (!out) {
            error = "cannot write " + temporary + ": " + std::strerror(errno);
            // A separate error code, so a failed cleanup does not hide the write error.
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        error = "cannot replace " + path + ": " + ec.message();
        // Reuses ec, which is fine only because its message was already copied into error.
        std::filesystem::remove(temporary, ec);
        return false;
    }
    return true;
}

}  // namespace

XMLParser& XMLParser::instance()
{
    static XMLParser parser;
    return parser;
}

void XMLParser::clearDocument()
{
    // Clear deletes the nodes: element pointers and texts taken from the document are invalid
    // afterwards, so copy or log them first.
    _document.Clear();
    _document.ClearError();
}

bool XMLParser::loadInto(const std::wstring& path)
{
    clearDocument();
    // Noted even before the load succeeds; saveDocument has no path of its own and writes to this
    // one.
    _documentPath = toUtf8(path);
    // Reset so that the errno logged by load is not left over from an earlier call.
    errno = 0;
    if (_document.LoadFile(_documentPath.c_str(), TIXML_ENCODING_UTF8)) {
        _lastError.clear();
        return true;
    }
    _lastError = orEmpty(_document.ErrorDesc());
    return false;
}

// Adds the file's entries to _values and drops the document again. On a failure in the middle,
// entries read before the bad element stay in the map.
bool XMLParser::load(const std::wstring& path, const std::string& root)
{
    if (!loadInto(path)) {
        VL_LOG_PLAIN(LogLevel::ERROR, L"XML load error (%u) : %S %d", _document.ErrorId(), _lastError, errno);
        clearDocument();
        return false;
    }
    TiXmlElement* top = nullptr;
    try {
        top = checkedRoot(_document, root);
    } catch (const std::runtime_error& e) {
        VL_LOG_PLAIN(LogLevel::ERROR, L"xml exception: %S (Xml Error: %S)", e.what(), orEmpty(_document.ErrorDesc()));
        clearDocument();
        return false;
    }
    for (const TiXmlElement* e = top->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        // Two forms are read: <string id="a">b</string> stores "b" under "a", and <user>b</user>
        // stores "b" under "user". A string element needs both id and text; another element may be
        // empty and then stores "".
        const bool isString = e->ValueStr() == "string";
        const char* key = isString ? e->Attribute("id") : e->Value();
        const char* text = e->GetText();
        if (key == nullptr || (isString && text == nullptr)) {
            VL_LOG_PLAIN(LogLevel::ERROR, L"xml error: an element without key or text in %s (line %d)", path,
                         e->Row());
            clearDocument();
            return false;
        }
        // emplace does not overwrite, so a value already held for this key stays.
        _values.emplace(key, orEmpty(text));
    }
    clearDocument();
    return true;
}

// An unknown key and a key with empty text both give an empty string.
std::string XMLParser::getValue(const std::string& key) const
{
    const auto found = _values.find(key);
    return found != _values.end() ? found->second : std::string();
}

// Changes the loaded document in memory only. An element the file lacks is not created, and a
// wrong root is logged without telling the caller.
void XMLParser::update(const std::string& root, const std::string& element, const std::string& text)
{
    try {
        TiXmlElement* child = checkedRoot(_document, root)->FirstChildElement(element);
        if (child == nullptr) return;
        // Drops the old content but keeps the attributes; without it the new text would be added
        // behind the old.
        child->Clear();
        appendText(*child, text);
    } catch (const std::runtime_error& e) {
        VL_LOG_PLAIN(LogLevel::ERROR, L"xml exception: %S (Xml Error: %S)", e.what(), orEmpty(_document.ErrorDesc()));
    }
}

TiXmlElement XMLParser::createEventElement(const Event& event) const
{
    TiXmlElement entry("event");
    // Attributes do not pass through appendText, so they are cleaned here.
    entry.SetAttribute("action", withoutControlCharacters(event.action()));
    entry.SetAttribute("timestamp", withoutControlCharacters(event.timestamp()));
    const std::pair<const char*, std::string> children[] = {
        {"applicationName", event.applicationName()},
        {"applicationFilePath", event.applicationFilePath()},
        {"applicationFileHash", event.applicationFileHash()},
        {"policyName", event.policyName()},
        {"policyId", event.policyId()},
        {"ruleName", event.ruleName()},
        {"ruleId", event.ruleId()},
    };
    for (const auto& [name, text] : children) {
        TiXmlElement child(name);
        appendText(child, text);
        // Inserts a copy, so the local child may go out of scope.
        entry.InsertEndChild(child);
    }
    return entry;
}

// Puts the event in front, so the file runs from newest to oldest. With a maximum of 3 and events
// t3, t2, t1, adding t4 leaves t4, t3, t2 with to="t4" and from="t2".
bool XMLParser::update(const std::wstring& path, const Event& event)
{
    if (!loadInto(path) || _document.RootElement() == nullptr) {
        VL_LOG_PLAIN(LogLevel::ERROR, L"xml load error: %S", _lastError);
        clearDocument();
        return false;
    }
    TiXmlElement* root = _document.RootElement();
    const TiXmlElement entry = createEventElement(event);
    if (TiXmlElement* first = root->FirstChildElement()) {
        // Inserts a copy as well; entry itself remains usable for the "to" attribute below.
        root->InsertBeforeChild(first, entry);
        std::cout << "write 1" << std::endl;
    } else {
        root->InsertEndChild(entry);
        std::cout << "write 2" << std::endl;
    }
    root->SetAttribute("to", orEmpty(entry.Attribute("timestamp")));
    // One per update: a file that already holds more than the maximum shrinks no faster.
    if (countChildElements(root) > _maxEvents) root->RemoveChild(lastChildElement(root));
    // Looked up after the removal, so "from" names an event that is still in the file.
    const TiXmlElement* oldest = lastChildElement(root);
    root->SetAttribute("from", oldest != nullptr ? orEmpty(oldest->Attribute("timestamp")) : "");
    if (!saveDocument()) {
        VL_LOG_PLAIN(LogLevel::ERROR, L"xml error: %S", _lastError);
        return false;
    }
    return true;
}

// On success the document stays loaded for update and saveDocument.
bool XMLParser::loadDocument(const std::wstring& path)
{
    return loadInto(path);
}

bool XMLParser::saveDocument()
{
    TiXmlPrinter printer;
    _document.Accept(&printer);
    const bool saved = replaceFile(_documentPath, printer.Str(), _lastError);
    // Cleared after a failed write too, so another try has to load and edit again.
    clearDocument();
    return saved;
}

std::string XMLParser::documentError() const
{
    return _lastError;
}

// Loads the file, calls restore at most once if it is unusable, then fills in the values and
// saves.
bool XMLParser::writeConfiguration(const std::wstring& path, const Configuration& configuration,
                                   const std::string& locale, const std::function<bool()>& restore)
{
    // A file with another root is as damaged as one that does not parse: the installed copy helps.
    const auto loaded = [&] {
        if (!loadDocument(path)) return false;
        const TiXmlElement* root = _document.RootElement();
        if (root != nullptr && root->ValueStr() == "configuration") return true;
        // The successful load emptied _lastError, so the reason for the log is set here.
        _lastError = "wrong Root: " + (root != nullptr ? root->ValueStr() : std::string());
        return false;
    };
    bool usable = loaded();
    if (!usable) {
        VL_LOG_PLAIN(LogLevel::ERROR, L"Cannot load configration.xml. Error description: %S", _lastError);
        // An empty restore function is skipped. After a restore the file is loaded and checked
        // again, since the first attempt left no usable document.
        usable = restore && restore() && loaded();
    }
    if (!usable) {
        VL_LOG_PLAIN(LogLevel::ERROR, L"Cannot save configration.xml. Error description: %S.", _lastError);
        clearDocument();
        return false;
    }
    const std::pair<const char*, std::string> values[] = {
        {"locale", locale},
        {"user", configuration.user()},
        {"userId", configuration.userId()},
        {"machine", configuration.machine()},
        {"machineId", configuration.machineId()},
        {"serverEndpoint", configuration.serverEndpoint()},
        {"clientState", configuration.clientState()},
        {"programVersion", configuration.programVersion()},
    };
    // Only elements already in the file receive a value, so the file on disk decides which of
    // these are stored.
    for (const auto& [element, text] : values) update("configuration", element, text);
    if (!saveDocument()) {
        VL_LOG_PLAIN(LogLevel::ERROR, L"Cannot save configration.xml. Error description: %S.", _lastError);
        return false;
    }
    return true;
}

}  // namespace VL::UiData
