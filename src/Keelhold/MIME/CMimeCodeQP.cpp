#include "Keelhold/MIME/CMimeCodeQP.h"

#include "Keelhold/MIME/MimeChars.h"

namespace {

// A line may hold 75 characters before the soft break's "=".
constexpr std::size_t kMaxLine = 75;

int hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool isCrLfAt(std::string_view in, std::size_t pos)
{
    return pos + 1 < in.size() && in[pos] == '\r' && in[pos + 1] == '\n';
}

} // namespace

std::size_t CMimeCodeQP::getEncodeLength() const
{
    // Every byte takes at most three characters; two neighbouring lines always hold at least 73
    // characters between them, so at most 2 soft breaks (3 bytes each) come per 73 characters.
    const std::size_t n = _input.size();
    return 3 * n + n / 4 + 6;
}

std::size_t CMimeCodeQP::getDecodeLength() const
{
    return _input.size();
}

void CMimeCodeQP::encode(std::string& out)
{
    const std::string_view in = _input;
    const std::size_t n = in.size();
    out.reserve(out.size() + n + n / 8 + 8);
    std::size_t lineStart = out.size();
    std::size_t afterBlank = std::string::npos; // output index just after the last blank written

    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '\r' || c == '\n') {
            out.push_back(static_cast<char>(c));
            lineStart = out.size();
            afterBlank = std::string::npos;
            continue;
        }
        bool plain = false;
        if (c == ' ' || c == '\t')
            plain = !(i + 1 == n || in[i + 1] == '\r');
        else if (c == '.')
            plain = !(i >= 2 && isCrLfAt(in, i - 2) && isCrLfAt(in, i + 1));
        else
            plain = c >= 0x21 && c <= 0x7E && c != '=';
        const std::size_t width = plain ? 1 : 3;

        while (out.size() - lineStart + width > kMaxLine) {
            if (afterBlank != std::string::npos && afterBlank > lineStart && afterBlank < out.size()) {
                // The rest of the line after its last blank moves to the new line.
                out.insert(afterBlank, "=\r\n");
                lineStart = afterBlank + 3;
            } else {
                out.append("=\r\n");
                lineStart = out.size();
            }
            afterBlank = std::string::npos;
        }
        if (plain) {
            out.push_back(static_cast<char>(c));
            if (c == ' ' || c == '\t')
                afterBlank = out.size();
        } else {
            mimeAppendEscaped(out, c);
        }
    }
}

void CMimeCodeQP::decodeText(std::string_view in, std::string& out)
{
    const std::size_t n = in.size();
    out.reserve(out.size() + n);
    std::size_t i = 0;
    while (i < n) {
        const std::size_t eq = in.find('=', i);
        if (eq == std::string_view::npos) {
            out.append(in.substr(i));
            return;
        }
        out.append(in.substr(i, eq - i));
        if (n - eq < 3)
            return; // fewer than two bytes after the "=": the text ends here
        const unsigned char a = static_cast<unsigned char>(in[eq + 1]);
        const unsigned char b = static_cast<unsigned char>(in[eq + 2]);
        if (a == '\r' && b == '\n') {
            i = eq + 3; // soft line break
        } else if (mimeIsHexDigit(a)) {
            const int low = hexValue(b);
            if (low < 0) {
                // One hex digit and a byte that is none: keep the bytes as they stand.
                out.append(in.substr(eq, 3));
            } else {
                out.push_back(static_cast<char>(hexValue(a) * 16 + low));
            }
            i = eq + 3;
        } else {
            out.push_back(static_cast<char>(a));
            i = eq + 2;
        }
    }
}

void CMimeCodeQP::decode(std::string& out)
{
    decodeText(_input, out);
}

std::unique_ptr<CMimeCodeBase> CMimeCodeQP::create()
{
    return std::make_unique<CMimeCodeQP>();
}
