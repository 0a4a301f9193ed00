/*
 * Findings are read through the caller's transaction and turned into the JSON that the web port
 * answers with. Both queries pass their rows through FindingJson, which joins the stored columns,
 * the sentence from Describe and the rule's own detail into one flat object. The first read that
 * fails ends the call with its error, so no partial answer is returned.
 */
#include "server/review/report.hpp"

#include <boost/json/parse.hpp>

#include "server/review/rules.hpp"
#include "server/timeline/entry.hpp"

namespace velka::review {

namespace json = boost::json;

json::object FindingJson(const db::ReviewFinding& finding) {
  boost::system::error_code failed;
  // Parsing reports failure through the error code instead of throwing, so a detail that is not a
  // JSON object leaves the finding listed, without the extra members.
  json::value parsed = json::parse(finding.Detail, failed);
  json::object detail =
      !failed && parsed.is_object() ? std::move(parsed.get_object()) : json::object{};
  json::object told{{"rule", finding.Rule},
                    {"orderRef", finding.OrderRef},
                    {"client", finding.ClientName},
                    {"time", timeline::UtcMillis(finding.At)},
                    {"message", Describe(finding.Rule, detail)}};
  // Runs after Describe has read detail, because the values are moved out here. A detail of
  // {"gapMs": 400} ends up as "gapMs" beside "rule".
  for (auto& [name, value] : detail) told[name] = std::move(value);
  return told;
}

ErrorOr<json::object> Review(db::Tx& tx, const db::ReviewFilter& filter, int64_t limit) {
  json::value orders = nullptr;
  if (filter.ClientName) {
    auto counted = tx.CountReviewedOrders(*filter.ClientName, filter.Since);
    if (!counted) return counted.error();
    orders = *counted;
  }
  auto findings = tx.ReviewFindings(filter, limit);
  if (!findings) return findings.error();
  int64_t more = 0;
  // Fewer rows than limit means that nothing was cut off, so the count is queried for a full list
  // only: 1000 rows listed of 1250 give more = 250.
  if (static_cast<int64_t>(findings->size()) == limit) {
    auto all = tx.CountReviewFindings(filter);
    if (!all) return all.error();
    more = *all - limit;
  }
  json::array listed;
  listed.reserve(findings->size());
  for (const db::ReviewFinding& finding : *findings) listed.push_back(FindingJson(finding));
  return json::object{
      {"client", filter.ClientName ? json::value(*filter.ClientName) : json::value(nullptr)},
      {"orders", std::move(orders)},
      {"findings", std::move(listed)},
      {"more", more}};
}

ErrorOr<json::array> OrderFindings(db::Tx& tx, std::string_view orderRef) {
  auto findings = tx.ReviewFindingsOfOrder(orderRef);
  if (!findings) return findings.error();
  json::array listed;
  listed.reserve(findings->size());
  for (const db::ReviewFinding& finding : *findings) listed.push_back(FindingJson(finding));
  return listed;
}

}  // namespace velka::review
