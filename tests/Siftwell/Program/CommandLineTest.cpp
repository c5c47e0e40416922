// The scanner's option parser: full and shortened names, both value forms, and every fault
// the user can make; the decimal conversion of the size and age values.
#include "Siftwell/Program/CommandLine.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using VL::Scan::CommandLineError;
using VL::Scan::OptionSpec;
using VL::Scan::parseCommandLine;
using VL::Scan::toInt32;

namespace {

// The flag tells whether an option takes a value. Three names share the prefix log, so --log is
// ambiguous while --logs and --loga are not; the ambiguity message lists them in this table's
// order.
const std::vector<OptionSpec> kTable = {
    {"messagepath", true}, {"scanpath", true}, {"loglevel", true}, {"logsize", true}, {"logage", true}, {"help", false}};

// The arguments leave out the program name. The options are keyed by full name even when a
// shortened one was given.
struct Accepted {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> options;
};

// The text is the complete message, compared exactly, so a change of wording in the parser must be
// repeated here.
struct Refused {
    std::vector<std::string> arguments;
    std::string text;
};

}  // namespace

TEST(CommandLine, TakesFullAndShortenedNamesWithEitherValueForm)
{
    const std::vector<Accepted> cases = {
        {{}, {}},
        {{"--scanpath", "/a;/b"}, {{"scanpath", "/a;/b"}}},
        {{"--scanpath=/a;/b"}, {{"scanpath", "/a;/b"}}},
        {{"--scan", "/a"}, {{"scanpath", "/a"}}},
        {{"--m=x", "--logs", "3", "--loga=9", "--logl", "INFO"},
         {{"messagepath", "x"}, {"logsize", "3"}, {"logage", "9"}, {"loglevel", "INFO"}}},
        // An empty value is a value; "=" keeps everything after the first one.
        {{"--messagepath="}, {{"messagepath", ""}}},
        {{"--messagepath", ""}, {{"messagepath", ""}}},
        {{"--scanpath=a=b"}, {{"scanpath", "a=b"}}},
        {{"--h"}, {{"help", ""}}},
        {{"--help", "--scanpath", "x"}, {{"help", ""}, {"scanpath", "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        // Comparing whole maps also catches options that were never given. An option without a
        // value, such as help, appears with an empty text.
        EXPECT_EQ(parseCommandLine(c.arguments, kTable), c.options);
    }
}

TEST(CommandLine, RefusesWhatNamesNoOptionOrLacksAValue)
{
    // A following option is not taken as a value, so --scanpath --help lacks one. Repeats are
    // detected after names are completed: --scan=b collides with --scanpath, and the message gives
    // the full name.
    const std::vector<Refused> cases = {
        {{"--bogus"}, "unrecognised option '--bogus'"},
        {{"--"}, "unrecognised option '--'"},
        {{"-s", "x"}, "unrecognised option '-s'"},
        {{"plain"}, "too many positional options have been specified on the command line"},
        {{"--scanpath", "/a", "/b"}, "too many positional options have been specified on the command line"},
        {{"--log", "3"}, "option '--log' is ambiguous and matches '--loglevel', '--logsize', '--logage'"},
        {{"--logsize"}, "the required argument for option '--logsize' is missing"},
        {{"--scanpath", "--help"}, "the required argument for option '--scanpath' is missing"},
        {{"--help=yes"}, "option '--help' does not take any arguments"},
        {{"--scanpath", "a", "--scan=b"}, "option '--scanpath' cannot be specified more than once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        try {
            parseCommandLine(c.arguments, kTable);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test by itself.
            ADD_FAILURE() << "accepted";
        } catch (const CommandLineError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

TEST(CommandLine, ReadsDecimalNumbersAsTheStandardConversionDoes)
{
    // Leading blanks and a plus sign are accepted, and reading stops at the first character that
    // is no digit, so 12abc gives 12. The smallest value is written as a subtraction because
    // 2147483648 does not fit an int literal.
    const std::vector<std::pair<std::string, int>> numbers = {
        {"5", 5}, {"  42", 42}, {"+7", 7}, {"-3", -3}, {"12abc", 12}, {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1}, {"0007", 7}};
    for (const auto& [text, value] : numbers) EXPECT_EQ(toInt32(text), value) << text;

    // None of these has a digit where the number should start, so there is nothing to convert.
    for (const std::string text : {"", "abc", " ", "-", "+x", "x5"}) {
        try {
            toInt32(text);
            ADD_FAILURE() << "'" << text << "' was read";
        } catch (const std::invalid_argument& e) {
            // The wording counts as well as the type. In libstdc++ std::stoi says only "stoi", so
            // its exception could not be passed on unchanged there.
            EXPECT_STREQ(e.what(), "invalid stoi argument");
        }
    }
    // The first two lie one step beyond each end of the int range; the third overflows even 64
    // bits.
    for (const std::string text : {"2147483648", "-2147483649", "99999999999999999999999"}) {
        try {
            toInt32(text);
            ADD_FAILURE() << text << " was read";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "stoi argument out of range");
        }
    }
}
