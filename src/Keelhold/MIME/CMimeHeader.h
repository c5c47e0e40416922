#pragma once
// The ordered header fields of a MIME part. Insertion order is output order; names may repeat
// and lookups (ASCII case-insensitive) take the first match.
#include "Keelhold/MIME/CMimeHeaderField.h"

class CMimeBoundary;

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CMimeHeader {
public:
    CMimeHeader() = default;
    virtual ~CMimeHeader() = default;
    CMimeHeader(const CMimeHeader&) = delete;
    CMimeHeader& operator=(const CMimeHeader&) = delete;

    // Removes all fields.
    virtual void clear();
    // An upper bound of the bytes store appends.
    virtual std::int64_t getLength() const;
    // Appends the wire form (each field "name: value\r\n", then "\r\n"); returns the bytes
    // appended, or a value below 0 when the part cannot be written.
    virtual std::int64_t store(std::string& out) const;
    // Parses the header at the start of `data`; returns the bytes consumed (the empty line
    // included), or a value of 0 or below on failure.
    virtual std::int64_t load(const char* data, std::size_t length);

    // Writes into a caller's buffer: the bytes written, 0 when they do not fit (nothing is
    // written past `size`), or the negative result of store.
    std::int64_t store(char* buffer, std::size_t size) const;

    // Replaces name, value and charset of the first field named `name`, else appends a field.
    void setField(std::string_view name, std::string_view value);
    // Appends a field even when one of that name exists.
    void addField(CMimeHeaderField field);
    const CMimeHeaderField* findField(std::string_view name) const;
    CMimeHeaderField* findField(std::string_view name);
    const std::vector<CMimeHeaderField>& getFields() const { return _fields; }

    // The values of "Content-Type" and "Content-Transfer-Encoding"; null when missing.
    const std::string* getContentType() const;
    const std::string* getTransferEncoding() const;
    // The parameter's value without quotes; empty when the field or the parameter is missing.
    std::string getParameter(std::string_view fieldName, std::string_view parameterName) const;
    std::string getBoundary() const;
    // "Content-Type" up to the first "/" (all of it without one); "text" without the field.
    std::string getMainType() const;
    // Whether "Content-Type" begins with "multipart"; a part without the field is not.
    bool isMultipart() const;
    // Gives the part a new boundary parameter (and a multipart "Content-Type"), drawn from the
    // boundaries of the message the part belongs to.
    void generateBoundary(CMimeBoundary& boundaries);

protected:
    // Parses the fields; returns the header length or -1 when it ends before a CR LF.
    std::int64_t loadHeader(std::string_view text);
    std::int64_t storeHeader(std::string& out) const;
    std::int64_t getHeaderLength() const;

private:
    std::vector<CMimeHeaderField> _fields;
};
