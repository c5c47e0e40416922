/*
 * Checks how a certificate rule is decided, in two steps. ruleApplies is asked directly whether a
 * signer meets the validity a rule requires, at a fixed time. Then the search for a matching entry
 * is tested, through match with entries in a real main store and through matchVirtual with entries
 * handed over in memory. In both, a pattern has to fit the signer's description before the
 * validity test gives the answer.
 */
#include "Keelhold/PolicyEvaluator/SignatureEvaluator.h"

#include "PolicyWorld.h"

namespace {

using namespace VL::Test;
using VL::PolicyEvaluator::PolicyEvaluatorImpl::SignatureEvaluator;
using Validity = En::RequiredFileSignatureValidity;

// A fixed now for ruleApplies, which takes the time as an argument, so the table test does not
// depend on the clock.
constexpr std::int64_t kNow = 1'800'000'000;

// The default list matters only to callers of ruleApplies, which is given no entries; the tests
// that search lists name their own.
E::PolicyRulesEntity certificateRule(Validity validity, std::int32_t validWhenExpired,
                                     std::vector<std::wstring> lists = {L"C-1"})
{
    E::PolicyRulesEntity r;
    r.PolicyRuleUUID = L"cert-rule";
    r.PolicyRuleListType = En::PolicyRuleListType::CertificatePathList;
    r.PolicyRuleAppliesTo = std::move(lists);
    r.RequiredFileSignatureValidity = validity;
    r.FileSignatureValidWhenExpired = validWhenExpired;
    return r;
}

// With timeValid false the signature is expired by one second, never not yet valid, because
// notBefore lies 1000 before kNow in both cases.
SignerInfo signer(bool trusted, bool timeValid)
{
    SignerInfo s;
    s.description = L"Issuer: C=US, O=Root CA //// Subject: C=US, O=Vendor, CN=Vendor Code";
    s.isTrusted = trusted;
    s.notBefore = kNow - 1000;
    s.notAfter = timeValid ? kNow + 1000 : kNow - 1;
    return s;
}

// For equal input Invalid answers the opposite of Valid. A trusted, expired signer meets Valid
// when validWhenExpired is 1 or -1 and meets Invalid when it is 0. An untrusted one fails Valid
// even in date and with 1, and a validity outside the enum's handled values, here 7, never
// applies.
TEST(SignatureEvaluator, TheRequiredValidityDecidesForAMatchingEntry)
{
    const struct {
        Validity validity;
        bool trusted;
        bool timeValid;
        std::int32_t validWhenExpired;
        bool applies;
    } cases[] = {
        {Validity::Irrelevant, false, false, 0, true},  {Validity::Undefined, false, false, 0, true},
        {Validity::Valid, false, true, 1, false},       {Validity::Valid, true, true, 0, true},
        {Validity::Valid, true, false, 1, true},        {Validity::Valid, true, false, -1, true},
        {Validity::Valid, true, false, 0, false},       {Validity::Invalid, false, true, 0, true},
        {Validity::Invalid, true, true, 0, false},      {Validity::Invalid, true, false, 1, false},
        {Validity::Invalid, true, false, -1, false},    {Validity::Invalid, true, false, 0, true},
        {static_cast<Validity>(7), true, true, 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.applies, SignatureEvaluator::ruleApplies(certificateRule(c.validity, c.validWhenExpired),
                                                             signer(c.trusted, c.timeValid), kNow))
            << static_cast<int>(c.validity) << " trusted " << c.trusted << " timeValid " << c.timeValid
            << " whenExpired " << c.validWhenExpired;
    }
}

class SignatureStoreTest : public PolicyWorld {
protected:
    // The reader is opened per call, so entries added just before are seen. userUuid has to be
    // kUser, the user under which addCertificate files its rows.
    bool match(const E::PolicyRulesEntity& rule, const SignerInfo& s)
    {
        VL::Store::MainStoreReader reader(*main, false);
        PE::PolicyQuery q;
        q.userUuid = kUser;
        q.signer = s;
        SignatureEvaluator signatures;
        return signatures.match(reader, rule, q);
    }
};

TEST_F(SignatureStoreTest, TheFirstMatchingEntryOfTheRulesListsDecides)
{
    // Real time: the signer's validity is checked against now.
    const std::int64_t now = std::time(nullptr);
    // The dates signer sets lie around kNow, so they are replaced by ones around the real time,
    // which match uses.
    SignerInfo valid = signer(true, true);
    valid.notBefore = now - 1000;
    valid.notAfter = now + 1000;
    SignerInfo untrusted = valid;
    untrusted.isTrusted = false;

    // Fits no signer here, so the search has to go on to the second entry of the same list.
    addCertificate(L"C-1", L"Issuer: C=US, O=Other.*");
    addCertificate(L"C-1", L"issuer: c=us, o=root ca //// subject: .*vendor code");  // case ignored
    addCertificate(L"C-2", L".*");
    addCertificate(L"C-3", L"Issuer: C=US, O=Root CA");                          // a prefix only
    addCertificate(L"C-4", L"Issuer: (unclosed");                                // invalid
    addCertificate(L"C-5", L".*Vendor Code");

    // "Valid" wanted: C-1's matching entry says no for an untrusted signer, and C-2 is not tried.
    EXPECT_TRUE(match(certificateRule(Validity::Valid, 0, {L"C-1", L"C-2"}), valid));
    // Only isTrusted differs from the call above, so trust alone turns the answer.
    EXPECT_FALSE(match(certificateRule(Validity::Valid, 0, {L"C-1", L"C-2"}), untrusted));
    // The yes shows that the pattern did match and that the no before it came from the validity
    // test.
    EXPECT_TRUE(match(certificateRule(Validity::Invalid, 0, {L"C-1", L"C-2"}), untrusted));
    // No entry matches the whole description.
    EXPECT_FALSE(match(certificateRule(Validity::Irrelevant, 0, {L"C-3"}), valid));
    // An unsigned file matches nothing, whatever the rule wants.
    EXPECT_FALSE(match(certificateRule(Validity::Invalid, 0, {L"C-2"}), SignerInfo{}));
    // C-2 takes any description and Irrelevant any validity, so the no comes from the empty
    // SignerInfo itself.
    EXPECT_FALSE(match(certificateRule(Validity::Irrelevant, 0, {L"C-2"}), SignerInfo{}));
    // No lists, unknown lists, or an empty list name (which must not mean "every list").
    EXPECT_FALSE(match(certificateRule(Validity::Irrelevant, 0, {}), valid));
    EXPECT_FALSE(match(certificateRule(Validity::Irrelevant, 0, {L"C-9"}), valid));
    EXPECT_FALSE(match(certificateRule(Validity::Irrelevant, 0, {L""}), valid));

    // An invalid pattern counts as matching, and the validity test then decides.
    LogCapture log;
    EXPECT_TRUE(match(certificateRule(Validity::Valid, 0, {L"C-4", L"C-5"}), valid));
    EXPECT_FALSE(match(certificateRule(Validity::Invalid, 0, {L"C-4", L"C-5"}), valid));
    // C-5 alone would give the same two answers, so the warning is what shows that C-4's pattern
    // was tried.
    EXPECT_TRUE(log.has(L"- Signature filter error: '", L"WARN"));
    EXPECT_TRUE(log.has(L"'.Tried to match \"" + valid.description + L"\" against \"Issuer: (unclosed\".", L"WARN"));
}

TEST_F(SignatureStoreTest, AnswerEntriesCountOnlyForTheRulesLists)
{
    using Entry = E::CertificateListsEntity;
    const SignatureEvaluator::CertificateEntries entries = {
        std::make_shared<Entry>(Entry{0, L"", L".*", L"other"}),
        std::make_shared<Entry>(Entry{0, L"", L".*Vendor Code", L"mine"}),
    };
    PE::PolicyQuery q;
    // matchVirtual is given no time, and these dates lie around kNow; the signer being untrusted
    // is what carries the answers below.
    q.signer = signer(false, true);
    EXPECT_TRUE(SignatureEvaluator::matchVirtual(entries, certificateRule(Validity::Invalid, 0, {L"mine"}), q));
    EXPECT_FALSE(SignatureEvaluator::matchVirtual(entries, certificateRule(Validity::Valid, 0, {L"mine"}), q));
    // The entry of "other" would match any description, so the no shows that entries outside the
    // rule's lists are left out.
    EXPECT_FALSE(SignatureEvaluator::matchVirtual(entries, certificateRule(Validity::Irrelevant, 0, {L"none"}), q));
}

}  // namespace
