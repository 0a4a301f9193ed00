#include "server/orders/v6_completion.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <vector>

namespace velka::orders::v6 {
namespace {

// Whether text is one well-formed element after an XML declaration, as far
// as relying parties' parsers care: tags nest and close, attribute values are
// quoted, and & and < in text only start references and tags.
bool wellFormed(const std::string& text) {
  static const std::regex declaration(R"(^<\?xml [^<>?]*\?>)");
  static const std::regex tag(R"(^<(/?)([A-Za-z][\w.-]*)((?:\s+[\w:-]+="[^"<&]*")*)\s*(/?)>)");
  static const std::regex reference(R"(^&(?:amp|lt|gt|quot|apos|#\d+);)");
  std::smatch match;
  auto at = text.cbegin();
  if (!std::regex_search(at, text.cend(), match, declaration)) return false;
  at = match[0].second;
  std::vector<std::string> open;
  bool rootClosed = false;
  while (at != text.cend()) {
    if (*at == '<') {
      if (rootClosed || !std::regex_search(at, text.cend(), match, tag)) return false;
      const std::string name = match[2];
      if (match[1].length() > 0) {
        if (open.empty() || open.back() != name) return false;
        open.pop_back();
      } else if (match[4].length() == 0) {
        open.push_back(name);
      }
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
  return rootClosed;
}

TEST(WellFormedTest, TellsBrokenDocumentsApart) {
  const std::string head = R"(<?xml version="1.0"?>)";
  EXPECT_TRUE(wellFormed(head + R"(<a x="1"><b/>t &amp; u<c></c></a>)"));
  for (const std::string& broken :
       {head + "<a><b></a></b>", head + "<a>x & y</a>", head + "<a>1 < 2</a>", head + "<a>",
        head + "<a></a><b></b>", head + "<a x=1></a>", std::string("<a></a>")}) {
    EXPECT_FALSE(wellFormed(broken)) << broken;
  }
}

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

TEST(SignatureXmlTest, HoldsTheOrdersDataInAWellFormedDocument) {
  struct Case {
    db::NullString visible;
    db::NullString nonVisible;
    std::vector<std::string> holds;
    std::vector<std::string> lacks;
  };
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
    const std::string xml = SignatureXml(order(c.visible, c.nonVisible));
    SCOPED_TRACE(xml);
    EXPECT_TRUE(wellFormed(xml));
    EXPECT_TRUE(xml.starts_with(R"(<?xml version="1.0" encoding="UTF-8" standalone="no"?>)"
                                R"(<Signature xmlns="http://www.w3.org/2000/09/xmldsig#">)"));
    for (const auto& part : c.holds) EXPECT_NE(xml.find(part), std::string::npos) << part;
    for (const auto& part : c.lacks) EXPECT_EQ(xml.find(part), std::string::npos) << part;
  }
  db::OrderEvent auth = order("SGk=", std::nullopt);
  auth.OrderFlow = "auth";
  EXPECT_NE(SignatureXml(auth).find("<funcId>Identification</funcId>"), std::string::npos);
  // The same order gives the same document; another order another one.
  EXPECT_EQ(SignatureXml(auth), SignatureXml(auth));
  db::OrderEvent other = auth;
  other.OrderRef = "fedcba9876543210";
  EXPECT_NE(SignatureXml(auth), SignatureXml(other));
}

TEST(CompletionDataTest, UhiAndIssueDateAreStablePerPersonalNumber) {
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
    EXPECT_GE(parts[1].str(), "2015");
    EXPECT_LE(parts[1].str(), "2024");
    EXPECT_EQ(BankIdIssueDate(number), issued);
  }
  EXPECT_EQ(uhis.size(), 4u);
}

TEST(CompletionDataTest, StepUpAndRiskOnlyWhenAskedFor) {
  struct Case {
    db::OrderOption option;
    bool stepUp;
    bool risk;
  };
  const Case cases[] = {
      {{}, false, false},
      {{.Mrtd = true}, true, false},
      {{.ReturnRisk = true}, false, true},
      {{.CallInitiator = "RP", .Mrtd = true, .ReturnRisk = true}, true, true},
  };
  const db::OrderEvent row = order("SGk=", std::nullopt);
  for (const auto& c : cases) {
    const CollectCompletionData data = NewCompletionData(row, c.option);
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

}  // namespace
}  // namespace velka::orders::v6
