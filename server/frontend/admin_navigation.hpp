#pragma once

#include <string>
#include <vector>

// The sections of the admin console's navigation. The current pages do not
// show it; the sessions page hands it to its template all the same.
namespace velka::frontend {

struct AdminSection {
  std::string Id;
  std::string Title;
  std::string HeroIcon;
  std::string SVGPathData;  // a 24 by 24 outline icon
};

struct RequestAdminSection {
  AdminSection Section;
  bool Active = false;
};

// Every section, "sessions" active.
std::vector<RequestAdminSection> requestAdminSections();

}  // namespace velka::frontend
