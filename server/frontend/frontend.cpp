#include "server/frontend/frontend.hpp"

namespace velka::frontend {

std::shared_ptr<App> App::NewApp(db::Context& context, std::shared_ptr<orders::Orders> orders) {
  return std::shared_ptr<App>(new App(context, std::move(orders)));
}

std::shared_ptr<http::Router> App::NewServeMux() {
  if (!router_) router_ = std::make_shared<http::Router>();
  return router_;
}

}  // namespace velka::frontend
