#pragma once
// One header field: name, value and charset, all byte strings. The charset is empty unless the
// value was read from encoded words or the caller set one.
#include <string>
#include <string_view>

class CMimeHeaderField {
public:
    CMimeHeaderField() = default;
    CMimeHeaderField(std::string name, std::string value, std::string charset = {})
        : _name(std::move(name)), _value(std::move(value)), _charset(std::move(charset)) {}

    const std::string& getName() const { return _name; }
    const std::string& getValue() const { return _value; }
    const std::string& getCharset() const { return _charset; }
    void setName(std::string name) { _name = std::move(name); }
    void setValue(std::string value) { _value = std::move(value); }
    void setCharset(std::string charset) { _charset = std::move(charset); }

    // The value of parameter `name` without its surrounding quotes; empty when it is missing.
    std::string getParameter(std::string_view name) const;
    // Sets the parameter to the quoted `value`, replacing the value of an existing one.
    void setParameter(std::string_view name, std::string_view value);

private:
    std::string _name;
    std::string _value;
    std::string _charset;
};
