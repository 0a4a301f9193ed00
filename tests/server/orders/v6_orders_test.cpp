// The v6.0 endpoints against a real event store: request validation per
// endpoint as tables, hint codes, alreadyInProgress, cancel and completion.
// About 570 lines: the cases share one fixture of orders and apps.

#include <algorithm>
#include <functional>

#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/x509.h>

#include "platform/base64/base64.hpp"
#include "platform/json/encode.hpp"
#include "platform/json/value.hpp"
#include "platform/owned/owned.hpp"
#include "server/apps/apps.hpp"
#include "server/frontend/frontend.hpp"
#include "server/messaging/messenger.hpp"
#include "server/orders/orders.hpp"
#include "server/orders/user_names.hpp"
#include "server/orders/v6_completion.hpp"
#include "tests/platform/http/sync_run.hpp"
#include "tests/server/db/db_fixture.hpp"
#include "tests/server/frontend/status_queue_reader.hpp"
#include "tests/server/orders/test_certificate.hpp"

namespace velka::orders {
namespace {

namespace asio = boost::asio;
using http::SyncRun;

// Made on first use and kept for the whole run, so the requests built here present the same
// client. WhatAnOrderStores expects "default" as the stored client name.
const std::string& clientCertificate() {
  static const std::string der = testing::CertificateDer("default");
  return der;
}

// A request as the TLS listener hands it on: one client certificate, POST,
// a JSON body.
http::Request apiRequest(const std::string& path, const std::string& body) {
  http::Request request;
  request.method = "POST";
  request.path = path;
  // Path and target carry the same value; a case that redirects a request has to change both, as
  // the unknown endpoint one does.
  request.target = path;
  request.body = body;
  request.tls = true;
  // Exactly one certificate: with a second one in the list the server answers 401.
  request.peerCertificates = {clientCertificate()};
  request.headers = {{"Content-Type", "application/json"}};
  return request;
}

// The member at a dotted path of a JSON text, if there is one.
std::optional<json::Value> member(const std::string& text, const std::string& path) {
  auto parsed = json::ParseFirstValue(text);
  if (!parsed) return std::nullopt;
  json::Value value = *parsed;
  size_t from = 0;
  // Walks one name per round. For "completionData.user.name" the dots are at 14 and 19, so the
  // names start at 0, 15 and 20. In the last round dot is the path's size, 24, and from becomes
  // 25, which ends the loop.
  while (from <= path.size()) {
    const size_t dot = std::min(path.find('.', from), path.size());
    const std::string name = path.substr(from, dot - from);
    // Names are compared exactly, case included, and the first of two equal names wins.
    auto found = std::find_if(value.members.begin(), value.members.end(),
                              [&](const auto& m) { return m.name == name; });
    if (found == value.members.end()) return std::nullopt;
    // The found member lives inside value, so it is copied out first; assigning it directly would
    // overwrite the object it is being read from.
    json::Value next = found->value;
    value = std::move(next);
    from = dot + 1;
  }
  return value;
}

std::string text(const std::string& json, const std::string& path) {
  auto value = member(json, path);
  // The marker keeps a missing member apart from one that holds an empty string.
  return value ? value->text : "<absent>";
}

// The subject of the user certificate in a collect answer's signature (the
// first certificate of its KeyInfo), as RFC 2253 text.
std::string signerSubject(const std::string& answer) {
  // Each failure returns a marker in angle brackets, so a failed comparison tells at which stage
  // the answer could not be read.
  auto xml = base64::Decode(text(answer, "completionData.signature"));
  if (!xml) return "<no signature>";
  const auto begin = xml->find("<X509Certificate>");
  const auto end = xml->find("</X509Certificate>");
  if (begin == std::string::npos || end == std::string::npos) return "<no certificate>";
  // 17 is the length of the opening tag. Both searches take the first hit, so the text between
  // them belongs to a single certificate.
  std::string encoded = xml->substr(begin + 17, end - begin - 17);
  // The base64 inside the XML may be broken into lines; the breaks go before decoding.
  std::erase_if(encoded, [](char c) { return c == '\n' || c == '\r'; });
  auto der = base64::Decode(encoded);
  if (!der) return "<no certificate>";
  const auto* bytes = reinterpret_cast<const unsigned char*>(der->data());
  Owned<X509, X509_free> cert(d2i_X509(nullptr, &bytes, static_cast<long>(der->size())));
  if (!cert) return "<no certificate>";
  Owned<BIO, BIO_free> out(BIO_new(BIO_s_mem()));
  // RFC 2253 order prints the name back to front, which is why C=SE comes last in the expected
  // subjects. Clearing the flag keeps letters such as Å as UTF-8 bytes; with it set, Å would print
  // as \C3\85.
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert.get()), 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* printed = nullptr;
  const long size = BIO_get_mem_data(out.get(), &printed);
  // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
  // copied by its size before the BIO is freed.
  return std::string(printed, static_cast<size_t>(size));
}

// The order API's router on a fresh database, with the simulated apps and
// the web service's hub following the committed writes as they do in the
// server.
class V6OrdersTest : public db::testing::DbFixture {
 protected:
  // The order matters: the base class prepares the context, the web service is built on the
  // orders, and the messenger gets the apps and the web service before it is attached to the
  // database. A test that replaces orders must also make a new router.
  void SetUp() override {
    DbFixture::SetUp();
    orders = Orders::NewOrders(*context);
    web = frontend::App::NewApp(*context, orders);
    messenger->AttachApps(apps::Apps::NewApps());
    messenger->AttachFrontendApp(web);
    onWrite = messenger->AttachDatabase(*context);
    ASSERT_FALSE(web->Run());
    router = orders->NewServeMux();
  }

  http::Response serve(http::Request request) {
    // SyncRun returns when the handler has finished, so a test sees the request's effects as soon
    // as this helper is back.
    http::Response response = SyncRun(router->Serve(request));
    // What the server does once the answer is out.
    if (response.afterWrite) {
      // The lambda is a temporary and the coroutine reads its captures through it. This holds
      // because SyncRun finishes within the same expression.
      SyncRun([&]() -> asio::awaitable<bool> {
        co_await response.afterWrite();
        co_return true;
      }());
    }
    return response;
  }

  http::Response post(const std::string& path, const std::string& body) {
    return serve(apiRequest(path, body));
  }

  // Creates an order and returns its reference (and autostart token).
  std::string create(const std::string& path, const std::string& body) {
    auto response = post(path, body);
    // An expectation rather than an assertion, since the function returns a value. After a failure
    // the test goes on with "<absent>" as its reference.
    EXPECT_EQ(response.status, 200) << path << " " << body << ": " << response.body;
    // Overwritten by each create, so a Bind has to follow the create whose token it means. Phone
    // orders answer without a token and leave "<absent>" here.
    token = text(response.body, "autoStartToken");
    return text(response.body, "orderRef");
  }

  http::Response collect(const std::string& orderRef, const std::string& version = "v6.0") {
    // The reference is pasted in without escaping, which is enough for the plain references used
    // here.
    return post("/rp/" + version + "/collect", R"({"orderRef":")" + orderRef + R"("})");
  }

  // "status hintCode" of a v6.0 collect, or "status errorCode details".
  std::string state(const std::string& orderRef) {
    // This is a true collect, not a peek: it counts towards the hint codes and can complete a
    // robot's order. An extra call in a test therefore shifts the answers that follow.
    auto answer = collect(orderRef);
    if (answer.status != 200) {
      return std::to_string(answer.status) + " " + text(answer.body, "errorCode") + " " +
             text(answer.body, "details");
    }
    auto hint = member(answer.body, "hintCode");
    // A complete order has no hint code, so its state is the bare word "complete"; a pending or
    // failed one reads like "pending userSign".
    return text(answer.body, "status") + (hint ? " " + hint->text : "");
  }

  void run(asio::awaitable<void> step) {
    // Wraps a step without a result in a coroutine that yields a bool, so that SyncRun has
    // something to return.
    SyncRun([&]() -> asio::awaitable<bool> {
      co_await std::move(step);
      co_return true;
    }());
  }

  std::string appState(const std::string& personalNumber) {
    // The newest event of the number is its present state. State and order are joined in SQL to
    // come back as one string, with "-" for no order, as in "idle -".
    auto values = rawQuery(
        "select app_state || ' ' || ifnull(order_ref, '-') from app_event where personal_number = "
        "'" +
        personalNumber + "' order by app_event_id desc limit 1");
    return values.empty() ? "none" : values.front();
  }

  // A status stream of the order, watching from now on.
  std::shared_ptr<frontend::StatusQueue> watchStatus(const std::string& orderRef) {
    auto queue = web->hub()->WatchStatus(orderRef);
    // Waits for the hub, so the watch is in place before the caller causes the next message.
    settle();
    return queue;
  }
  // Returns once the hub has taken every write committed so far.
  void settle() { SyncRun(web->hub()->AdminSessions({}, "")); }

  // Counts events, not orders: creating an order adds one row and finishing it adds another.
  int orderRows() { return std::stoi(rawQuery("select count(*) from order_event").front()); }

  std::shared_ptr<messaging::Messenger> messenger = messaging::Messenger::NewMessenger();
  std::shared_ptr<Orders> orders;
  std::shared_ptr<frontend::App> web;
  std::shared_ptr<http::Router> router;
  // Autostart token of the order made last by create().
  std::string token;
};

TEST_F(V6OrdersTest, RequestsAreRefusedInJsonBeforeTheirBodyIsRead) {
  const std::string valid = R"({"endUserIp":"127.0.0.1"})";
  struct Case {
    const char* name;
    std::function<void(http::Request&)> change;
    int status;
    std::string answer;
  };
  // Each case spoils one thing in an otherwise valid request, so the answer can be put down to
  // that change. The last case is the counterpart: a lower-case header name, a mixed-case type and
  // a charset parameter are all accepted, and its empty answer is not compared.
  const Case cases[] = {
      {"certificate with its issuer",
       [](http::Request& r) { r.peerCertificates.push_back(clientCertificate()); }, 401,
       R"({"errorCode":"unauthorized","details":"more than one peer certificate"})"},
      {"GET", [](http::Request& r) { r.method = "GET"; }, 405,
       R"({"errorCode":"methodNotAllowed","details":"Only POST is allowed"})"},
      {"no content type", [](http::Request& r) { r.headers.clear(); }, 415,
       R"({"errorCode":"unsupportedMediaType","details":"Content-Type must be application/json"})"},
      {"form content type",
       [](http::Request& r) {
         r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
       },
       415,
       R"({"errorCode":"unsupportedMediaType","details":"Content-Type must be application/json"})"},
      {"unknown endpoint", [](http::Request& r) { r.path = r.target = "/rp/v6.0/verify"; }, 404,
       R"({"errorCode":"notFound","details":"No such endpoint"})"},
      {"empty body", [](http::Request& r) { r.body.clear(); }, 400,
       R"({"errorCode":"invalidParameters","details":"EOF"})"},
      {"wrong member type", [](http::Request& r) { r.body = R"({"endUserIp":1})"; }, 400,
       R"({"errorCode":"invalidParameters","details":"json: cannot unmarshal number into field endUserIp of type string"})"},
      {"content type with parameters, any case",
       [](http::Request& r) {
         r.headers = {{"content-type", "Application/JSON; charset=utf-8"}};
       },
       200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request = apiRequest("/rp/v6.0/auth", valid);
    c.change(request);
    // Taken per case, because the accepted request at the end does store a row.
    const int rowsBefore = orderRows();
    auto response = serve(request);
    EXPECT_EQ(response.status, c.status) << response.body;
    // Holds for errors too: a refusal is JSON, whatever content type the request had.
    EXPECT_EQ(response.Get("Content-Type"), "application/json");
    if (c.status != 200) {
      // The table leaves out the newline that ends each error body.
      EXPECT_EQ(response.body, c.answer + "\n");
      EXPECT_EQ(orderRows(), rowsBefore);
    }
  }
}

TEST_F(V6OrdersTest, ValidationPerEndpoint) {
  // 40,004 is a multiple of four, so this is well-formed base64, and it decodes to 30,003 zero
  // bytes, which are valid UTF-8. Its length is the one thing left to refuse.
  const std::string tooLong(40'004, 'A');
  struct Case {
    const char* endpoint;
    std::string body;
    std::string details;  // "" for an order
  };
  // Accepted cases that name a person use different numbers, since a second order for a pending
  // number would be refused as already in progress. Some values fail for a less visible reason:
  // "/w==" is valid base64 but decodes to the byte 0xFF, which is not UTF-8, "eA=" lacks a padding
  // character, and "1..2" has an empty part between its dots.
  const Case cases[] = {
      {"auth", R"({})", "Missing endUserIp"},
      {"auth", R"({"endUserIp":"localhost"})", "Invalid endUserIp"},
      {"auth", R"({"endUserIp":"::1"})", ""},
      // v5.1's place for the number is refused, whatever its case.
      {"auth", R"({"endUserIp":"192.0.2.1","personalNumber":"199001011234"})",
       "Invalid personalNumber: v6.0 takes it as requirement.personalNumber"},
      {"sign", R"({"endUserIp":"192.0.2.1","userVisibleData":"SGk=","PersonalNumber":""})",
       "Invalid personalNumber: v6.0 takes it as requirement.personalNumber"},
      {"auth", R"({"endUserIp":"192.0.2.1","requirement":{"personalNumber":"19900101123"}})",
       "Invalid requirement.personalNumber"},
      {"auth", R"({"endUserIp":"192.0.2.1","requirement":{"personalNumber":"19900101-1234"}})",
       "Invalid requirement.personalNumber"},
      {"auth", R"({"endUserIp":"192.0.2.1","requirement":{"personalNumber":"199001011234xc"}})",
       "Invalid requirement.personalNumber"},
      {"auth", R"({"endUserIp":"192.0.2.1","requirement":{"personalNumber":"199001011299pc"}})",
       ""},
      {"auth", R"({"endUserIp":"192.0.2.1","requirement":{"cardReader":"class3"}})",
       "Invalid requirement.cardReader"},
      {"auth",
       R"({"endUserIp":"192.0.2.1","requirement":{"cardReader":"class2","pinCode":true,"mrtd":false,"certificatePolicies":["1.2.752.78.1.5","1.2.3.*"]}})",
       ""},
      {"auth", R"({"endUserIp":"192.0.2.1","requirement":{"certificatePolicies":["1..2"]}})",
       "Invalid requirement.certificatePolicies"},
      {"auth", R"({"endUserIp":"192.0.2.1","requirement":{"pinCode":"yes"}})",
       "json: cannot unmarshal string into field requirement.pinCode of type bool"},
      {"auth", R"({"endUserIp":"192.0.2.1","userVisibleData":"not base64"})",
       "Invalid userVisibleData"},
      {"auth", R"({"endUserIp":"192.0.2.1","userVisibleData":"/w=="})", "Invalid userVisibleData"},
      {"auth", R"({"endUserIp":"192.0.2.1","userVisibleData":")" + tooLong + R"("})",
       "Invalid userVisibleData"},
      {"auth", R"({"endUserIp":"192.0.2.1","userNonVisibleData":"eA="})",
       "Invalid userNonVisibleData"},
      {"auth",
       R"({"endUserIp":"192.0.2.1","userVisibleData":"SGk=","userVisibleDataFormat":"html"})",
       "Invalid userVisibleDataFormat"},
      {"auth", R"({"endUserIp":"192.0.2.1","returnUrl":"/relative"})", "Invalid returnUrl"},
      {"auth",
       R"({"endUserIp":"192.0.2.1","returnUrl":"https://rp.example/done?x=1","returnRisk":true,"web":{"referringDomain":"rp.example","userAgent":"ua","deviceIdentifier":"d"}})",
       ""},
      {"auth", R"({"endUserIp":"192.0.2.1","app":{"appIdentifier":1}})",
       "json: cannot unmarshal number into field app.appIdentifier of type string"},
      {"sign", R"({"endUserIp":"192.0.2.1"})", "Missing userVisibleData"},
      {"sign", R"({"endUserIp":"192.0.2.1","userVisibleData":""})", "Missing userVisibleData"},
      {"sign", R"({"userVisibleData":"SGk="})", "Missing endUserIp"},
      {"sign",
       R"({"endUserIp":"192.0.2.1","userVisibleData":"IyBIaQ==","userVisibleDataFormat":"simpleMarkdownV1","userNonVisibleData":"eA=="})",
       ""},
      {"phone/auth", R"({"callInitiator":"user"})", "Missing personalNumber"},
      {"phone/auth", R"({"personalNumber":"1990","callInitiator":"user"})",
       "Invalid personalNumber"},
      {"phone/auth", R"({"personalNumber":"199001011201"})", "Missing callInitiator"},
      {"phone/auth", R"({"personalNumber":"199001011201","callInitiator":"rp"})",
       "Invalid callInitiator"},
      {"phone/auth",
       R"({"personalNumber":"199001011201","callInitiator":"RP","requirement":{"cardReader":"x"}})",
       "Invalid requirement.cardReader"},
      {"phone/auth", R"({"personalNumber":"199001011202","callInitiator":"user"})", ""},
      {"phone/sign", R"({"personalNumber":"199001011203","callInitiator":"RP"})",
       "Missing userVisibleData"},
      {"phone/sign",
       R"({"personalNumber":"199001011203","callInitiator":"RP","userVisibleData":"SGk=","userNonVisibleData":"!"})",
       "Invalid userNonVisibleData"},
      {"phone/sign",
       R"({"personalNumber":"199001011203","callInitiator":"RP","userVisibleData":"SGk="})", ""},
      {"collect", R"({})", "Missing orderRef"},
      {"collect", R"({"orderRef":"0123456789abcdef"})", "No such order"},
      {"collect", R"([])", "json: cannot unmarshal array into value of type object"},
      {"cancel", R"({"orderRef":""})", "Missing orderRef"},
      {"cancel", R"({"orderRef":"0123456789abcdef"})", "No such order"},
  };
  for (const auto& c : cases) {
    // Cut to 200 characters, or the overlong case would flood a failure message.
    SCOPED_TRACE(std::string(c.endpoint) + " " + c.body.substr(0, 200));
    const int rowsBefore = orderRows();
    auto response = post(std::string("/rp/v6.0/") + c.endpoint, c.body);
    if (c.details.empty()) {
      EXPECT_EQ(response.status, 200) << response.body;
      EXPECT_EQ(orderRows(), rowsBefore + 1);
      // Phone orders answer with the order reference alone.
      EXPECT_EQ(member(response.body, "autoStartToken").has_value(),
                !std::string_view(c.endpoint).starts_with("phone/"));
    } else {
      EXPECT_EQ(response.status, 400);
      // The details may hold characters that JSON escapes, so they are quoted the way an encoder
      // would do it.
      EXPECT_EQ(response.body,
                R"({"errorCode":"invalidParameters","details":)" + json::Quote(c.details) + "}\n");
      // A refused request leaves the store as it was, also for collect and cancel of an unknown
      // order.
      EXPECT_EQ(orderRows(), rowsBefore);
    }
  }
}

TEST_F(V6OrdersTest, WhatAnOrderStores) {
  // One order with nearly everything set and one with the bare minimum, to tell stored values from
  // defaults.
  create(
      "/rp/v6.0/sign",
      R"({"endUserIp":"192.0.2.1","requirement":{"personalNumber":"199001011234","mrtd":true},"userVisibleData":"SGk=","userVisibleDataFormat":"simpleMarkdownV1","returnRisk":true})");
  create("/rp/v6.0/phone/auth", R"({"personalNumber":"199001015678","callInitiator":"RP"})");
  // rawQuery returns the columns of all rows as one flat list: eight for the sign order, then
  // eight for the phone order. The ifnull turns a null into "-", which sets it apart from the
  // empty address that the phone order stores.
  EXPECT_EQ(
      rawQuery("select order_event_type, client_name, personal_number, order_flow, "
               "order_state, end_user_ip, ifnull(user_visible_data, '-'), "
               "ifnull(user_visible_data_format, '-') from order_event order by order_event_id"),
      (std::vector<std::string>{"order.created", "default", "199001011234", "sign", "pending",
                                "192.0.2.1", "SGk=", "simpleMarkdownV1", "order.created", "default",
                                "199001015678", "auth", "pending", "", "-", "-"}));
  // Again flat, four values per order. The sign order has no call initiator; the phone order has
  // neither option set.
  EXPECT_EQ(rawQuery("select ifnull(call_initiator, '-'), mrtd, return_risk, cancelled "
                     "from order_option order by order_option_id"),
            (std::vector<std::string>{"-", "1", "1", "0", "RP", "0", "0", "0"}));
  // The app of a named number takes the order at once.
  EXPECT_EQ(appState("199001015678").substr(0, 6), "active");
}

TEST_F(V6OrdersTest, HintCodesFollowTheAppThroughBindAndFinalize) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::vector<std::string> steps;  // "> bind", "> complete", "> cancel", or a collect's answer
  };
  // A named order is shown at once, while an unnamed one stays outstanding until it is bound.
  // Collects made before that do not use up a step: in the last case mrtd still comes first after
  // the bind, although one collect has already been answered.
  const Case cases[] = {
      {"unbound auth",
       "/rp/v6.0/auth",
       R"({"endUserIp":"192.0.2.1"})",
       {"pending outstandingTransaction", "pending outstandingTransaction", "> bind",
        "pending userSign", "pending userSign", "> complete", "complete", "complete"}},
      {"named sign with mrtd",
       "/rp/v6.0/sign",
       R"({"endUserIp":"192.0.2.1","requirement":{"personalNumber":"199001011111","mrtd":true},"userVisibleData":"SGk="})",
       {"pending userMrtd", "pending userSign", "pending userSign", "> cancel", "failed userCancel",
        "failed userCancel"}},
      {"phone auth",
       "/rp/v6.0/phone/auth",
       R"({"personalNumber":"199001012222","callInitiator":"user"})",
       {"pending userCallConfirm", "pending userSign", "> complete", "complete"}},
      {"phone sign with mrtd",
       "/rp/v6.0/phone/sign",
       R"({"personalNumber":"199001013333","callInitiator":"RP","userVisibleData":"SGk=","requirement":{"mrtd":true}})",
       {"pending userCallConfirm", "pending userMrtd", "pending userSign", "pending userSign"}},
      {"unbound phone-less mrtd order, bound late",
       "/rp/v6.0/auth",
       R"({"endUserIp":"192.0.2.1","requirement":{"mrtd":true}})",
       {"pending outstandingTransaction", "> bind", "pending userMrtd", "pending userSign"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ref = create(c.path, c.body);
    // Eleven fixed digits and the case index make a twelve-digit number, which works for up to ten
    // cases. A number per case keeps an order left pending by one from getting in the way of the
    // next.
    const std::string number = "19800101000" + std::to_string(n++);
    for (const auto& step : c.steps) {
      if (step == "> bind") {
        // Uses the token left by the create above. The result pairs success with the number that
        // was bound.
        EXPECT_EQ(SyncRun(orders->Bind(token, number)), std::make_pair(true, number));
      } else if (step == "> complete") {
        SyncRun(orders->SetComplete(ref));
      } else if (step == "> cancel") {
        run(orders->SetFailed(ref, "userCancel"));
      } else {
        // Collects once, so repeated entries in a step list are separate collects in a row.
        EXPECT_EQ(state(ref), step);
      }
    }
  }
}

TEST_F(V6OrdersTest, AnotherOrderOfThePendingNumberIsRefusedAndCancelsIt) {
  const std::string number = "199001014444";
  const std::string first =
      create("/rp/v6.0/auth",
             R"({"endUserIp":"192.0.2.1","requirement":{"personalNumber":")" + number + R"("}})");
  EXPECT_EQ(state(first), "pending userSign");
  // Watching starts after the first collect, so no "collected" message is expected in the queue
  // below.
  auto queue = watchStatus(first);

  const int rowsBefore = orderRows();
  // Another endpoint and flow on purpose: the pending order is found by its number, however the
  // new one is started.
  auto refused =
      post("/rp/v6.0/phone/sign", R"({"personalNumber":")" + number +
                                      R"(","callInitiator":"RP","userVisibleData":"SGk="})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "{\"errorCode\":\"alreadyInProgress\",\"details\":\"Order already in progress for "
            "pno\"}\n");
  // The new order was not stored; the pending one failed like any other.
  EXPECT_EQ(orderRows(), rowsBefore + 1);
  // The messages arrive through the hub, so they are read once it has caught up with the writes.
  settle();
  EXPECT_EQ(state(first), "failed cancelled");
  EXPECT_EQ(frontend::testing::TakeStatusMessages(queue),
            (std::vector<std::string>{"failed", "end"}));
  EXPECT_EQ(appState(number), "idle -");

  // With nothing pending the number can start orders again; orders of v5.1
  // and bound orders count as pending too.
  const std::string second =
      create("/rp/v6.0/auth",
             R"({"endUserIp":"192.0.2.1","requirement":{"personalNumber":")" + number + R"("}})");
  // Finishing this order frees the number; otherwise the v5.1 order after it would not be the
  // first one pending.
  SyncRun(orders->SetComplete(second));
  create("/rp/v5.1/auth", R"({"personalNumber":")" + number + R"("})");
  // An order without a number, pending alongside. The refusal that follows must not touch it, as
  // the collect further down confirms.
  const std::string v5 = text(post("/rp/v5.1/auth", "{}").body, "orderRef");
  // This refusal also ends the v5.1 order of the number, which leaves the number free for the bind
  // below.
  EXPECT_EQ(post("/rp/v6.0/phone/auth",
                 R"({"personalNumber":")" + number + R"(","callInitiator":"user"})")
                .status,
            400);
  EXPECT_EQ(text(collect(v5, "v5.1").body, "status"), "pending");
  // Here the order gets its number by binding and not in the request; the refusal after it shows
  // that such an order counts as pending too.
  EXPECT_EQ(
      SyncRun(orders->Bind(text(post("/rp/v5.1/auth", "{}").body, "autoStartToken"), number)).first,
      true);
  EXPECT_EQ(post("/rp/v6.0/auth",
                 R"({"endUserIp":"::1","requirement":{"personalNumber":")" + number + R"("}})")
                .status,
            400);
  // The later refusals cancel pending orders and leave a completed one as it was.
  EXPECT_EQ(text(collect(second).body, "status"), "complete");
}

TEST_F(V6OrdersTest, CancelInBothVersions) {
  struct Case {
    std::string version;
    std::string answered;    // a cancel of the pending order
    std::string again;       // a second cancel
    std::string collectV51;  // a v5.1 collect afterwards
    std::string collectV60;  // a v6.0 collect afterwards
  };
  // Once cancelled, an order reads the same whichever version cancelled it: v5.1 still reports the
  // failure, v6.0 no longer knows the order. What differs between the rows is the answer to a
  // second cancel, plain text in v5.1 and JSON in v6.0.
  const Case cases[] = {
      {"v5.1", "200 {}\n", "400 Order already finished\n",
       R"(200 {"orderRef":"REF","status":"failed","hintCode":"userCancel"})"
       "\n",
       R"(400 {"errorCode":"invalidParameters","details":"No such order"})"
       "\n"},
      {"v6.0", "200 {}\n",
       R"(400 {"errorCode":"invalidParameters","details":"No such order"})"
       "\n",
       R"(200 {"orderRef":"REF","status":"failed","hintCode":"userCancel"})"
       "\n",
       R"(400 {"errorCode":"invalidParameters","details":"No such order"})"
       "\n"},
  };
  auto outcome = [](const http::Response& response, const std::string& ref) {
    std::string body = response.body;
    // References differ from run to run, so they are replaced by REF. The check for an empty ref
    // is needed because find would match it at position 0 and REF would be inserted in front of
    // the body.
    if (auto at = body.find(ref); !ref.empty() && at != std::string::npos) {
      body.replace(at, ref.size(), "REF");
    }
    return std::to_string(response.status) + " " + body;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Eleven digits and the index, for a fresh twelve-digit number per version.
    const std::string number = "19900101555" + std::to_string(n++);
    const std::string ref =
        create("/rp/v6.0/auth",
               R"({"endUserIp":"192.0.2.1","requirement":{"personalNumber":")" + number + R"("}})");
    // Set up before the collect, so the queue starts with "collected", followed by the cancel's
    // own two messages.
    auto queue = watchStatus(ref);
    collect(ref);
    const std::string path = "/rp/" + c.version + "/cancel";
    const std::string body = R"({"orderRef":")" + ref + R"("})";
    EXPECT_EQ(outcome(post(path, body), ref), c.answered);
    // As a tester's cancel: the app goes idle, the status stream ends.
    EXPECT_EQ(appState(number), "idle -");
    settle();
    EXPECT_EQ(frontend::testing::TakeStatusMessages(queue),
              (std::vector<std::string>{"collected", "failed", "end"}));
    EXPECT_EQ(outcome(post(path, body), ref), c.again);
    EXPECT_EQ(outcome(collect(ref, "v5.1"), ref), c.collectV51);
    EXPECT_EQ(outcome(collect(ref, "v6.0"), ref), c.collectV60);
    // Two cancels and two more collects later there is still a single final event: the second
    // cancel wrote nothing.
    EXPECT_EQ(rawQuery("select count(*) from order_event where order_ref = '" + ref +
                       "' and order_event_type = 'order.finalized'"),
              std::vector<std::string>{"1"});
  }

  // Orders that are finished or unknown are not cancelled.
  const std::string done = create("/rp/v6.0/auth", R"({"endUserIp":"192.0.2.1"})");
  // A completed order is told apart from a cancelled one: v6.0 answers "Order already finished"
  // here, where it said "No such order" after a cancel.
  SyncRun(orders->SetComplete(done));
  const std::string body = R"({"orderRef":")" + done + R"("})";
  EXPECT_EQ(outcome(post("/rp/v6.0/cancel", body), done),
            "400 {\"errorCode\":\"invalidParameters\",\"details\":\"Order already finished\"}\n");
  EXPECT_EQ(outcome(post("/rp/v5.1/cancel", body), done), "400 Order already finished\n");
  // The reference is unknown, so nothing is passed to be replaced and the body is compared as it
  // is.
  EXPECT_EQ(outcome(post("/rp/v5.1/cancel", R"({"orderRef":"0123456789abcdef"})"), ""),
            "400 No such order\n");
  EXPECT_EQ(outcome(post("/rp/v5.1/cancel", ""), ""), "400 EOF\n");
  // The refused cancels have not changed the outcome.
  EXPECT_EQ(state(done), "complete");
}

TEST_F(V6OrdersTest, CompletionDataPerOption) {
  struct Case {
    std::string path;
    std::string body;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The plain auth order shows what is left out by default. The phone order sends returnRisk as
  // false, which has to count the same as not sending it.
  const Case cases[] = {
      {"/rp/v6.0/auth",
       R"({"endUserIp":"192.0.2.1","requirement":{"personalNumber":"199001016661"}})",
       {},
       {"completionData.stepUp", "completionData.risk", "hintCode", "completionData.cert"}},
      {"/rp/v6.0/sign",
       R"({"endUserIp":"192.0.2.1","requirement":{"personalNumber":"199001016662","mrtd":true},"userVisibleData":"SGk=","returnRisk":true})",
       {"completionData.stepUp.mrtd", "completionData.risk"},
       {}},
      {"/rp/v6.0/phone/sign",
       R"({"personalNumber":"199001016663","callInitiator":"RP","userVisibleData":"SGk=","returnRisk":false})",
       {},
       {"completionData.stepUp", "completionData.risk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string ref = create(c.path, c.body);
    // Completes the order without a collect before it, so the collect below is the first to build
    // the data.
    SyncRun(orders->SetComplete(ref));
    const std::string answer = collect(ref).body;
    // The order has several event rows by now, hence the limit. The address is read back as
    // stored, so the phone order is expected to answer with an empty one.
    auto row = rawQuery("select personal_number, end_user_ip from order_event where order_ref = '" +
                        ref + "' limit 1");
    const std::string number = row[0];
    EXPECT_EQ(text(answer, "status"), "complete");
    EXPECT_EQ(text(answer, "completionData.user.personalNumber"), number);
    const UserNames names = NamesOf(number);
    EXPECT_EQ(text(answer, "completionData.user.name"), names.name);
    EXPECT_EQ(text(answer, "completionData.user.givenName"), names.givenName);
    EXPECT_EQ(text(answer, "completionData.user.surname"), names.surname);
    EXPECT_EQ(text(answer, "completionData.device.ipAddress"), row[1]);
    EXPECT_EQ(text(answer, "completionData.device.uhi"), v6::Uhi(number));
    EXPECT_EQ(text(answer, "completionData.bankIdIssueDate"), v6::BankIdIssueDate(number));
    auto ocsp = base64::Decode(text(answer, "completionData.ocspResponse"));
    ASSERT_TRUE(ocsp);
    // 0x30 opens a sequence and 0x82 says that its length takes two more bytes, as for contents of
    // 256 to 65,535 bytes.
    EXPECT_TRUE(ocsp->starts_with("\x30\x82")) << "a DER sequence";
    auto signature = base64::Decode(text(answer, "completionData.signature"));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(signature->starts_with("<?xml"));
    // The signed document has the element exactly when the request carried the text, so the auth
    // order must lack it.
    EXPECT_EQ(signature->find("<usrVisibleData") != std::string::npos,
              c.body.find("userVisibleData") != std::string::npos);
    for (const auto& path : c.present) {
      EXPECT_TRUE(member(answer, path)) << path;
    }
    for (const auto& path : c.absent) {
      EXPECT_FALSE(member(answer, path)) << path;
    }
    // Presence has been settled by the lists above; this looks at the value where there is one.
    if (auto mrtd = member(answer, "completionData.stepUp.mrtd")) {
      EXPECT_TRUE(mrtd->boolean);
    }
    if (auto risk = member(answer, "completionData.risk")) {
      EXPECT_EQ(risk->text, "low");
    }
    // A second collect repeats the data; only the OCSP response, produced
    // now, may be of a later second.
    auto withoutOcsp = [](std::string body) {
      const std::string name = "\"ocspResponse\":\"";
      const size_t start = body.find(name);
      if (start != std::string::npos)
        body.erase(start, body.find('"', start + name.size()) - start);
      return body;
    };
    EXPECT_EQ(withoutOcsp(collect(ref).body), withoutOcsp(answer));
  }
}

// A complete order's user and signature are settled at its first complete
// collect: later collects repeat them, after a restart too, and names the
// number gets afterwards go to its next order, whose certificate carries
// them.
TEST_F(V6OrdersTest, ACompleteOrderKeepsItsSignatureAndNewNamesGoToTheNextOrder) {
  const std::string number = "199001016662";
  const std::string body =
      R"({"endUserIp":"192.0.2.1","requirement":{"personalNumber":")" + number + R"("}})";
  const std::string first = create("/rp/v6.0/auth", body);
  SyncRun(orders->SetComplete(first));
  const std::string answer = collect(first).body;
  const std::string signature = text(answer, "completionData.signature");
  const UserNames derived = NamesOf(number);
  // Subject and answer must agree on the derived names. The fields stand in reverse because of the
  // RFC 2253 form.
  EXPECT_EQ(signerSubject(answer), "CN=" + derived.name + ",serialNumber=" + number + ",GN=" +
                                       derived.givenName + ",SN=" + derived.surname + ",C=SE");
  EXPECT_EQ(text(collect(first).body, "completionData.signature"), signature);

  // Stored while the first order is complete and the next one not yet created, so the names can
  // show up in the second alone.
  write([&](db::Tx& tx) {
    return tx.InsertUserNames({{.PersonalNumber = number, .GivenName = "Åsa", .Surname = "Öberg"}});
  });
  // The same number may be ordered again because its first order is no longer pending.
  const std::string next = create("/rp/v6.0/auth", body);
  SyncRun(orders->SetComplete(next));
  const std::string renamed = collect(next).body;
  EXPECT_EQ(text(renamed, "completionData.user.name"), "Åsa Öberg");
  EXPECT_EQ(signerSubject(renamed),
            "CN=Åsa Öberg,serialNumber=" + number + ",GN=Åsa,SN=Öberg,C=SE");

  // The restarted service reads what the store settled.
  orders = Orders::NewOrders(*context);
  // The router from SetUp belongs to the old service, so without this line the collects below
  // would not reach the new one.
  router = orders->NewServeMux();
  const std::string again = collect(first).body;
  // The new service has no memory of the first collect, and the number has other names by now. An
  // equal signature therefore comes from what was stored, not from a fresh derivation.
  EXPECT_EQ(text(again, "completionData.signature"), signature);
  EXPECT_EQ(text(again, "completionData.user.name"), derived.name);
  EXPECT_EQ(text(collect(next).body, "completionData.signature"),
            text(renamed, "completionData.signature"));
}

// An order that never got a personal number completes, in v6.0, as the
// default test user: a valid number of its own in the data and the
// certificate. A number bound by the tester wins; v5.1 keeps the empty one.
TEST_F(V6OrdersTest, AnOrderWithoutANumberCompletesAsTheDefaultTestUser) {
  const std::string number(kDefaultTestUser);
  ASSERT_EQ(number.size(), 12u);
  int sum = 0;  // the check digit over the last ten digits
  // Skips the two century digits and doubles every other digit from the first of the remaining
  // ten. A product of two digits counts as their sum: 7 doubled is 14 and adds 5. The number is
  // valid when the total is a multiple of ten.
  for (size_t i = 2; i < 12; ++i) {
    const int digit = (number[i] - '0') * (i % 2 == 0 ? 2 : 1);
    sum += digit / 10 + digit % 10;
  }
  EXPECT_EQ(sum % 10, 0) << number;

  const std::string anonymous = create("/rp/v6.0/auth", R"({"endUserIp":"192.0.2.1"})");
  SyncRun(orders->SetComplete(anonymous));
  const std::string answer = collect(anonymous).body;
  const UserNames names = NamesOf(number);
  // No bind took place, so the number can come only from the default, and names, uhi and
  // certificate have to follow from that same number.
  EXPECT_EQ(text(answer, "completionData.user.personalNumber"), number);
  EXPECT_EQ(text(answer, "completionData.user.name"), names.name);
  EXPECT_EQ(text(answer, "completionData.device.uhi"), v6::Uhi(number));
  EXPECT_EQ(signerSubject(answer), "CN=" + names.name + ",serialNumber=" + number +
                                       ",GN=" + names.givenName + ",SN=" + names.surname + ",C=SE");
  // The same order seen through v5.1 has no number, so the default is not something both versions
  // report.
  EXPECT_EQ(text(collect(anonymous, "v5.1").body, "completionData.user.personalNumber"), "");

  const std::string bound = create("/rp/v6.0/auth", R"({"endUserIp":"192.0.2.1"})");
  // Relies on the token of the create just above; the anonymous order's token is gone by then.
  EXPECT_EQ(SyncRun(orders->Bind(token, "199001016662")),
            std::pair(true, std::string("199001016662")));
  SyncRun(orders->SetComplete(bound));
  const std::string boundAnswer = collect(bound).body;
  EXPECT_EQ(text(boundAnswer, "completionData.user.personalNumber"), "199001016662");
  // The comma is part of the search so that a longer number starting with these digits would not
  // match.
  EXPECT_NE(signerSubject(boundAnswer).find("serialNumber=199001016662,"), std::string::npos);
}

TEST_F(V6OrdersTest, RobotSuffixesAndFinishedOrders) {
  // With the ic suffix the first collect already finds the order complete. With pc one collect is
  // answered as pending and the next one as complete. Both orders use the same twelve digits, one
  // after the other, so the first is finished before the second begins.
  const std::string immediate =
      create("/rp/v6.0/auth",
             R"({"endUserIp":"192.0.2.1","requirement":{"personalNumber":"199001017777ic"}})");
  EXPECT_EQ(state(immediate), "complete");
  const std::string afterCollect =
      create("/rp/v6.0/auth",
             R"({"endUserIp":"192.0.2.1","requirement":{"personalNumber":"199001017777pc"}})");
  EXPECT_EQ(state(afterCollect), "pending userSign");
  EXPECT_EQ(state(afterCollect), "complete");

  // Failed, then completed by a tester: the failure stays.
  const std::string both = create("/rp/v6.0/auth", R"({"endUserIp":"192.0.2.1"})");
  // The first outcome is final: completing the order afterwards changes neither the status nor the
  // hint code.
  run(orders->SetFailed(both, "expiredTransaction"));
  SyncRun(orders->SetComplete(both));
  EXPECT_EQ(state(both), "failed expiredTransaction");
}

}  // namespace
}  // namespace velka::orders
