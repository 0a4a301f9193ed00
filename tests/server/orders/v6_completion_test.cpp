/*
 * Checks the parts of a finished order's answer from the bottom up: first the text of the
 * signature template, then the values derived from a personal number, then the completion data,
 * its signature and its OCSP response. The signing tests take their keys from suite-wide statics,
 * which have to be set up before the helpers may dereference them. Data runs from an order row
 * through Signature and OcspResponse into NewCompletionData, and an error in the first two steps
 * ends the chain early. The template serves twice, tested by itself and later as the yardstick for
 * the signed document.
 */
#include "server/orders/v6_completion.hpp"

#include <regex>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include "platform/base64/base64.hpp"
#include "platform/owned/owned.hpp"

namespace velka::orders::v6 {
namespace {

// Whether text is one well-formed element after an XML declaration, as far
// as relying parties' parsers care: tags nest and close, attribute values are
// quoted, and & and < in text only start references and tags.
bool wellFormed(const std::string& text) {
  // The ^ in the three patterns ties a match to the place the scan has reached. Without it
  // regex_search would skip over bad text to a later match.
  static const std::regex declaration(R"(^<\?xml [^<>?]*\?>)");
  // Group 1 is the slash of a closing tag, group 2 the name, group 4 the slash of an empty
  // element. An unquoted attribute such as x=1 fits no group, so the whole tag fails to match.
  static const std::regex tag(R"(^<(/?)([A-Za-z][\w.-]*)((?:\s+[\w:-]+="[^"<&]*")*)\s*(/?)>)");
  static const std::regex reference(R"(^&(?:amp|lt|gt|quot|apos|#\d+);)");
  std::smatch match;
  auto at = text.cbegin();
  if (!std::regex_search(at, text.cend(), match, declaration)) return false;
  at = match[0].second;
  std::vector<std::string> open;
  // Once this is true, a further tag, reference or plain character ends in false, even a trailing
  // newline.
  bool rootClosed = false;
  while (at != text.cend()) {
    if (*at == '<') {
      if (rootClosed || !std::regex_search(at, text.cend(), match, tag)) return false;
      const std::string name = match[2];
      if (match[1].length() > 0) {
        // A closing tag has to name the innermost open element: in <a><b></a></b> the stack holds
        // a and b when </a> arrives, so the document is refused.
        if (open.empty() || open.back() != name) return false;
        open.pop_back();
      } else if (match[4].length() == 0) {
        open.push_back(name);
      }
      // An opening tag has just pushed its name, so this stays false for it. An empty root such as
      // <a/> pushes nothing and closes the document at once.
      rootClosed = open.empty();
      at = match[0].second;
    } else if (*at == '&') {
      if (open.empty() || !std::regex_search(at, text.cend(), match, reference)) return false;
      at = match[0].second;
    } else {
      if (open.empty()) return false;
      ++at;
    }
  }
  // False for <a> with no end tag, and for a declaration with nothing after it.
  return rootClosed;
}

// Each broken text violates one rule: crossed tags, a bare &, a bare <, an unclosed root, a second
// root, an unquoted attribute, a missing declaration.
TEST(WellFormedTest, TellsBrokenDocumentsApart) {
  const std::string head = R"(<?xml version="1.0"?>)";
  EXPECT_TRUE(wellFormed(head + R"(<a x="1"><b/>t &amp; u<c></c></a>)"));
  for (const std::string& broken :
       {head + "<a><b></a></b>", head + "<a>x & y</a>", head + "<a>1 < 2</a>", head + "<a>",
        head + "<a></a><b></b>", head + "<a x=1></a>", std::string("<a></a>")}) {
    EXPECT_FALSE(wellFormed(broken)) << broken;
  }
}

// Fixes the reference, flow, address and number, so that documents made from two such rows can
// differ by their user data alone.
db::OrderEvent order(db::NullString visible, db::NullString nonVisible) {
  db::OrderEvent row;
  row.OrderRef = "0123456789abcdef";
  row.OrderFlow = "sign";
  row.EndUserIp = "192.0.2.1";
  row.PersonalNumber = "199001011234";
  row.UserVisibleData = std::move(visible);
  row.UserNonVisibleData = std::move(nonVisible);
  return row;
}

// One user CA with a user and an OCSP signer for every test here: making
// keys is slow.
class Signers : public testing::Test {
 protected:
  // gtest groups tests by the suite name given to TEST_F, so this runs once for each of the two
  // aliases below. The statics are assigned after the last assertion; a failed step leaves them
  // null.
  static void SetUpTestSuite() {
    auto ca = server::newUserCA("user-ca");
    ASSERT_TRUE(ca);
    auto key = server::newUserKey("user-key");
    ASSERT_TRUE(key);
    auto user = ca->CreateUser(**key, "199001011234", "Anna", "Åberg");
    auto ocsp = ca->CreateOcspSigner();
    ASSERT_TRUE(user && ocsp);
    ca_ = ca->CA;
    user_ = *user;
    ocsp_ = *ocsp;
  }
  static void TearDownTestSuite() { ca_ = user_ = ocsp_ = nullptr; }

  static CompletionSigners signers() {
    return {.user = *user_, .userCA = *ca_, .ocspSigner = *ocsp_};
  }
  static std::string templateOf(const db::OrderEvent& row) {
    return SignatureTemplate(row, *user_->Cert, *ca_->Cert);
  }
  // Signs anew on each call, which lets a test compare two runs. The number passed on is the one
  // order() puts in its row.
  static ErrorOr<CollectCompletionData> completion(const db::OrderEvent& row,
                                                   const db::OrderOption& option = {}) {
    auto signature = Signature(row, signers());
    if (!signature) return signature.error();
    auto ocsp = OcspResponse(signers());
    if (!ocsp) return ocsp.error();
    return NewCompletionData(row, option, "199001011234", NamesOf("199001011234"), *signature,
                             *ocsp);
  }

  static inline server::SharedChainedKeyPair ca_, user_, ocsp_;
};

using SignatureTemplateTest = Signers;
using CompletionDataTest = Signers;

TEST_F(SignatureTemplateTest, HoldsTheOrdersDataInAWellFormedDocument) {
  struct Case {
    db::NullString visible;
    db::NullString nonVisible;
    std::vector<std::string> holds;
    std::vector<std::string> lacks;
  };
  // Absent data must leave out the element itself, not just its content, hence the bare element
  // names under lacks. Quotes are expected as numeric references, which wellFormed accepts through
  // its #\d+ branch.
  const Case cases[] = {
      {"SGk=",
       "eA==",
       {R"(<usrVisibleData charset="UTF-8" visible="wysiwys">SGk=</usrVisibleData>)",
        "<usrNonVisibleData>eA==</usrNonVisibleData>", "<funcId>Signing</funcId>",
        "<externalIP>192.0.2.1</externalIP>"},
       {}},
      {std::nullopt,
       std::nullopt,
       {"<funcId>Signing</funcId>"},
       {"usrVisibleData", "usrNonVisibleData"}},
      // Orders of v5.1 keep whatever text they were given.
      {"<b>&\"'", std::nullopt, {">&lt;b&gt;&amp;&#34;&#39;</usrVisibleData>"}, {}},
  };
  for (const auto& c : cases) {
    const std::string xml = templateOf(order(c.visible, c.nonVisible));
    SCOPED_TRACE(xml);
    EXPECT_TRUE(wellFormed(xml));
    EXPECT_TRUE(xml.starts_with(R"(<?xml version="1.0" encoding="UTF-8" standalone="no"?>)"
                                R"(<Signature xmlns="http://www.w3.org/2000/09/xmldsig#">)"));
    for (const auto& part : c.holds) EXPECT_NE(xml.find(part), std::string::npos) << part;
    for (const auto& part : c.lacks) EXPECT_EQ(xml.find(part), std::string::npos) << part;
  }
  db::OrderEvent auth = order("SGk=", std::nullopt);
  auth.OrderFlow = "auth";
  EXPECT_NE(templateOf(auth).find("<funcId>Identification</funcId>"), std::string::npos);
  // The same order gives the same document; another order another one.
  EXPECT_EQ(templateOf(auth), templateOf(auth));
  db::OrderEvent other = auth;
  // The reference alone changes here, so it must be part of the document.
  other.OrderRef = "fedcba9876543210";
  EXPECT_NE(templateOf(auth), templateOf(other));
}

TEST(UhiTest, UhiAndIssueDateAreStablePerPersonalNumber) {
  // 32 base64 characters without padding stand for 24 bytes.
  const std::regex base64(R"([A-Za-z0-9+/]{32})");
  const std::regex date(R"((\d{4})-(\d{2})-(\d{2})Z)");
  std::set<std::string> uhis;
  for (const std::string number : {"199001011234", "199001011235", "200002029999", ""}) {
    const std::string uhi = Uhi(number);
    EXPECT_TRUE(std::regex_match(uhi, base64)) << uhi;
    EXPECT_EQ(Uhi(number), uhi);
    uhis.insert(uhi);
    const std::string issued = BankIdIssueDate(number);
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(issued, parts, date)) << issued;
    // Comparing as text works because the pattern has already made sure of four digits.
    EXPECT_GE(parts[1].str(), "2015");
    EXPECT_LE(parts[1].str(), "2024");
    EXPECT_EQ(BankIdIssueDate(number), issued);
  }
  // Four different values, so numbers that differ in the last digit, and the empty one, do not
  // share a uhi.
  EXPECT_EQ(uhis.size(), 4u);
}

TEST_F(CompletionDataTest, StepUpAndRiskOnlyWhenAskedFor) {
  struct Case {
    db::OrderOption option;
    bool stepUp;
    bool risk;
  };
  // The two options act independently, and the call initiator adds nothing to the data.
  const Case cases[] = {
      {{}, false, false},
      {{.Mrtd = true}, true, false},
      {{.ReturnRisk = true}, false, true},
      {{.CallInitiator = "RP", .Mrtd = true, .ReturnRisk = true}, true, true},
  };
  const db::OrderEvent row = order("SGk=", std::nullopt);
  for (const auto& c : cases) {
    auto made = completion(row, c.option);
    ASSERT_TRUE(made) << made.error().message();
    const CollectCompletionData& data = *made;
    EXPECT_EQ(data.StepUp.has_value(), c.stepUp);
    if (data.StepUp) {
      EXPECT_TRUE(data.StepUp->Mrtd);
    }
    EXPECT_EQ(data.Risk, c.risk ? std::optional<std::string>("low") : std::nullopt);
    EXPECT_EQ(data.User.PersonalNumber, "199001011234");
    EXPECT_EQ(data.Device.IpAddress, "192.0.2.1");
    EXPECT_EQ(data.Device.Uhi, Uhi("199001011234"));
    EXPECT_EQ(data.BankIdIssueDate, BankIdIssueDate("199001011234"));
  }
}

// The signed document is the template with its digests and signature value
// filled in and nothing else changed; the same order signs the same way.
// (Relying parties' tools verify it in the end-to-end tests.)
TEST_F(CompletionDataTest, SignatureFillsInTheTemplateAndRepeats) {
  const db::OrderEvent row = order("SGk=", "eA==");
  auto first = completion(row);
  auto second = completion(row);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Signature, second->Signature);
  auto xml = base64::Decode(first->Signature);
  ASSERT_TRUE(xml);
  // 44 base64 characters hold a 32-byte digest with its padding; \s allows for line breaks inside
  // the value.
  const std::regex filled("<DigestValue>[A-Za-z0-9+/=\\s]{44,}</DigestValue>");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(xml->begin(), xml->end(), filled), std::sregex_iterator()),
      2);
  EXPECT_TRUE(std::regex_search(*xml, std::regex("<SignatureValue>[A-Za-z0-9+/=\\s]{300,}"
                                                 "</SignatureValue>")));
  // Turns the filled elements back into empty ones and drops the newlines after the declaration
  // and at the end. What remains must equal the template byte for byte, so any other change made
  // by signing shows up.
  std::string unsigned_ =
      std::regex_replace(*xml, std::regex("<DigestValue>[^<]*</DigestValue>"), "<DigestValue/>");
  unsigned_ = std::regex_replace(unsigned_, std::regex("<SignatureValue>[^<]*</SignatureValue>"),
                                 "<SignatureValue/>");
  unsigned_ = std::regex_replace(unsigned_, std::regex("\\?>\n"), "?>");
  unsigned_ = std::regex_replace(unsigned_, std::regex("\n$"), "");
  EXPECT_EQ(unsigned_, templateOf(row));
}

// The OCSP response says "good" for the user's certificate, signed by the
// OCSP signer on the CA's authority.
TEST_F(CompletionDataTest, OcspResponseVouchesForTheUsersCertificate) {
  auto made = completion(order("SGk=", std::nullopt));
  ASSERT_TRUE(made);
  auto der = base64::Decode(made->OcspResponse);
  ASSERT_TRUE(der);
  // d2i_OCSP_RESPONSE moves the pointer it is given past the parsed bytes, so it gets a separate
  // one.
  const auto* bytes = reinterpret_cast<const unsigned char*>(der->data());
  Owned<OCSP_RESPONSE, OCSP_RESPONSE_free> response(
      d2i_OCSP_RESPONSE(nullptr, &bytes, static_cast<long>(der->size())));
  ASSERT_TRUE(response);
  EXPECT_EQ(OCSP_response_status(response.get()), OCSP_RESPONSE_STATUS_SUCCESSFUL);
  Owned<OCSP_BASICRESP, OCSP_BASICRESP_free> basic(OCSP_response_get1_basic(response.get()));
  ASSERT_TRUE(basic);

  Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), ca_->Cert.get());
  // The CA is the sole trust anchor and no extra certificates are passed, so the signer's
  // certificate must come with the response and chain to that CA.
  EXPECT_EQ(OCSP_basic_verify(basic.get(), nullptr, store.get(), 0), 1);

  // The lookup compares the hash algorithm too, so the response has to identify the certificate by
  // SHA-1 as well.
  Owned<OCSP_CERTID, OCSP_CERTID_free> id(
      OCSP_cert_to_id(EVP_sha1(), user_->Cert.get(), ca_->Cert.get()));
  // Good is 0 in OpenSSL; starting from -1 keeps an untouched status from passing for it.
  int status = -1;
  // Will point into the basic response, so it is not freed here and must not outlive it.
  ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
  ASSERT_EQ(
      OCSP_resp_find_status(basic.get(), id.get(), &status, nullptr, nullptr, &thisUpdate, nullptr),
      1);
  EXPECT_EQ(status, V_OCSP_CERTSTATUS_GOOD);
  // Allows 300 seconds of clock difference; -1 sets no maximum age, and the null skips the check
  // of a next update.
  EXPECT_EQ(OCSP_check_validity(thisUpdate, nullptr, 300, -1), 1);
}

}  // namespace
}  // namespace velka::orders::v6
