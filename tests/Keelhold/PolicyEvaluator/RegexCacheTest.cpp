#include "Keelhold/PolicyEvaluator/RegexCache.h"

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using VL::PolicyEvaluator::PolicyEvaluatorImpl::RegexCache;

// The cache turns texts away before running an expression; it must answer exactly as the
// expression itself would, for every form of expression (read or not read for its bounds).
TEST(RegexCacheTest, AnswersAsTheExpressionItself)
{
    const std::vector<std::wstring> expressions = {
        L"C:\\\\Apps\\\\App1\\\\.*",
        L"\\QC:\\E\\\\Tools\\\\[^\\\\]*\\.exe",
        L"\\QC:\\opt\\Vendor\\E\\\\.*",
        L"\\QC:\\open",                           // quote to the end
        L"Issuer: CN=Root //// Subject: .*CN=Vendor Code Signing",
        L"c:\\\\x\\\\ab*c",                       // repeated last letter of a prefix
        L"c:\\\\x\\\\a{2,3}b",
        L"c:\\\\x\\\\a+?b",
        L"c:\\\\x\\\\\\Qab\\E*",                  // a repeat after a quote takes its last letter
        L"c:\\\\(x|y)\\\\run\\.exe",             // groups and alternation
        L"abc|c:\\\\x\\\\run\\.exe",
        L"^c:\\\\x\\\\run\\.exe$",
        L"\\w:\\\\x\\\\\\d+\\.exe",
        L"c:\\\\[[:alpha:]]\\\\.*\\.exe",
        L"c:\\\\x\\\\.*\\\\.*\\\\.*\\.exe",      // three repeats: no suffix
        L"c:\\\\x\\\\\\u00e9t\\\\.*",
        L"C:\\\\Caf\u00c9\\\\.*",
        L"k\\\\x",
        L"c:\\\\x\\\\run.exe",
    };
    const std::vector<std::wstring> texts = {
        L"C:\\Apps\\App1\\bin\\run.exe", L"c:\\apps\\app1\\", L"C:\\Apps\\App10\\run.exe", L"C:\\Tools\\run.exe",
        L"c:\\TOOLS\\x.EXE", L"C:\\opt\\Vendor\\run.exe", L"C:\\openly", L"C:\\",
        L"Issuer: CN=Root //// Subject: O=X, CN=Vendor Code Signing", L"issuer: cn=root //// subject: cn=vendor code signinG",
        L"Issuer: CN=Root //// Subject: CN=Vendor Code Signing2", L"c:\\x\\ac", L"c:\\x\\abbbc", L"c:\\x\\aab",
        L"c:\\x\\ab", L"c:\\x\\a", L"c:\\x\\abbb", L"c:\\y\\run.exe", L"abc", L"c:\\x\\run.exe", L"c:\\x\\runXexe",
        L"d:\\x\\42.exe", L"c:\\q\\a\\b.exe", L"c:\\x\\\u00e9t\\y", L"C:\\caf\u00e9\\y", L"\u212a\\x", L"K\\x", L"",
    };
    for (const auto& expression : expressions) {
        const boost::wregex direct(expression, boost::regex::perl | boost::regex::icase);
        for (const auto& text : texts) {
            const auto r = RegexCache::match(text, expression);
            EXPECT_FALSE(r.failed) << r.error;
            EXPECT_EQ(boost::regex_match(text, direct), r.matched)
                << std::string(expression.begin(), expression.end()) << " / "
                << std::string(text.begin(), text.end());
        }
    }
}

TEST(RegexCacheTest, AnInvalidExpressionIsAnErrorForEveryText)
{
    for (const std::wstring text : {L"abc", L"zzz", L""}) {
        const auto r = RegexCache::match(text, L"abc(");
        EXPECT_TRUE(r.failed);
        EXPECT_FALSE(r.matched);
        EXPECT_FALSE(r.error.empty());
    }
}

}  // namespace
