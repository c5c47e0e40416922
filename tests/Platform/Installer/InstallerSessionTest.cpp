/*
 * Reads and writes properties through the handle of a PropertySession and compares results,
 * lengths and stored values. The capacity handed to getProperty counts the terminator, while the
 * length it hands back does not. The second test changes properties through the handle and looks
 * at them through the session object, so both must act on the same store.
 */
#include "Platform/Installer/InstallerSession.h"

#include <gtest/gtest.h>

namespace {

using namespace VL::Platform::Installer;

TEST(InstallerSessionTest, ReadsAnswerAsAFixedBufferWould) {
    PropertySession session;
    session.set(L"SERVERHOST", std::wstring(259, L'a'));
    session.set(L"LONG", std::wstring(260, L'b'));
    wchar_t buffer[260];
    struct Case {
        const wchar_t* name;
        std::uint32_t capacity;
        std::uint32_t result;
        std::uint32_t size;
        std::wstring text;
    };
    // The length given back is that of the whole value even when the text is cut. With capacity
    // 10, nine characters and a terminator are written and size becomes 259; the 260-character
    // value misses its buffer by one.
    const std::vector<Case> cases = {
        {L"SERVERHOST", 260, kSuccess, 259, std::wstring(259, L'a')},
        {L"LONG", 260, kMoreData, 260, std::wstring(259, L'b')},
        {L"SERVERHOST", 10, kMoreData, 259, std::wstring(9, L'a')},
        {L"serverhost", 260, kSuccess, 0, L""},  // names are case-sensitive
        {L"MISSING", 260, kSuccess, 0, L""},
    };
    for (const auto& c : cases) {
        std::uint32_t size = c.capacity;
        // The fill wipes out earlier terminators, so a row passes only if the call terminates its
        // own text, even an empty one.
        std::fill(std::begin(buffer), std::end(buffer), L'#');
        EXPECT_EQ(getProperty(session.handle(), c.name, buffer, &size), c.result) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        EXPECT_EQ(std::wstring(buffer), c.text) << c.name;
    }
    // A null buffer with size 0 asks for the length alone; with a nonzero size it is an invalid
    // argument.
    std::uint32_t size = 0;
    EXPECT_EQ(getProperty(session.handle(), L"SERVERHOST", nullptr, &size), kMoreData);
    EXPECT_EQ(size, 259u);
    size = 0;
    EXPECT_EQ(getProperty(session.handle(), L"MISSING", nullptr, &size), kSuccess);
    size = 260;
    EXPECT_EQ(getProperty(session.handle(), L"SERVERHOST", nullptr, &size), kInvalidParameter);
    EXPECT_EQ(getProperty(session.handle(), nullptr, buffer, &size), kInvalidParameter);
    EXPECT_EQ(getProperty(session.handle(), L"SERVERHOST", buffer, nullptr), kInvalidParameter);
    EXPECT_EQ(getProperty(0, L"SERVERHOST", buffer, &size), kInvalidHandle);
    SessionAbi notASession{};
    EXPECT_EQ(getProperty(reinterpret_cast<SessionHandle>(&notASession), L"X", buffer, &size), kInvalidHandle);
}

TEST(InstallerSessionTest, SetsChangeRemoveOrAreRefused) {
    PropertySession session;
    EXPECT_EQ(setProperty(session.handle(), L"SERVERHOST", L"http://a:1"), kSuccess);
    EXPECT_EQ(session.get(L"SERVERHOST"), L"http://a:1");
    EXPECT_EQ(setProperty(session.handle(), L"SERVERHOST", L""), kSuccess);
    EXPECT_FALSE(session.get(L"SERVERHOST"));
    EXPECT_EQ(setProperty(session.handle(), L"", L"x"), kInvalidParameter);
    EXPECT_EQ(setProperty(0, L"A", L"x"), kInvalidHandle);
    // The refusal binds setProperty only: the session's own set still stores "before" afterwards.
    session.refuseSet(L"LOCKED");
    session.set(L"LOCKED", L"before");
    EXPECT_EQ(setProperty(session.handle(), L"LOCKED", L"after"), kFunctionFailed);
    EXPECT_EQ(session.get(L"LOCKED"), L"before");

    std::vector<std::wstring> seen;
    session.onMessage([&](int n, const std::wstring& caption, const std::wstring& text) {
        seen.push_back(std::to_wstring(n) + L"|" + caption + L"|" + text);
    });
    recordMessage(session.handle(), 9, L"Caption", L"Text");
    // A message without a session must reach no callback, so seen keeps exactly one entry.
    recordMessage(0, 9, L"Lost", L"Lost");
    EXPECT_EQ(seen, std::vector<std::wstring>{L"9|Caption|Text"});
}

}  // namespace
