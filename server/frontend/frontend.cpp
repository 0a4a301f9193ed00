#include "server/frontend/frontend.hpp"

namespace velka::frontend {

std::shared_ptr<App> App::NewApp(db::Context& context, std::shared_ptr<orders::Orders> orders) {
  return std::shared_ptr<App>(new App(context, std::move(orders)));
}

std::shared_ptr<http::Router> App::NewServeMux() {
  if (router_) return router_;
  router_ = std::make_shared<http::Router>();
  // The service lives as long as the process, like the router.
  auto self = shared_from_this();
  router_->Handle("/status",
                  [self](http::Request& request) { return self->statusHandler(request); });
  router_->Handle("/bind", [self](http::Request& request) { return self->bindHandler(request); });
  router_->Handle("/finalize",
                  [self](http::Request& request) { return self->finalizeHandler(request); });
  return router_;
}

}  // namespace velka::frontend
